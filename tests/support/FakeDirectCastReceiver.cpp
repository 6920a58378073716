/*
 * Accepts connections, cuts their bytes into requests and answers each according to the switches
 * the test has set. accept() gives every socket an index, and read() uses it to find that
 * connection's buffer and request count. Everything runs in Qt signal handlers on the owning
 * thread, so there is no locking, and waitForRequests() has to process events for anything to
 * arrive.
 */
#include "support/FakeDirectCastReceiver.h"

#include <QTcpSocket>

#include "support/TestUtil.h"

namespace kelvra::test {

FakeDirectCastReceiver::FakeDirectCastReceiver()
    : FakeDirectCastReceiver(QHostAddress::LocalHost, 0) {}

FakeDirectCastReceiver::FakeDirectCastReceiver(const QHostAddress& address, quint16 port) {
    server_.listen(address, port);
    QObject::connect(&server_, &QTcpServer::newConnection, [this] { accept(); });
}

FakeDirectCastReceiver::~FakeDirectCastReceiver() {
    for (Connection& c : connections_) {
        // Signals are cut first, because abort() would otherwise run the disconnected handler
        // while this object is being destroyed.
        QObject::disconnect(c.socket, nullptr, nullptr, nullptr);
        c.socket->abort();
    }
}

std::vector<FakeDirectCastReceiver::Request> FakeDirectCastReceiver::requestsOn(
    int connection) const {
    std::vector<Request> out;
    for (const Request& r : requests_)
        if (r.connection == connection) out.push_back(r);
    return out;
}

void FakeDirectCastReceiver::queueCommand(int64_t value, bool evenInFirstReply) {
    commands_.push_back(QueuedCommand{value, evenInFirstReply});
}

bool FakeDirectCastReceiver::waitForRequests(size_t count, int timeoutMs) {
    return pumpUntil([&] { return requests_.size() >= count; }, timeoutMs);
}

void FakeDirectCastReceiver::accept() {
    while (QTcpSocket* socket = server_.nextPendingConnection()) {
        // The handlers capture the index, not a reference, since a later push_back can move the
        // vector's elements.
        const int index = static_cast<int>(connections_.size());
        connections_.push_back(Connection{socket, {}, 0});
        socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
        QObject::connect(socket, &QTcpSocket::readyRead, [this, index] { read(index); });
        QObject::connect(socket, &QTcpSocket::disconnected, [this, index] {
            // Takes in the last bytes before the connection counts as ended.
            read(index);
            ++ended_;
        });
        // Picks up data that arrived before readyRead was connected.
        read(index);
    }
}

void FakeDirectCastReceiver::read(int index) {
    Connection& c = connections_[static_cast<size_t>(index)];
    c.pending += c.socket->readAll();
    for (;;) {
        // A request without its empty line stays in `pending` until more bytes come; several
        // requests in one read are handled in turn.
        const qsizetype end = c.pending.indexOf("\r\n\r\n");
        if (end < 0) return;
        const QByteArray text = c.pending.left(end + 4);
        c.pending.remove(0, end + 4);

        int64_t cseq = -1;
        for (const QByteArray& line : text.split('\n')) {
            const QByteArray l = line.trimmed();
            if (l.startsWith("CSeq: ")) cseq = l.mid(6).toLongLong();
        }
        const int position = c.requests++;
        requests_.push_back(Request{index, position, text, cseq});

        if (silent_ || (answerFirstOnly_ && position > 0)) continue;
        // This path leaves the command queue untouched, so even a command meant for a first reply
        // waits for a later one.
        if (position == 0 && !firstReply_.isEmpty()) {
            c.socket->write(firstReply_);
            c.socket->flush();
            ++replies_;
            continue;
        }
        QByteArray body;
        // Only the front of the queue is looked at, so a command that must wait also holds back
        // those behind it.
        if (!commands_.empty() && (position > 0 || commands_.front().evenInFirstReply)) {
            body = "{\"command\":" + QByteArray::number(commands_.front().value) + "}";
            commands_.pop_front();
        }
        // For the command 7 the body is {"command":7}, which makes Content-Length 13.
        QByteArray reply = "RTSP/1.0 200 OK\r\nCSeq: " + QByteArray::number(cseq) +
                           "\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" +
                           body;
        c.socket->write(reply);
        c.socket->flush();
        ++replies_;
        if (!body.isEmpty() && afterCommandReply_) afterCommandReply_();
    }
}

}  // namespace kelvra::test
