/*
 * Converts between dotted-quad text and network-order addresses through the system's inet_pton and
 * inet_ntop.
 */
#include "Platform/SocketAddress.h"

#include <arpa/inet.h>

namespace kelvra {

bool parseIPv4(const QString& text, quint32* addressBE) {
    in_addr a{};
    // inet_pton returns 1 only for valid text; otherwise *addressBE stays untouched.
    if (text.isEmpty() || inet_pton(AF_INET, text.toLatin1().constData(), &a) != 1) return false;
    if (addressBE) *addressBE = a.s_addr;
    return true;
}

QString ipv4Text(quint32 addressBE) {
    in_addr a{};
    a.s_addr = addressBE;
    char buf[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &a, buf, sizeof buf);
    return QString::fromLatin1(buf);
}

}  // namespace kelvra
