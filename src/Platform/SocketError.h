#pragma once
// Errors of the socket layer. The modules compare error numbers as the BSD/macOS numbers they were
// designed against (54 reset, 61 refused ...), so every Linux errno value is translated here, in one
// place, and the layer's own conditions (time-outs, close by the peer) have fixed numbers beside them.
#include <QString>

namespace kelvra {

namespace SocketErrorCode {
constexpr int None = 0;            // no error: a close that the application asked for
constexpr int ConnectTimeout = 2;  // the connect did not complete within its time-out
constexpr int ReadTimeout = 4;     // the current read did not complete within its time-out
constexpr int WriteTimeout =
    5;  // the current write (or datagram) did not go out within its time-out
constexpr int ClosedByPeer = 7;        // the peer closed the connection (end of stream)
constexpr int WriteQueueFull = 8;      // the peer took too little: unsent writes passed their bound
constexpr int NotConnected = 57;       // ENOTCONN
constexpr int ConnectionReset = 54;    // ECONNRESET
constexpr int ConnectionRefused = 61;  // ECONNREFUSED
}  // namespace SocketErrorCode

struct SocketError {
    int code = SocketErrorCode::None;
    QString message;

    bool isError() const { return code != SocketErrorCode::None; }
};

// The BSD number of a Linux errno value. Values without a BSD counterpart are returned unchanged.
int bsdErrnoFromLinux(int linuxErrno);

// The error of a failed system call: its BSD number and the system's text.
SocketError socketErrorFromErrno(int linuxErrno);

// One of the layer's own errors (SocketErrorCode), with its fixed text.
SocketError socketError(int code);

}  // namespace kelvra
