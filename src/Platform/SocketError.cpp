/*
 * Translates Linux errno values to BSD numbers and pairs error codes with text. Failed system
 * calls go through socketErrorFromErrno, which relies on the number table in bsdErrnoFromLinux,
 * while conditions the layer detects itself, such as a time-out, get their fixed text from
 * socketError.
 */
#include "Platform/SocketError.h"

#include <cerrno>
#include <cstring>

namespace kelvra {

int bsdErrnoFromLinux(int e) {
    // 1 to 34 (EPERM .. ERANGE) have the same numbers on both systems, except 11.
    switch (e) {
    // The two systems use 11 and 35 the other way round: 11 is EAGAIN on Linux but EDEADLK on BSD,
    // so both need a case.
    case EAGAIN:
        return 35;  // Linux 11
    case EDEADLK:
        return 11;
    case ENAMETOOLONG:
        return 63;
    case ENOLCK:
        return 77;
    case ENOSYS:
        return 78;
    case ENOTEMPTY:
        return 66;
    case ELOOP:
        return 62;
    case EOVERFLOW:
        return 84;
    case EILSEQ:
        return 92;
    case EPROTO:
        return 100;
    case ECANCELED:
        return 89;
    case ENOTSOCK:
        return 38;
    case EDESTADDRREQ:
        return 39;
    case EMSGSIZE:
        return 40;
    case EPROTOTYPE:
        return 41;
    case ENOPROTOOPT:
        return 42;
    case EPROTONOSUPPORT:
        return 43;
    case ESOCKTNOSUPPORT:
        return 44;
    case EOPNOTSUPP:
        return 102;  // also ENOTSUP on Linux
    case EPFNOSUPPORT:
        return 46;
    case EAFNOSUPPORT:
        return 47;
    case EADDRINUSE:
        return 48;
    case EADDRNOTAVAIL:
        return 49;
    case ENETDOWN:
        return 50;
    case ENETUNREACH:
        return 51;
    case ENETRESET:
        return 52;
    case ECONNABORTED:
        return 53;
    case ECONNRESET:
        return SocketErrorCode::ConnectionReset;
    case ENOBUFS:
        return 55;
    case EISCONN:
        return 56;
    case ENOTCONN:
        return SocketErrorCode::NotConnected;
    case ESHUTDOWN:
        return 58;
    case ETOOMANYREFS:
        return 59;
    case ETIMEDOUT:
        return 60;
    case ECONNREFUSED:
        return SocketErrorCode::ConnectionRefused;
    case EHOSTDOWN:
        return 64;
    case EHOSTUNREACH:
        return 65;
    case EALREADY:
        return 37;
    case EINPROGRESS:
        return 36;
    default:
        // Numbers that are equal on both systems end here, for example EPIPE, 32 in and 32 out.
        return e;
    }
}

SocketError socketErrorFromErrno(int linuxErrno) {
    // The text is looked up with the Linux number, because strerror knows only this system's
    // numbering: ECONNRESET arrives as 104 and gives code 54, but strerror(54) would describe
    // another error.
    return {bsdErrnoFromLinux(linuxErrno), QString::fromLocal8Bit(std::strerror(linuxErrno))};
}

SocketError socketError(int code) {
    switch (code) {
    case SocketErrorCode::None:
        // The default members, code 0 and no message, make isError() false.
        return {};
    case SocketErrorCode::ConnectTimeout:
        return {code, QStringLiteral("Attempt to connect to host timed out")};
    case SocketErrorCode::ReadTimeout:
        return {code, QStringLiteral("Read operation timed out")};
    case SocketErrorCode::WriteTimeout:
        return {code, QStringLiteral("Write operation timed out")};
    case SocketErrorCode::ClosedByPeer:
        return {code, QStringLiteral("Socket closed by remote peer")};
    case SocketErrorCode::WriteQueueFull:
        return {code, QStringLiteral("Too much data waiting to be written")};
    default:
        return {code, QStringLiteral("Socket error %1").arg(code)};
    }
}

}  // namespace kelvra
