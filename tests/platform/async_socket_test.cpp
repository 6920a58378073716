// The TCP socket against real peers on 127.0.0.1: plain POSIX sockets driven from the test.
#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QProcess>
#include <QThread>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "Platform/AsyncSocket.h"
#include "Platform/MainQueue.h"
#include "Platform/SerialQueue.h"
#include "support/NetnsPair.h"
#include "support/TestUtil.h"

using namespace kelvra;

namespace {

// ---- peers ---------------------------------------------------------------------------------------

sockaddr_in loopback(quint16 port) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return sa;
}

quint16 portOf(int fd) {
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    return ntohs(sa.sin_port);
}

// A TCP socket bound to 127.0.0.1 on a free port; listening unless `listen` is false.
struct Listener {
    int fd = -1;
    quint16 port = 0;
    explicit Listener(int backlog = 16, bool listen = true) {
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa = loopback(0);
        EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
        if (listen) {
            EXPECT_EQ(::listen(fd, backlog), 0);
        }
        port = portOf(fd);
    }
    ~Listener() { close(fd); }
    // The next connection, waiting up to `ms` while the event loop runs.
    int accept(int ms = 3000) {
        int peer = -1;
        test::pumpUntil(
            [&] {
                pollfd p{fd, POLLIN, 0};
                if (poll(&p, 1, 0) == 1)
                    peer = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
                return peer >= 0;
            },
            ms);
        return peer;
    }
};

void sendAll(int fd, const QByteArray& bytes) {
    for (qsizetype off = 0; off < bytes.size();) {
        const ssize_t n = send(fd, bytes.constData() + off, bytes.size() - off, MSG_NOSIGNAL);
        if (n > 0)
            off += n;
        else if (errno == EAGAIN)
            test::pumpFor(1);
        else
            FAIL() << "peer send failed: " << strerror(errno);
    }
}

// Reads from a non-blocking peer while the event loop runs, until `count` bytes came (or the end).
QByteArray readPeer(int fd, qsizetype count, int ms = 5000, bool* eof = nullptr) {
    QByteArray got;
    char buf[65536];
    test::pumpUntil(
        [&] {
            for (;;) {
                const ssize_t n = recv(fd, buf, sizeof buf, 0);
                if (n > 0) got.append(buf, n);
                if (n == 0 && eof) *eof = true;
                if (n <= 0 || got.size() >= count) break;
            }
            return got.size() >= count || (eof && *eof);
        },
        ms);
    return got;
}

bool peerSeesEnd(int fd, int ms = 3000) {
    bool eof = false;
    readPeer(fd, 1 << 30, ms, &eof);
    return eof;
}

