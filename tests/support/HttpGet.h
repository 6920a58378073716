#pragma once
// One HTTP/1.1 request over a plain socket, for tests of the file-share server. The request can
// leave from another address of the loopback network (127.0.0.2, ...), so that a server on
// 127.0.0.1 sees another peer than the usual one. Blocks up to 10 s.
#include <QByteArray>

#include <cstdint>

namespace kelvra::test {

struct HttpAnswer {
    int status = 0;  // 0: no answer at all (nothing listens, or the connection broke)
    QByteArray headers, body;
};

HttpAnswer httpRequest(quint16 port, const QByteArray& method, const QByteArray& path,
                       const QByteArray& extraHeaders = {}, const char* source = "127.0.0.1",
                       const char* destination = "127.0.0.1");

}  // namespace kelvra::test
