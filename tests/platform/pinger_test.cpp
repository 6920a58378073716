// The ICMP pinger against 127.0.0.1: echoes answered through each kind of socket, the failure to
// open any socket, time-outs, echoes that cannot be sent, and replies that answer no echo in flight.
//
// Some cases need a socket kind the host may refuse (a raw socket needs CAP_NET_RAW, a datagram
// socket needs the user's group in net.ipv4.ping_group_range); they are skipped when it is refused.
// Cases that need a private network namespace (where ping sockets are allowed and no other traffic
// runs) make it on a helper thread: a socket keeps the namespace it was opened in.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/filter.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "Platform/Pinger.h"
#include "Platform/SerialQueue.h"
#include "support/TestUtil.h"

using namespace kelvra;
using test::pumpFor;
using test::pumpUntil;
using Kind = Pinger::SocketKind;

namespace {

struct Event {
    enum Type { Sent, FailedToSend, Reply, Unexpected, Timeout, Failed } type;
    uint16_t sequence;
    double seconds;
};

class Recorder : public PingerDelegate {
public:
    void pingerDidFail(Pinger&, const QString&) override { add({Event::Failed, 0, 0}); }
    void pingerDidSend(Pinger&, const PingSummary& s) override {
        add({Event::Sent, s.sequenceNumber, 0});
    }
    void pingerDidFailToSend(Pinger&, const PingSummary& s, const QString&) override {
        add({Event::FailedToSend, s.sequenceNumber, 0});
    }
    void pingerDidReceiveReply(Pinger&, const PingSummary& s) override {
        add({Event::Reply, s.sequenceNumber, s.echoSeconds});
    }
    void pingerDidReceiveUnexpectedReply(Pinger&, const PingSummary& s) override {
        add({Event::Unexpected, s.sequenceNumber, 0});
    }
    void pingerDidTimeout(Pinger&, const PingSummary& s) override {
        add({Event::Timeout, s.sequenceNumber, 0});
    }