void resetAndClose(int fd) {
    linger l{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    close(fd);
}

// ---- recording delegate ------------------------------------------------------------------------

struct Event {
    enum Kind { Connect, Read, Write, Disconnect } kind;
    QByteArray data;
    long tag = 0;
    int code = 0;
    QString host;
    quint16 port = 0;
    QThread* thread = nullptr;
};

class Recorder : public AsyncSocketDelegate {
public:
    std::function<void(AsyncSocket&, const Event&)> onEvent;  // runs inside the callback

    void didConnect(AsyncSocket& s, const QString& host, quint16 port) override {
        add(s, {Event::Connect, {}, 0, 0, host, port});
    }
    void didRead(AsyncSocket& s, const QByteArray& data, long tag) override {
        add(s, {Event::Read, data, tag, 0, {}, 0});
    }
    void didWrite(AsyncSocket& s, long tag) override { add(s, {Event::Write, {}, tag, 0, {}, 0}); }
    void didDisconnect(AsyncSocket& s, const SocketError& e) override {
        add(s, {Event::Disconnect, e.message.toUtf8(), 0, e.code, {}, 0});
    }

    std::vector<Event> all() {
        std::lock_guard<std::mutex> l(m_);
        return events_;
    }
    std::vector<Event> of(Event::Kind kind) {
        std::vector<Event> out;
        for (const Event& e : all())
            if (e.kind == kind) out.push_back(e);
        return out;
    }
    size_t count(Event::Kind kind) { return of(kind).size(); }
    bool waitFor(Event::Kind kind, size_t n = 1, int ms = 5000) {
        return test::pumpUntil([&] { return count(kind) >= n; }, ms);
    }
    // The error code of the close, -1 while there was none.
    int closeCode() {
        auto d = of(Event::Disconnect);
        return d.empty() ? -1 : d.front().code;
    }

private:
    void add(AsyncSocket& s, Event e) {
        e.thread = QThread::currentThread();
        {
            std::lock_guard<std::mutex> l(m_);
            events_.push_back(e);
        }
        if (onEvent) onEvent(s, e);
    }
    std::mutex m_;
    std::vector<Event> events_;
};

class AsyncSocketTest : public ::testing::Test {
protected:
    std::shared_ptr<Recorder> rec = std::make_shared<Recorder>();
    std::shared_ptr<AsyncSocket> sock = AsyncSocket::create(rec, MainQueue::shared());

    // Connects `sock` to `listener` and returns the accepted peer (non-blocking).
    int connectTo(Listener& listener, double timeout = 3.0) {
        QString error;
        EXPECT_TRUE(sock->connectToHost("127.0.0.1", listener.port, timeout, &error))
            << error.toStdString();
        const int peer = listener.accept();
        EXPECT_GE(peer, 0);
        EXPECT_TRUE(rec->waitFor(Event::Connect));
        return peer;
    }
};

}  // namespace

TEST(SocketError, LinuxErrnoBecomesTheNumberTheModulesCompare) {
    const struct {
        int linux_;
        int bsd;
    } table[] = {{ECONNRESET, 54},    {ENOTCONN, 57},     {ECONNREFUSED, 61}, {EHOSTUNREACH, 65},
                 {ENETUNREACH, 51},   {ETIMEDOUT, 60},    {EPIPE, 32},        {EADDRINUSE, 48},
                 {EADDRNOTAVAIL, 49}, {ECONNABORTED, 53}, {EAGAIN, 35},       {EINPROGRESS, 36},
                 {EACCES, 13},        {EINVAL, 22},       {EMSGSIZE, 40}};
    for (const auto& row : table) {
        EXPECT_EQ(bsdErrnoFromLinux(row.linux_), row.bsd) << strerror(row.linux_);
        const SocketError e = socketErrorFromErrno(row.linux_);
        EXPECT_EQ(e.code, row.bsd);
        EXPECT_FALSE(e.message.isEmpty());
    }
    EXPECT_FALSE(socketError(SocketErrorCode::None).isError());
    EXPECT_EQ(socketError(SocketErrorCode::ClosedByPeer).code, 7);
}

TEST_F(AsyncSocketTest, ConnectReportsTheHostAndPortAndThePeerSeesOurLocalPort) {
    Listener listener;
    EXPECT_TRUE(sock->isDisconnected());
    EXPECT_FALSE(sock->setNoDelay(true));  // no connection yet
    const int peer = connectTo(listener);

    const Event c = rec->of(Event::Connect).at(0);
    EXPECT_EQ(c.host, "127.0.0.1");
    EXPECT_EQ(c.port, listener.port);
    EXPECT_TRUE(sock->isConnected());
    EXPECT_FALSE(sock->isDisconnected());
    EXPECT_EQ(sock->connectedHost(), "127.0.0.1");
    EXPECT_EQ(sock->connectedPort(), listener.port);
    sockaddr_in remote{};
    socklen_t len = sizeof remote;
    getpeername(peer, reinterpret_cast<sockaddr*>(&remote), &len);
    EXPECT_EQ(sock->localPort(), ntohs(remote.sin_port));
    EXPECT_TRUE(sock->setNoDelay(true));
    EXPECT_TRUE(sock->setNotSentLowat(256 * 1024));

    QString error;
    EXPECT_FALSE(sock->connectToHost("127.0.0.1", listener.port, 1.0, &error));
    EXPECT_FALSE(error.isEmpty());

    EXPECT_EQ(sock->userData(), 0);
    sock->setUserData(-2);
    EXPECT_EQ(sock->userData(), -2);
    close(peer);
}

