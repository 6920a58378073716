#pragma once
// A one-file HTTP server for tests, written from HTTP/1.1 as a plain server answers it: GET with
// or without "Range: bytes=N-" (206 with "Content-Range", or 200), one request per connection.
// Its behaviour can change between requests: another status, ranges ignored, or the connection cut
// after some bytes of the body (a server gone mid-way), or held there until release() (a server
// that stalls, or a slow one that goes on when told), and another length announced than the body
// has. The body itself can change between requests. It records the start of every range asked
// for ("" for none). One thread over plain POSIX sockets; every accessor may be called from any
// thread.
#include <QByteArray>
#include <QString>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

namespace kelvra::test {

class TinyHttpServer {
public:
    struct Behaviour {
        int status = 0;           // 0: 200, or 206 for a range; else this status, no body
        bool honourRange = true;  // false: every answer is the whole file with 200
        qsizetype cutAfter = -1;  // close after this many body bytes
        bool holdAfterCut = false;  // instead of closing there, wait for release(), then go on
        qint64 announce = -1;       // the Content-Length to announce; -1: the body's own
    };

    // Listens on `address`:`port` (0: an ephemeral port).
    explicit TinyHttpServer(QByteArray body, const char* address = "127.0.0.1", quint16 port = 0);
    ~TinyHttpServer();
    TinyHttpServer(const TinyHttpServer&) = delete;
    TinyHttpServer& operator=(const TinyHttpServer&) = delete;

    quint16 port() const { return port_; }
    QString url() const {
        return QStringLiteral("http://127.0.0.1:%1/File%20System/a.bin").arg(port_);
    }
    void setBehaviour(Behaviour b);
    void setBody(QByteArray body);
    // Lets a held answer go on (this one and every later one).
    void release();
    std::vector<QByteArray> ranges() const;

private:
    void run();
    void answer(int c, const QByteArray& head);

    QByteArray body_;
    int fd_ = -1;
    quint16 port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<bool> released_{false};
    mutable std::mutex mutex_;
    Behaviour behaviour_;
    std::vector<QByteArray> ranges_;
    std::thread thread_;
};

}  // namespace kelvra::test