    std::vector<Event> of(Event::Type type) {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<Event> out;
        for (const Event& e : events_)
            if (e.type == type) out.push_back(e);
        return out;
    }
    size_t count(Event::Type type) { return of(type).size(); }

private:
    void add(Event e) {
        std::lock_guard<std::mutex> lock(mutex_);
        events_.push_back(e);
    }
    std::mutex mutex_;
    std::vector<Event> events_;
};

bool canOpen(Kind kind) {
    const int fd = Pinger::openSystemSocket(kind);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

// Opens sockets in a new network namespace: its loopback up (unless `loopbackUp` is false) and ping
// sockets allowed for every group. Returns false when namespaces cannot be made here.
bool openInPrivateNamespace(const std::vector<Kind>& kinds, std::vector<int>& fds,
                            bool loopbackUp = true) {
    bool ok = false;
    std::thread helper([&] {
        if (::unshare(CLONE_NEWNET) != 0) return;
        if (loopbackUp) {
            const int s = ::socket(AF_INET, SOCK_DGRAM, 0);
            ifreq request{};
            std::strcpy(request.ifr_name, "lo");
            ::ioctl(s, SIOCGIFFLAGS, &request);
            request.ifr_flags |= IFF_UP;
            const bool up = ::ioctl(s, SIOCSIFFLAGS, &request) == 0;
            ::close(s);
            if (!up) return;
        }
        const int range = ::open("/proc/sys/net/ipv4/ping_group_range", O_WRONLY);
        if (range < 0) return;
        const char all[] = "0 2147483647";
        const bool written = ::write(range, all, sizeof all - 1) == ssize_t(sizeof all - 1);
        ::close(range);
        if (!written) return;
        for (Kind kind : kinds) fds.push_back(Pinger::openSystemSocket(kind));
        ok = true;
    });
    helper.join();
    for (int fd : fds)
        if (fd < 0) ok = false;
    return ok;
}

// An opener that hands out one given descriptor for one kind and refuses everything else.
Pinger::SocketOpener only(Kind allowed, int fd) {
    return [allowed, fd](Kind kind) {
        if (kind == allowed) return fd;
        errno = EACCES;
        return -1;
    };
}

uint16_t checksum(const uint8_t* p, size_t n) {
    uint32_t sum = 0;
    for (size_t i = 0; i + 1 < n; i += 2) sum += (uint32_t(p[i]) << 8) | p[i + 1];
    if (n & 1) sum += uint32_t(p[n - 1]) << 8;
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    return static_cast<uint16_t>(~sum);
}

// Sends an ICMP echo reply (type 0) with the given identifier and sequence number to 127.0.0.1
// through a raw socket.
void sendEchoReply(int rawFd, uint16_t identifier, uint16_t sequence) {
    uint8_t packet[8 + 56] = {};
    packet[4] = uint8_t(identifier >> 8);
    packet[5] = uint8_t(identifier);
    packet[6] = uint8_t(sequence >> 8);
    packet[7] = uint8_t(sequence);
    const uint16_t sum = checksum(packet, sizeof packet);
    packet[2] = uint8_t(sum >> 8);
    packet[3] = uint8_t(sum);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(
        ::sendto(rawFd, packet, sizeof packet, 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
        ssize_t(sizeof packet));
}

class PingerTest : public ::testing::Test {
protected:
    std::shared_ptr<Pinger> make(Pinger::SocketOpener opener, double period = 0.1,
                                 double timeout = 3.0) {
        Pinger::Options options;
        options.periodSeconds = period;
        options.timeoutSeconds = timeout;
        options.opener = std::move(opener);
        pinger_ = Pinger::create(QStringLiteral("127.0.0.1"), recorder_, queue_, options);
        return pinger_;
    }
    void TearDown() override {
        if (pinger_) pinger_->stop();
        pinger_.reset();
        pumpFor(20);
    }

    std::shared_ptr<SerialQueue> queue_ = SerialQueue::create("pinger-test");
    std::shared_ptr<Recorder> recorder_ = std::make_shared<Recorder>();
    std::shared_ptr<Pinger> pinger_;
};

}  // namespace

// Each way of getting a socket: whatever the host allows, a raw socket when the datagram kind is
// refused, and a datagram socket where ping sockets are allowed.
TEST_F(PingerTest, EchoesAreAnsweredThroughEachKindOfSocket) {
    struct Case {
        const char* name;
        Kind expected;
    };
    int ran = 0;
    for (const Case& c : {Case{"host's choice", Kind::None}, Case{"raw", Kind::Raw},
                          Case{"datagram", Kind::Datagram}}) {
        SCOPED_TRACE(c.name);
        recorder_ = std::make_shared<Recorder>();
        Pinger::SocketOpener opener;
        if (c.expected == Kind::None) {
            if (!canOpen(Kind::Datagram) && !canOpen(Kind::Raw)) continue;
        } else if (c.expected == Kind::Raw) {
            if (!canOpen(Kind::Raw)) continue;  // needs CAP_NET_RAW
            opener = only(Kind::Raw, Pinger::openSystemSocket(Kind::Raw));
        } else {
            std::vector<int> fds;
            if (!openInPrivateNamespace({Kind::Datagram}, fds)) continue;  // needs namespaces
            opener = only(Kind::Datagram, fds[0]);
        }
        ++ran;
        std::shared_ptr<Pinger> pinger = make(opener);
        QString why;
        ASSERT_TRUE(pinger->setup(&why)) << why.toStdString();
        if (c.expected != Kind::None) {
            EXPECT_EQ(pinger->socketKind(), c.expected);
        }
        pinger->startPinging();
        ASSERT_TRUE(pumpUntil([&] { return recorder_->count(Event::Reply) >= 3; }));
        pinger->stop();
        const std::vector<Event> replies = recorder_->of(Event::Reply);
        for (size_t i = 0; i < 3; ++i) {
            EXPECT_EQ(replies[i].sequence, i);
            EXPECT_GT(replies[i].seconds, 0.0);
            EXPECT_LT(replies[i].seconds, 3.0);
        }
        EXPECT_EQ(recorder_->count(Event::Unexpected), 0u);
        EXPECT_EQ(recorder_->count(Event::Timeout), 0u);
        EXPECT_EQ(recorder_->count(Event::Failed), 0u);
    }
    if (ran == 0) GTEST_SKIP() << "no ICMP socket of any kind may be opened here";
}

TEST_F(PingerTest, SetupFailsWhenNoSocketMayBeOpened) {
    std::shared_ptr<Pinger> pinger = make([](Kind kind) {
        errno = kind == Kind::Datagram ? EACCES : EPERM;
        return -1;
    });
    QString why;
    EXPECT_FALSE(pinger->setup(&why));
    EXPECT_TRUE(why.contains(QString::fromLocal8Bit(strerror(EACCES)))) << why.toStdString();
    EXPECT_TRUE(why.contains(QString::fromLocal8Bit(strerror(EPERM)))) << why.toStdString();
    EXPECT_EQ(pinger->socketKind(), Kind::None);
    pinger->startPinging();
    pumpFor(300);
    EXPECT_EQ(recorder_->count(Event::Sent), 0u);
    EXPECT_EQ(recorder_->count(Event::FailedToSend), 0u);
}

TEST_F(PingerTest, SetupFailsForAHostThatIsNotIPv4Text) {
    Pinger::Options options;
    options.opener = [](Kind) -> int {
        ADD_FAILURE() << "no socket should be opened";
        return -1;
    };
    std::shared_ptr<Pinger> pinger =
        Pinger::create(QStringLiteral("receiver.local"), recorder_, queue_, options);
    EXPECT_FALSE(pinger->setup());
}

// A socket that drops everything it would receive: every echo times out, once, after the time-out.
TEST_F(PingerTest, AnEchoWithoutReplyTimesOut) {
    Kind kind = canOpen(Kind::Datagram) ? Kind::Datagram : Kind::Raw;
    const int fd = Pinger::openSystemSocket(kind);
    if (fd < 0) GTEST_SKIP() << "no ICMP socket may be opened here";
    sock_filter dropAll[] = {BPF_STMT(BPF_RET | BPF_K, 0)};
    sock_fprog program{1, dropAll};
    ASSERT_EQ(::setsockopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, &program, sizeof program), 0);

    std::shared_ptr<Pinger> pinger = make(only(kind, fd), 10.0, 0.2);
    ASSERT_TRUE(pinger->setup());
    pinger->startPinging();
    ASSERT_TRUE(pumpUntil([&] { return recorder_->count(Event::Timeout) >= 1; }));
    pumpFor(300);
    EXPECT_EQ(recorder_->count(Event::Sent), 1u);
    ASSERT_EQ(recorder_->count(Event::Timeout), 1u);
    EXPECT_EQ(recorder_->of(Event::Timeout)[0].sequence, 0);
    EXPECT_EQ(recorder_->count(Event::Reply), 0u);
}

// Without a usable route the echo cannot be sent; the pinger reports each one and goes on.
TEST_F(PingerTest, AnEchoThatCannotBeSentIsReportedAndPingingGoesOn) {
    std::vector<int> fds;
    if (!openInPrivateNamespace({Kind::Raw}, fds, /*loopbackUp=*/false))
        GTEST_SKIP() << "needs namespaces";
    std::shared_ptr<Pinger> pinger = make(only(Kind::Raw, fds[0]), 0.05);
    ASSERT_TRUE(pinger->setup());
    pinger->startPinging();
    ASSERT_TRUE(pumpUntil([&] { return recorder_->count(Event::FailedToSend) >= 2; }));
    EXPECT_EQ(recorder_->of(Event::FailedToSend)[0].sequence, 0);
    EXPECT_EQ(recorder_->of(Event::FailedToSend)[1].sequence, 1);
    EXPECT_EQ(recorder_->count(Event::Failed), 0u);
    EXPECT_EQ(recorder_->count(Event::Sent), 0u);
}

// In a namespace of its own, the test answers for the receiver: a second reply to an answered
// echo and a reply to an echo never sent are unexpected; a reply to another pinger is not seen.
TEST_F(PingerTest, RepliesThatAnswerNoEchoInFlightAreUnexpected) {
    std::vector<int> fds;
    if (!openInPrivateNamespace({Kind::Datagram, Kind::Raw, Kind::Datagram}, fds))
        GTEST_SKIP() << "needs namespaces";
    const int pingFd = fds[0], rawFd = fds[1], otherPingFd = fds[2];
    std::shared_ptr<Pinger> pinger = make(only(Kind::Datagram, pingFd), 30.0);
    ASSERT_TRUE(pinger->setup());
    pinger->startPinging();
    ASSERT_TRUE(pumpUntil([&] { return recorder_->count(Event::Reply) == 1; }));

    // A ping socket's identifier is its local port, given at its first send or bind.
    sockaddr_in own{}, other{};
    other.sin_family = AF_INET;
    other.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(otherPingFd, reinterpret_cast<sockaddr*>(&other), sizeof other), 0);
    socklen_t length = sizeof own;
    ASSERT_EQ(::getsockname(pingFd, reinterpret_cast<sockaddr*>(&own), &length), 0);
    length = sizeof other;
    ASSERT_EQ(::getsockname(otherPingFd, reinterpret_cast<sockaddr*>(&other), &length), 0);
    ASSERT_NE(own.sin_port, 0);
    ASSERT_NE(other.sin_port, 0);