TEST_F(AsyncSocketTest, AnythingButIPv4TextFailsAtOnceWithoutCallbacks) {
    for (const char* host : {"", "localhost", "::1", "::ffff:127.0.0.1", "127.1", "127.0.0.1.1",
                             "256.0.0.1", "01.2.3.4", " 127.0.0.1", "127.0.0.1:80"}) {
        QString error;
        EXPECT_FALSE(sock->connectToHost(host, 80, 1.0, &error)) << host;
        EXPECT_FALSE(error.isEmpty()) << host;
        EXPECT_TRUE(sock->isDisconnected()) << host;
    }
    test::pumpFor(50);
    EXPECT_TRUE(rec->all().empty());
}

TEST_F(AsyncSocketTest, ReadsCompleteInTagOrderAndBytesWithNoReadPendingWaitForTheNextRead) {
    Listener listener;
    // Issued before the connection is up: they wait for it.
    ASSERT_TRUE(sock->connectToHost("127.0.0.1", listener.port, 3.0));
    sock->readDataToLength(4, -1, 1);
    sock->readDataToData("\r\n", -1, 2);
    const int peer = listener.accept();
    sendAll(peer, "abcdline one\r\nleft over");
    ASSERT_TRUE(rec->waitFor(Event::Read, 2));
    test::pumpFor(100);  // "left over" arrives with no read pending

    sock->readData(-1, 3);
    ASSERT_TRUE(rec->waitFor(Event::Read, 3));
    const auto reads = rec->of(Event::Read);
    ASSERT_EQ(reads.size(), 3u);
    EXPECT_EQ(reads[0].tag, 1);
    EXPECT_EQ(reads[0].data, "abcd");
    EXPECT_EQ(reads[1].tag, 2);
    EXPECT_EQ(reads[1].data, "line one\r\n");
    EXPECT_EQ(reads[2].tag, 3);
    EXPECT_EQ(reads[2].data, "left over");
    EXPECT_EQ(rec->all().front().kind, Event::Connect);
    close(peer);
}

TEST_F(AsyncSocketTest, ReadToDataFindsATerminatorSplitAcrossArrivals) {
    Listener listener;
    const int peer = connectTo(listener);
    sock->readDataToData("\r\n\r\n", -1, 7);
    sendAll(peer, "RTSP/1.0 200 OK\r\nCSeq: 1\r");
    test::pumpFor(50);
    sendAll(peer, "\n\r");
    test::pumpFor(50);
    EXPECT_EQ(rec->count(Event::Read), 0u);
    sendAll(peer, "\nnext");
    ASSERT_TRUE(rec->waitFor(Event::Read));
    EXPECT_EQ(rec->of(Event::Read)[0].data, "RTSP/1.0 200 OK\r\nCSeq: 1\r\n\r\n");

    sock->readDataToData("t", -1, 8);
    ASSERT_TRUE(rec->waitFor(Event::Read, 2));
    EXPECT_EQ(rec->of(Event::Read)[1].data, "next");
    close(peer);
}

