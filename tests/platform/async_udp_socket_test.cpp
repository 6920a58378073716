// The UDP socket against real peers on 127.0.0.1 (plain POSIX sockets and a second socket of ours).
#include <gtest/gtest.h>

#include <QThread>

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <vector>

#include "Platform/AsyncUdpSocket.h"
#include "Platform/MainQueue.h"
#include "Platform/SerialQueue.h"
#include "support/TestUtil.h"

using namespace kelvra;

namespace {

// A plain UDP socket on 127.0.0.1 with a free port.
struct Peer {
    // Non-blocking, so receive() can drain the socket until recv fails and then hand control back
    // to the event loop. A blocking descriptor would hang the test thread on an empty socket.
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    quint16 port = 0;
    Peer() {
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // sin_port is still 0 here, so the system picks a free port. getsockname then reads the
        // choice back, and ntohs brings it into host order, the form in which tests pass it
        // around.
        EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
        socklen_t len = sizeof sa;
        getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
        port = ntohs(sa.sin_port);
    }
    ~Peer() { close(fd); }
    void sendTo(quint16 toPort, const QByteArray& data) const {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(toPort);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(sendto(fd, data.constData(), data.size(), 0, reinterpret_cast<sockaddr*>(&to),
                         sizeof to),
                  data.size());
    }
    // The datagrams that arrive within `ms` while the event loop runs, until `count` came.
    std::vector<QByteArray> receive(size_t count, int ms = 3000) const {
        std::vector<QByteArray> got;
        // On a timeout the caller gets whatever came so far, so tests check the size before
        // indexing. The result can also hold more than `count`, since each round empties the
        // socket.
        test::pumpUntil(
            [&] {
                // Larger than the biggest UDP payload over IPv4 (65507 bytes), so no datagram is
                // cut short.
                char buf[65536];
                // Signed, because -1 ends the loop while 0 is a valid empty datagram and is kept
                // as an entry.
                ssize_t n;
                while ((n = recv(fd, buf, sizeof buf, 0)) >= 0) got.emplace_back(buf, n);
                return got.size() >= count;
            },
            ms);
        return got;
    }
};

struct Datagram {
    QByteArray data;
    QString host;
    quint16 port;
    unsigned arrivalInterface = 0;
};

// Keeps a record of callbacks that may arrive on a queue's own thread while the test thread looks
// at them; `m` guards the lists against that.
class UdpRecorder : public AsyncUdpSocketDelegate {
public:
    void didSend(AsyncUdpSocket&, long tag) override {
        add([&] { sent.push_back(tag); });
    }
    void didNotSend(AsyncUdpSocket&, long tag, const SocketError& e) override {
        add([&] { notSent.push_back({tag, e.code}); });
    }
    void didReceiveOnInterface(AsyncUdpSocket&, const QByteArray& data, const QString& host,
                               quint16 port, unsigned arrivalInterface) override {
        add([&] { received.push_back({data, host, port, arrivalInterface}); });
    }
    void didClose(AsyncUdpSocket&, const SocketError& e) override {
        add([&] { closeCodes.push_back(e.code); });
    }

    template <typename F>
    bool waitFor(F done, int ms = 3000) {
        // `done` runs with `m` held, so it can read the lists directly but must not call events()
        // or lock `m` itself: the mutex is not recursive and the test would deadlock.
        return test::pumpUntil(
            [&] {
                std::lock_guard<std::mutex> l(m);
                return done();
            },
            ms);
    }
    size_t events() {
        std::lock_guard<std::mutex> l(m);
        return sent.size() + notSent.size() + received.size() + closeCodes.size();
    }

    std::mutex m;
    std::vector<long> sent;
    std::vector<std::pair<long, int>> notSent;
    std::vector<Datagram> received;
    std::vector<int> closeCodes;
    // One entry per callback of whatever kind, added under the same lock as the event itself.
    std::vector<QThread*> threads;

private:
    template <typename F>
    void add(F f) {
        std::lock_guard<std::mutex> l(m);
        f();
        threads.push_back(QThread::currentThread());
    }
};

class AsyncUdpSocketTest : public ::testing::Test {
protected:
    std::shared_ptr<UdpRecorder> rec = std::make_shared<UdpRecorder>();
    // Callbacks go to the main queue, so a test has to pump the event loop, through waitFor,
    // receive or pumpFor, before it can expect anything in `rec`.
    std::shared_ptr<AsyncUdpSocket> sock = AsyncUdpSocket::create(rec, MainQueue::shared());
};

}  // namespace