    sendEchoReply(rawFd, ntohs(own.sin_port), 0);     // answered already
    sendEchoReply(rawFd, ntohs(other.sin_port), 1);   // another pinger's
    sendEchoReply(rawFd, ntohs(own.sin_port), 4711);  // never sent
    ASSERT_TRUE(pumpUntil([&] { return recorder_->count(Event::Unexpected) >= 2; }));
    pumpFor(100);
    const std::vector<Event> unexpected = recorder_->of(Event::Unexpected);
    ASSERT_EQ(unexpected.size(), 2u);
    EXPECT_EQ(unexpected[0].sequence, 0);
    EXPECT_EQ(unexpected[1].sequence, 4711);
    EXPECT_EQ(recorder_->count(Event::Reply), 1u);
    ::close(rawFd);
    ::close(otherPingFd);
}

TEST_F(PingerTest, NothingIsReportedAfterStop) {
    if (!canOpen(Kind::Datagram) && !canOpen(Kind::Raw))
        GTEST_SKIP() << "no ICMP socket may be opened here";
    std::shared_ptr<Pinger> pinger = make({}, 0.05);
    ASSERT_TRUE(pinger->setup());
    pinger->startPinging();
    ASSERT_TRUE(pumpUntil([&] { return recorder_->count(Event::Reply) >= 1; }));
    pinger->stop();
    queue_->sync([] {});
    const size_t sent = recorder_->count(Event::Sent);
    pumpFor(300);
    EXPECT_EQ(recorder_->count(Event::Sent), sent);
}