TEST_F(AsyncSocketTest, WritesGoOutInOrderAndTheQueuedCountFollowsThem) {
    Listener listener;
    ASSERT_TRUE(sock->connectToHost("127.0.0.1", listener.port, 3.0));
    sock->writeData("one,", -1, 10);
    sock->writeData("two,", -1, 11);
    sock->writeData("three", -1, 12);
    EXPECT_EQ(sock->queuedWriteCount(), 3);  // counted as soon as handed in
    const int peer = listener.accept();
    EXPECT_EQ(readPeer(peer, 13), "one,two,three");
    ASSERT_TRUE(rec->waitFor(Event::Write, 3));
    const auto writes = rec->of(Event::Write);
    EXPECT_EQ(writes[0].tag, 10);
    EXPECT_EQ(writes[1].tag, 11);
    EXPECT_EQ(writes[2].tag, 12);
    EXPECT_EQ(sock->queuedWriteCount(), 0);

    // A write larger than the system buffers stays queued while the peer does not read.
    const QByteArray big(16 * 1024 * 1024, 'x');
    sock->writeData(big, -1, 13);
    test::pumpFor(200);
    EXPECT_EQ(sock->queuedWriteCount(), 1);
    EXPECT_EQ(rec->count(Event::Write), 3u);
    EXPECT_EQ(readPeer(peer, big.size()).size(), big.size());
    ASSERT_TRUE(rec->waitFor(Event::Write, 4));
    EXPECT_EQ(rec->of(Event::Write)[3].tag, 13);
    EXPECT_EQ(sock->queuedWriteCount(), 0);
    close(peer);
}

// Runs the calling thread in the network namespace `name` while it lives (sockets made meanwhile
// belong to it).
class NetnsScope {
public:
    explicit NetnsScope(const QString& name) {
        saved_ = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
        const int target = open(("/run/netns/" + name).toUtf8().constData(), O_RDONLY | O_CLOEXEC);
        ok_ = saved_ >= 0 && target >= 0 && setns(target, CLONE_NEWNET) == 0;
        if (target >= 0) close(target);
    }
    ~NetnsScope() {
        if (saved_ >= 0) {
            setns(saved_, CLONE_NEWNET);
            close(saved_);
        }
    }
    bool ok() const { return ok_; }

private:
    int saved_ = -1;
    bool ok_ = false;
};

