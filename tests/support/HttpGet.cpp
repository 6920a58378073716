/*
 * Sends one request on a fresh connection, reads until the peer closes or a read fails, and splits
 * what came at the first blank line.
 */
#include "support/HttpGet.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kelvra::test {

HttpAnswer httpRequest(quint16 port, const QByteArray& method, const QByteArray& path,
                       const QByteArray& extraHeaders, const char* source,
                       const char* destination) {
    HttpAnswer a;
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays 0, so the system picks one; only the source address is chosen.
    sockaddr_in src{};
    src.sin_family = AF_INET;
    ::inet_pton(AF_INET, source, &src.sin_addr);
    ::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src);
    sockaddr_in dst{};
    dst.sin_family = AF_INET;
    dst.sin_port = htons(port);
    ::inet_pton(AF_INET, destination, &dst.sin_addr);
    // Limits each single recv.
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst) != 0) {
        ::close(fd);
        return a;
    }
    // "Connection: close" makes the server end the connection, which ends the read loop. Each line
    // in extraHeaders must bring its own CRLF.
    const QByteArray req = method + " " + path +
                           " HTTP/1.1\r\nHost: sender\r\nConnection: close\r\n" + extraHeaders +
                           "\r\n";
    ::send(fd, req.constData(), req.size(), MSG_NOSIGNAL);
    QByteArray all;
    char buf[65536];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) all.append(buf, n);
    ::close(fd);
    const qsizetype end = all.indexOf("\r\n\r\n");
    // Without a complete header block the status stays 0.
    if (end < 0) return a;
    a.headers = all.left(end);
    a.body = all.mid(end + 4);
    // In "HTTP/1.1 200 OK" the code starts at index 9.
    a.status = a.headers.mid(9, 3).toInt();
    return a;
}

}  // namespace kelvra::test
