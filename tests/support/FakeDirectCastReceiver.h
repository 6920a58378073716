#pragma once
// The receiver's side of the direct-cast heartbeat (TCP 51060) for tests: listens on 127.0.0.1 on
// an ephemeral port, keeps every request of every connection, and answers each one with
//
//   RTSP/1.0 200 OK\r\nCSeq: <the request's CSeq>\r\nContent-Length: <n>\r\n\r\n<body>
//
// where the body is empty or a queued command, {"command":<value>}. A queued command goes into the
// next reply that is not the first reply of its connection (the sender reads that one apart),
// unless it is queued for the first reply.
//
// Lives on the thread that makes it (the test's main thread); its sockets work while that thread
// processes events.
#include <QByteArray>
#include <QList>
#include <QHostAddress>
#include <QTcpServer>

#include <cstdint>
#include <deque>
#include <functional>
#include <vector>

class QTcpSocket;

namespace kelvra::test {

class FakeDirectCastReceiver {
public:
    struct Request {
        int connection;   // 0 for the first connection accepted, then 1, 2, ...
        int index;        // position among the requests of its connection
        QByteArray text;  // the whole request, up to and including its empty line
        int64_t cseq;     // the CSeq field, -1 when missing
    };

    FakeDirectCastReceiver();
    // Listens on `address`:`port` instead (a whole receiver's 51060 on every address).
    FakeDirectCastReceiver(const QHostAddress& address, quint16 port);
    ~FakeDirectCastReceiver();
    quint16 port() const { return server_.serverPort(); }

    std::vector<Request> requests() const { return requests_; }
    std::vector<Request> requestsOn(int connection) const;
    int connectionCount() const { return static_cast<int>(connections_.size()); }
    int replyCount() const { return replies_; }
    // Connections the sender closed, every request before the close kept.
    int connectionsEnded() const { return ended_; }
    int openConnectionCount() const { return connectionCount() - connectionsEnded(); }

    // Puts {"command":value} into a later reply (see above).
    void queueCommand(int64_t value, bool evenInFirstReply = false);
    bool hasQueuedCommand() const { return !commands_.empty(); }
    // Runs right after a reply that carries a command was written, on the receiver's thread.
    void setAfterCommandReply(std::function<void()> f) { afterCommandReply_ = std::move(f); }
    // While silent, requests are kept but not answered.
    void setSilent(bool silent) { silent_ = silent; }
    // Answers only the first request of every connection.
    void setAnswerFirstOnly(bool on) { answerFirstOnly_ = on; }
    // The first reply of every connection is these bytes as they stand (no RTSP framing).
    void setFirstReply(const QByteArray& bytes) { firstReply_ = bytes; }

    // Processes events until `count` requests have arrived in all.
    bool waitForRequests(size_t count, int timeoutMs = 5000);

private:
    struct Connection {
        QTcpSocket* socket;
        QByteArray pending;
        int requests = 0;
    };
    struct QueuedCommand {
        int64_t value;
        bool evenInFirstReply;
    };
    void accept();
    void read(int connection);

    QTcpServer server_;
    std::vector<Connection> connections_;
    std::vector<Request> requests_;
    std::deque<QueuedCommand> commands_;
    bool silent_ = false;
    bool answerFirstOnly_ = false;
    QByteArray firstReply_;
    int replies_ = 0;
    int ended_ = 0;
    std::function<void()> afterCommandReply_;
};

}  // namespace kelvra::test