// Bytes on their way to the peer (sent, not yet acknowledged) are no part of the unsent count: over
// a link that takes seconds to carry them (a token bucket of 16 kbit/s between two namespaces) the
// system still holds them, while none of them is unsent any more.
TEST_F(AsyncSocketTest, UnsentBytesLeaveOutWhatIsOnItsWay) {
    if (const QString why = test::netnsUnavailableReason(); !why.isEmpty())
        GTEST_SKIP() << why.toStdString();
    test::NetnsPair pair;
    QString error;
    ASSERT_TRUE(pair.create("u", &error)) << error.toStdString();
    QProcess tc;
    tc.start("tc", {"-n", pair.appNs(), "qdisc", "add", "dev", "en0", "root", "tbf", "rate",
                    "16kbit", "burst", "1600", "latency", "10s"});
    if (!tc.waitForFinished(10000) || tc.exitCode() != 0)
        GTEST_SKIP() << "no token-bucket queue here: " << tc.readAllStandardError().toStdString();

    int listenFd = -1;
    quint16 port = 0;
    {
        NetnsScope in(pair.receiverNs());
        ASSERT_TRUE(in.ok());
        listenFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        inet_pton(AF_INET, "10.20.1.20", &sa.sin_addr);
        ASSERT_EQ(bind(listenFd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
        ASSERT_EQ(listen(listenFd, 4), 0);
        port = portOf(listenFd);
    }
    {
        NetnsScope in(pair.appNs());
        ASSERT_TRUE(in.ok());
        ASSERT_TRUE(sock->connectToHost("10.20.1.20", port, 5.0));
        ASSERT_TRUE(rec->waitFor(Event::Connect));
    }
    sock->writeData(QByteArray(8 * 1024, 'w'), -1, 1);  // within the first congestion window
    ASSERT_TRUE(rec->waitFor(Event::Write));
    EXPECT_TRUE(test::pumpUntil([&] { return sock->kernelUnsentBytes() == 0; }, 3000));
    EXPECT_GT(sock->kernelQueuedBytes(), 4096);  // still on its way
    sock->disconnect();
    close(listenFd);
}

// A write is reported done once the system took it; the bytes the peer has not yet accepted are
// still counted by the system until the peer reads them.
TEST_F(AsyncSocketTest, KernelQueuedBytesCountWhatThePeerHasNotYetTaken) {
    EXPECT_EQ(sock->kernelQueuedBytes(), 0);  // no connection
    Listener listener;
    const int small = 2048;  // the accepted peer inherits a tiny receive buffer
    ASSERT_EQ(setsockopt(listener.fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
    const int peer = connectTo(listener);
    const QByteArray data(64 * 1024, 'k');
    sock->writeData(data, -1, 1);
    ASSERT_TRUE(rec->waitFor(Event::Write));
    EXPECT_EQ(sock->queuedWriteCount(), 0);
    EXPECT_GT(sock->kernelQueuedBytes(), 32 * 1024);
    EXPECT_LE(sock->kernelQueuedBytes(), data.size());

    EXPECT_EQ(readPeer(peer, data.size()).size(), data.size());
    EXPECT_TRUE(test::pumpUntil([&] { return sock->kernelQueuedBytes() == 0; }, 3000));
    sock->disconnect();
    EXPECT_EQ(sock->kernelQueuedBytes(), 0);
    close(peer);
}

// A peer that never reads: the unsent writes stay under their bound, and past it the connection
// counts as lost (error 8), its queue emptied.
TEST_F(AsyncSocketTest, UnsentWritesHaveABoundPastWhichTheConnectionIsLost) {
    const int processBefore = AsyncSocket::queuedWritesInProcess();
    Listener listener;
    const int peer = connectTo(listener);  // never read
    const QByteArray chunk(1024 * 1024, 'w');
    qsizetype handedIn = 0;
    while (rec->count(Event::Disconnect) == 0 && handedIn < 8 * AsyncSocket::kMaxQueuedWriteBytes) {
        sock->writeData(chunk, -1, 1);
        handedIn += chunk.size();
        test::pumpFor(1);
    }
    ASSERT_TRUE(rec->waitFor(Event::Disconnect));
    EXPECT_EQ(rec->closeCode(), SocketErrorCode::WriteQueueFull);
    // What was handed in beyond the bound is what the system took plus one chunk at most.
    EXPECT_LE(handedIn, AsyncSocket::kMaxQueuedWriteBytes + 32 * 1024 * 1024);
    EXPECT_EQ(sock->queuedWriteCount(), 0);
    // Every write is counted once in the process's count and leaves it: written, or dropped at the
    // close (a quit would otherwise wait for writes that no longer exist).
    EXPECT_EQ(AsyncSocket::queuedWritesInProcess(), processBefore);
    close(peer);
}

// A peer that ends the connection behind more bytes than the socket keeps unclaimed: with no read
// pending the socket has stopped reading and would never reach the end (its side sits in
// CLOSE-WAIT). The end counts as soon as the connection is asked about, before the next write
// (which is not sent), and at the next read.
TEST(AsyncSocketEnd, APeerThatEndsBehindUnreadBytesIsNoticed) {
    enum How { Asked, Written, Read };
    for (How how : {Asked, Written, Read}) {
        SCOPED_TRACE(how == Asked ? "asked" : how == Written ? "written" : "read");
        Listener listener;
        auto rec = std::make_shared<Recorder>();
        auto sock = AsyncSocket::create(rec, MainQueue::shared());
        ASSERT_TRUE(sock->connectToHost("127.0.0.1", listener.port, 3.0));
        const int peer = listener.accept();
        ASSERT_TRUE(rec->waitFor(Event::Connect));
        sendAll(peer, QByteArray(1024 * 1024 + 32 * 1024, 'u'));  // past what is kept unclaimed
        shutdown(peer, SHUT_WR);
        // Every byte and the end have reached the socket's side of the connection.
        ASSERT_TRUE(test::pumpUntil([&] {
            int unacknowledged = -1;
            ioctl(peer, SIOCOUTQ, &unacknowledged);
            return unacknowledged == 0;
        }));
        switch (how) {
        case Asked:
            EXPECT_FALSE(sock->isConnected());
            break;
        case Written:
            sock->writeData("late", -1, 1);
            break;
        case Read:
            sock->readData(-1, 1);
            break;
        }
        ASSERT_TRUE(rec->waitFor(Event::Disconnect));
        EXPECT_EQ(rec->closeCode(), SocketErrorCode::ClosedByPeer);
        EXPECT_FALSE(sock->isConnected());
        EXPECT_EQ(rec->count(Event::Write), 0u);
        if (how == Written) {
            EXPECT_TRUE(readPeer(peer, 1, 200).isEmpty()) << "a write went to a closed peer";
        }
        close(peer);
    }
}

TEST_F(AsyncSocketTest, WritesFromTwoThreadsAreNeverInterleaved) {
    Listener listener;
    const int peer = connectTo(listener);
    constexpr int kWrites = 300;
    // Record: id byte, sequence number (4 bytes), length (4 bytes), then `length` bytes of id ^ seq.
    auto record = [](char id, quint32 seq) {
        const quint32 len = 1 + (seq * 7919u + quint32(id) * 31u) % 20000u;
        QByteArray r(9 + len, char(quint8(id) ^ quint8(seq)));
        r[0] = id;
        memcpy(r.data() + 1, &seq, 4);
        memcpy(r.data() + 5, &len, 4);
        return r;
    };
    qsizetype total = 0;
    for (char id : {'A', 'B'})
        for (int i = 0; i < kWrites; ++i) total += record(id, i).size();
    auto writer = [&](char id) {
        for (int i = 0; i < kWrites; ++i) sock->writeData(record(id, i), -1, id);
    };
    std::thread a(writer, 'A'), b(writer, 'B');
    const QByteArray stream = readPeer(peer, total, 20000);
    a.join();
    b.join();
    ASSERT_EQ(stream.size(), total);

    quint32 next[2] = {0, 0};
    for (qsizetype off = 0; off < stream.size();) {
        const char id = stream[off];
        ASSERT_TRUE(id == 'A' || id == 'B') << "at " << off;
        quint32 seq, len;
        memcpy(&seq, stream.constData() + off + 1, 4);
        memcpy(&len, stream.constData() + off + 5, 4);
        ASSERT_EQ(seq, next[id - 'A']++) << "at " << off;
        ASSERT_EQ(stream.mid(off, 9 + len), record(id, seq)) << "at " << off;
        off += 9 + len;
    }
    EXPECT_EQ(next[0], quint32(kWrites));
    EXPECT_EQ(next[1], quint32(kWrites));
    ASSERT_TRUE(rec->waitFor(Event::Write, 2 * kWrites));
    EXPECT_EQ(sock->queuedWriteCount(), 0);
    close(peer);
}

// Every way a connection ends, with the number didDisconnect reports.
TEST(AsyncSocketEnd, EachWayOfEndingReportsItsNumber) {
    struct Case {
        const char* name;
        int code;
        double connectTimeout;
        // Gets the listener and the accepted peer (-1 when none is accepted); ends the connection.
        std::function<void(AsyncSocket&, Listener&, int peer)> provoke;
        bool accept = true;
        int backlog = 16;
    };
    const QByteArray huge(64 * 1024 * 1024, 'h');
    const std::vector<Case> cases = {
        {"close by the peer, no read pending", 7, 3.0,
         [](AsyncSocket&, Listener&, int peer) { close(peer); }},
        {"close by the peer, read pending", 7, 3.0,
         [](AsyncSocket& s, Listener&, int peer) {
             s.readDataToData("\n", -1, 1);
             sendAll(peer, "no line end");
             close(peer);
         }},
        {"reset by the peer", 54, 3.0,
         [](AsyncSocket& s, Listener&, int peer) {
             s.readData(-1, 1);
             resetAndClose(peer);
         }},
        {"read time-out", 4, 3.0, [](AsyncSocket& s, Listener&, int) { s.readData(0.2, 1); }},
        {"write time-out", 5, 3.0,
         [&huge](AsyncSocket& s, Listener&, int) { s.writeData(huge, 0.2, 1); }},
        {"disconnect()", 0, 3.0,
         [&huge](AsyncSocket& s, Listener&, int) {
             s.readData(-1, 1);
             s.writeData(huge, -1, 2);
             s.disconnect();
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Listener listener(c.backlog);
        auto rec = std::make_shared<Recorder>();
        auto sock = AsyncSocket::create(rec, MainQueue::shared());
        ASSERT_TRUE(sock->connectToHost("127.0.0.1", listener.port, c.connectTimeout));
        const int peer = listener.accept();
        ASSERT_TRUE(rec->waitFor(Event::Connect));
        QElapsedTimer t;
        t.start();
        c.provoke(*sock, listener, peer);
        ASSERT_TRUE(rec->waitFor(Event::Disconnect));
        EXPECT_EQ(rec->closeCode(), c.code);
        if (c.code == 4 || c.code == 5) {
            EXPECT_GE(t.elapsed(), 180);
        }
        EXPECT_EQ(rec->count(Event::Read), 0u);
        EXPECT_EQ(rec->count(Event::Write), 0u);
        EXPECT_TRUE(sock->isDisconnected());
        EXPECT_EQ(sock->queuedWriteCount(), 0);
        EXPECT_TRUE(sock->connectedHost().isEmpty());
        test::pumpFor(30);
        EXPECT_EQ(rec->count(Event::Disconnect), 1u);
        close(peer);
    }
}

TEST_F(AsyncSocketTest, ARefusedConnectReports61) {
    Listener bound(0, /*listen=*/false);  // holds the port, refuses connections
    ASSERT_TRUE(sock->connectToHost("127.0.0.1", bound.port, 3.0));
    ASSERT_TRUE(rec->waitFor(Event::Disconnect));
    EXPECT_EQ(rec->closeCode(), 61);
    EXPECT_EQ(rec->count(Event::Connect), 0u);
}

// A listener with backlog 0 holds one finished connection in its accept queue; while that queue is
// full the system drops further connection requests, so a connect stays pending until it times out.
TEST_F(AsyncSocketTest, AConnectThatDoesNotCompleteInTimeReports2) {
    Listener listener(0);
    const int filler = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    const sockaddr_in sa = loopback(listener.port);
    connect(filler, reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
    pollfd p{filler, POLLOUT, 0};
    ASSERT_EQ(poll(&p, 1, 2000), 1);
    test::pumpFor(30);

    QElapsedTimer t;
    t.start();
    ASSERT_TRUE(sock->connectToHost("127.0.0.1", listener.port, 0.3));
    ASSERT_TRUE(rec->waitFor(Event::Disconnect));
    EXPECT_EQ(rec->closeCode(), 2);
    EXPECT_GE(t.elapsed(), 280);
    EXPECT_EQ(rec->count(Event::Connect), 0u);
    close(filler);
}

TEST_F(AsyncSocketTest, DisconnectAfterWritingWritesEverythingThenReportsNoError) {
    Listener listener;
    const int peer = connectTo(listener);
    const QByteArray big(8 * 1024 * 1024, 'z');
    sock->writeData("TEARDOWN\r\n", -1, 4);
    sock->writeData(big, -1, 5);
    sock->disconnectAfterWriting();
    test::pumpFor(50);
    EXPECT_TRUE(sock->isConnected());  // still writing: the peer has not read
    bool eof = false;
    const QByteArray got = readPeer(peer, 1 << 30, 5000, &eof);
    EXPECT_TRUE(eof);
    EXPECT_EQ(got.size(), 10 + big.size());
    ASSERT_TRUE(rec->waitFor(Event::Disconnect));
    EXPECT_EQ(rec->closeCode(), 0);
    EXPECT_EQ(rec->count(Event::Write), 2u);
    close(peer);

    // The same socket connects again.
    sock->writeData("again", -1, 6);
    ASSERT_TRUE(sock->connectToHost("127.0.0.1", listener.port, 3.0));
    const int peer2 = listener.accept();
    EXPECT_EQ(readPeer(peer2, 5), "again");
    ASSERT_TRUE(rec->waitFor(Event::Write, 3));
    EXPECT_EQ(rec->of(Event::Write)[2].tag, 6);
    close(peer2);
}

TEST_F(AsyncSocketTest, DisconnectInsideACallbackStopsAllFurtherCallbacks) {
    Listener listener;
    const int peer = connectTo(listener);
    rec->onEvent = [](AsyncSocket& s, const Event& e) {
        if (e.kind == Event::Read) s.disconnect();
    };
    for (long tag = 1; tag <= 3; ++tag) sock->readDataToData("\n", -1, tag);
    sock->writeData("w", -1, 9);
    sendAll(peer, "a\nb\nc\n");
    ASSERT_TRUE(rec->waitFor(Event::Disconnect));
    test::pumpFor(50);
    EXPECT_EQ(rec->count(Event::Read), 1u);
    EXPECT_EQ(rec->closeCode(), 0);
    EXPECT_TRUE(peerSeesEnd(peer));
    close(peer);
}

TEST_F(AsyncSocketTest, ADetachedOrVanishedDelegateHearsNothing) {
    Listener listener;
    const int peer = connectTo(listener);
    const size_t before = rec->all().size();
    sock->setDelegate({});
    sock->readData(-1, 1);
    sock->writeData("x", -1, 2);
    sendAll(peer, "data");
    close(peer);
    test::pumpUntil([&] { return sock->isDisconnected(); });
    test::pumpFor(50);
    EXPECT_TRUE(sock->isDisconnected());
    EXPECT_EQ(rec->all().size(), before);

    // A delegate that is destroyed while attached is simply gone.
    auto rec2 = std::make_shared<Recorder>();
    auto sock2 = AsyncSocket::create(rec2, MainQueue::shared());
    ASSERT_TRUE(sock2->connectToHost("127.0.0.1", listener.port, 3.0));
    const int peer2 = listener.accept();
    rec2.reset();
    sendAll(peer2, "data");
    close(peer2);
    EXPECT_TRUE(test::pumpUntil([&] { return sock2->isDisconnected(); }));
}

TEST_F(AsyncSocketTest, DroppingTheLastReferenceClosesWithoutCallbacks) {
    const int processBefore = AsyncSocket::queuedWritesInProcess();
    Listener listener;
    const int peer = connectTo(listener);
    sock->readData(0.1, 1);  // its time-out would report 4
    sock->writeData(QByteArray(16 * 1024 * 1024, 'q'), -1, 2);
    const size_t before = rec->all().size();
    sock.reset();
    EXPECT_TRUE(peerSeesEnd(peer));
    test::pumpFor(200);
    EXPECT_EQ(rec->all().size(), before);
    EXPECT_EQ(AsyncSocket::queuedWritesInProcess(), processBefore);  // dropped with the socket
    close(peer);
}

TEST(AsyncSocketQueue, CallbacksRunOnTheDelegatesSerialQueue) {
    auto queue = SerialQueue::create("com.kelvra.test.socket");
    auto rec = std::make_shared<Recorder>();
    auto sock = AsyncSocket::create(rec, queue);
    Listener listener;
    ASSERT_TRUE(sock->connectToHost("127.0.0.1", listener.port, 3.0));
    sock->readDataToLength(3, -1, 1);
    sock->writeData("ping", -1, 2);
    const int peer = listener.accept();
    EXPECT_EQ(readPeer(peer, 4), "ping");
    sendAll(peer, "pong");
    ASSERT_TRUE(rec->waitFor(Event::Read));
    sock->disconnect();
    ASSERT_TRUE(rec->waitFor(Event::Disconnect));
    const auto events = rec->all();
    ASSERT_EQ(events.size(), 4u);
    for (const Event& e : events) EXPECT_EQ(e.thread, queue->thread());
    EXPECT_EQ(rec->of(Event::Read)[0].data, "pon");
    sock.reset();
    queue->sync([] {});  // the socket is taken down on its queue
    close(peer);
}
