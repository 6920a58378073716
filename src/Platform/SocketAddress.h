#pragma once
// IPv4 address text for the socket layer: only dotted-quad text is an address.
#include <QString>

namespace kelvra {

// Parses dotted-quad IPv4 text ("192.168.1.10") into an address in network byte order.
// Host names, IPv6 text and other forms (leading zeros, fewer parts) are refused.
bool parseIPv4(const QString& text, quint32* addressBE);

// The dotted-quad text of an address in network byte order.
QString ipv4Text(quint32 addressBE);

}  // namespace kelvra