// Bound to every IPv4 address or to 127.0.0.1, the sender reads as plain IPv4 text, never in the
// "::ffff:" form of a dual-stack socket, and the datagram tells the interface it came in on.
TEST_F(AsyncUdpSocketTest, ReceivesEachDatagramWithTheSendersIPv4TextAndPort) {
    for (bool any : {true, false}) {
        SCOPED_TRACE(any ? "any address" : "127.0.0.1");
        // A fresh recorder and socket for each pass, so the count of two starts from zero both
        // times.
        auto r = std::make_shared<UdpRecorder>();
        auto s = AsyncUdpSocket::create(r, MainQueue::shared());
        QString error;
        ASSERT_TRUE(any ? s->bindToPort(0, &error) : s->bindToAddress("127.0.0.1", 0, &error))
            << error.toStdString();
        ASSERT_NE(s->localPort(), 0);
        ASSERT_TRUE(s->beginReceiving());
        Peer peer;
        peer.sendTo(s->localPort(), "first");
        peer.sendTo(s->localPort(), QByteArray(1400, 'b'));
        ASSERT_TRUE(r->waitFor([&] { return r->received.size() == 2; }));
        EXPECT_EQ(r->received[0].data, "first");
        EXPECT_EQ(r->received[0].host, "127.0.0.1");
        EXPECT_EQ(r->received[0].port, peer.port);
        EXPECT_EQ(r->received[0].arrivalInterface, if_nametoindex("lo"));
        EXPECT_EQ(r->received[1].data, QByteArray(1400, 'b'));
    }
}

TEST_F(AsyncUdpSocketTest, SendsAreReportedInOrderAndAnUnboundSocketGetsAPort) {
    Peer peer;
    EXPECT_EQ(sock->localPort(), 0);
    for (long tag = 1; tag <= 3; ++tag)
        ASSERT_TRUE(sock->sendTo(QByteArray::number(tag), "127.0.0.1", peer.port, -1, tag));
    const auto got = peer.receive(3);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0], "1");
    EXPECT_EQ(got[2], "3");
    // The peer can hold the datagrams before the reports have run, so the callbacks need a wait of
    // their own.
    ASSERT_TRUE(rec->waitFor([&] { return rec->sent.size() == 3; }));
    EXPECT_EQ(rec->sent, (std::vector<long>{1, 2, 3}));
    EXPECT_NE(sock->localPort(), 0);

    // Two sockets of ours talk to each other.
    auto rec2 = std::make_shared<UdpRecorder>();
    auto other = AsyncUdpSocket::create(rec2, MainQueue::shared());
    // Bound explicitly because its port is needed as a target before it has sent anything.
    ASSERT_TRUE(other->bindToAddress("127.0.0.1", 0));
    ASSERT_TRUE(other->beginReceiving());
    ASSERT_TRUE(sock->sendTo("hello", "127.0.0.1", other->localPort(), 1.0, 4));
    ASSERT_TRUE(rec2->waitFor([&] { return rec2->received.size() == 1; }));
    EXPECT_EQ(rec2->received[0].data, "hello");
    EXPECT_EQ(rec2->received[0].host, "127.0.0.1");
    EXPECT_EQ(rec2->received[0].port, sock->localPort());
}

TEST_F(AsyncUdpSocketTest, BadHostsAndAClosedSocketFailAtOnce) {
    // Each is refused by the return value: empty, a name, IPv6, three parts instead of four, and a
    // part above 255.
    for (const char* host : {"", "localhost", "::1", "1.2.3", "300.1.1.1"})
        EXPECT_FALSE(sock->sendTo("x", host, 9, -1, 1)) << host;
    // A refused bind leaves the socket usable, as the successful bindToPort below shows.
    EXPECT_FALSE(sock->bindToAddress("::", 0));

    ASSERT_TRUE(sock->bindToPort(0));
    sock->close();
    EXPECT_TRUE(sock->isClosed());
    EXPECT_FALSE(sock->sendTo("x", "127.0.0.1", 9, -1, 1));
    EXPECT_FALSE(sock->beginReceiving());
    QString error;
    EXPECT_FALSE(sock->bindToPort(0, &error));
    EXPECT_FALSE(error.isEmpty());
    // isClosed() is already true right after close(), but didClose comes through the queue and has
    // to be waited for.
    ASSERT_TRUE(rec->waitFor([&] { return !rec->closeCodes.empty(); }));
    // One report only, with code 0 for a close the owner asked for. The sends refused above appear
    // in neither list, since their false result was the whole answer.
    EXPECT_EQ(rec->closeCodes, std::vector<int>{0});
    EXPECT_TRUE(rec->sent.empty());
    EXPECT_TRUE(rec->notSent.empty());
}

TEST_F(AsyncUdpSocketTest, DatagramsWaitWhileReceivingIsPaused) {
    ASSERT_TRUE(sock->bindToAddress("127.0.0.1", 0));
    Peer peer;
    // The socket is bound, so the system holds the datagram in its receive buffer until reading
    // starts.
    peer.sendTo(sock->localPort(), "early");  // before receiving begins
    ASSERT_TRUE(sock->beginReceiving());
    ASSERT_TRUE(rec->waitFor([&] { return rec->received.size() == 1; }));
    sock->pauseReceiving();
    peer.sendTo(sock->localPort(), "while paused");
    // Nothing should happen here, so there is no condition to wait for; the pause gives a wrong
    // callback time to show up.
    test::pumpFor(100);
    EXPECT_EQ(rec->received.size(), 1u);
    ASSERT_TRUE(sock->beginReceiving());
    ASSERT_TRUE(rec->waitFor([&] { return rec->received.size() == 2; }));
    EXPECT_EQ(rec->received[0].data, "early");
    EXPECT_EQ(rec->received[1].data, "while paused");
}

// 127.255.255.255 is the broadcast address of the loopback network: the datagram stays on this
// machine, and the system refuses it (EACCES, 13) unless broadcast is enabled.
TEST_F(AsyncUdpSocketTest, BroadcastNeedsTheFlag) {
    auto rec2 = std::make_shared<UdpRecorder>();
    auto receiver = AsyncUdpSocket::create(rec2, MainQueue::shared());
    ASSERT_TRUE(receiver->bindToPort(0));
    ASSERT_TRUE(receiver->beginReceiving());

    // The send is accepted with true; the system's refusal only follows as didNotSend with tag 1.
    ASSERT_TRUE(sock->sendTo("no flag", "127.255.255.255", receiver->localPort(), -1, 1));
    ASSERT_TRUE(rec->waitFor([&] { return rec->notSent.size() == 1; }));
    EXPECT_EQ(rec->notSent[0], (std::pair<long, int>{1, 13}));

    QString error;
    ASSERT_TRUE(sock->enableBroadcast(true, &error)) << error.toStdString();
    ASSERT_TRUE(sock->sendTo("flag", "127.255.255.255", receiver->localPort(), -1, 2));
    ASSERT_TRUE(rec->waitFor([&] { return rec->sent.size() == 1; }));
    EXPECT_EQ(rec->sent[0], 2);
    ASSERT_TRUE(rec2->waitFor([&] { return rec2->received.size() == 1; }));
    EXPECT_EQ(rec2->received[0].data, "flag");
}

TEST_F(AsyncUdpSocketTest, SeveralSocketsShareAPortWithAddressReuse) {
    // Set before binding, because the system looks at the option when the port is claimed.
    ASSERT_TRUE(sock->enableReuseAddress(true));
    ASSERT_TRUE(sock->bindToPort(0));
    auto second = AsyncUdpSocket::create(rec, MainQueue::shared());
    // The first socket's option is not enough: this one has not set it, so the port counts as
    // taken. The third sets it and gets in.
    ASSERT_FALSE(second->bindToPort(sock->localPort()));
    auto third = AsyncUdpSocket::create(rec, MainQueue::shared());
    ASSERT_TRUE(third->enableReuseAddress(true));
    EXPECT_TRUE(third->bindToPort(sock->localPort()));
}

TEST(AsyncUdpSocketQueue, CallbacksRunOnTheSerialQueueAndStopWhenDetachedOrDropped) {
    auto queue = SerialQueue::create("com.kelvra.test.udp");
    auto rec = std::make_shared<UdpRecorder>();
    auto sock = AsyncUdpSocket::create(rec, queue);
    ASSERT_TRUE(sock->bindToAddress("127.0.0.1", 0));
    ASSERT_TRUE(sock->beginReceiving());
    Peer peer;
    peer.sendTo(sock->localPort(), "one");
    ASSERT_TRUE(sock->sendTo("two", "127.0.0.1", peer.port, -1, 7));
    // Waiting for both events leaves none outstanding, so the count taken below can serve as a
    // fixed baseline.
    ASSERT_TRUE(rec->waitFor([&] { return rec->received.size() == 1 && rec->sent.size() == 1; }));
    {
        // The queue's thread may still be using the recorder, so the list is read under the lock.
        std::lock_guard<std::mutex> l(rec->m);
        for (QThread* t : rec->threads) EXPECT_EQ(t, queue->thread());
    }

    sock->setDelegate({});
    const size_t before = rec->events();
    peer.sendTo(sock->localPort(), "unheard");
    ASSERT_TRUE(sock->sendTo("unreported", "127.0.0.1", peer.port, -1, 8));
    // Nobody has read the peer's socket until now, so "two" is still waiting there. The second
    // datagram shows that sending goes on without a delegate.
    EXPECT_EQ(peer.receive(2).size(), 2u);  // "two" and "unreported"
    sock->close();
    test::pumpFor(100);
    // Neither the datagram, the send nor the close added an event.
    EXPECT_EQ(rec->events(), before);

    // Dropped with a receive armed: no callback, no crash.
    auto rec2 = std::make_shared<UdpRecorder>();
    auto dropped = AsyncUdpSocket::create(rec2, queue);
    ASSERT_TRUE(dropped->bindToAddress("127.0.0.1", 0));
    ASSERT_TRUE(dropped->beginReceiving());
    // Read now, as the socket can't be asked once the pointer is reset.
    const quint16 port = dropped->localPort();
    dropped.reset();
    peer.sendTo(port, "nobody");
    test::pumpFor(100);
    // Not even didClose is reported when a socket is dropped without close().
    EXPECT_EQ(rec2->events(), 0u);
    sock.reset();
    queue->sync([] {});  // the sockets are taken down on their queue
}
