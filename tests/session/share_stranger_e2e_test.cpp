// End to end: a stranger on the receiver's network against the file-share server of the real
// kelvra executable. The application runs in a network namespace of its own ("en0",
// 10.20.30.40/16) with the usual desktop limit of 1,024 open descriptors; a whole fake receiver
// (10.20.1.20) is connected, casts, and is offered a file through the test-only
// KELVRA_TEST_SHARE_FILE hook. A stranger on the same network (10.20.1.21) then holds 1,100
// connections to TCP 56000, sending one byte a second on each and opening again every one that
// is closed. Meanwhile the receiver's GET of the offered file gets the whole file, the
// master-control heartbeats go on, the session is not ended, and the application's count of open
// descriptors stays bounded. The share server listens on en0's address only.
//
// The time of each GET is printed ("share GET ... ms"); only an answer at all is asserted.
//
// Needs root (network namespaces), ip, Xvfb and PulseAudio; skips with a message otherwise.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <initializer_list>
#include <mutex>
#include <thread>

#include "support/AppUnderTest.h"

namespace kelvra {
namespace {

constexpr int kStrangerConnections = 1100;
constexpr rlim_t kAppDescriptorLimit = 1024;

QByteArray md5(const QByteArray& bytes) {
    return QCryptographicHash::hash(bytes, QCryptographicHash::Md5).toHex();
}

// Moves the calling thread into the network namespace `ns` (made with ip netns).
bool enterNamespace(const QString& ns) {
    const int fd = ::open(("/run/netns/" + ns).toLocal8Bit().constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = ::setns(fd, CLONE_NEWNET) == 0;
    ::close(fd);
    return ok;
}

// The errno of a TCP connect from the namespace `ns` to `address`:`port` (0: connected).
int connectErrorIn(const QString& ns, const char* address, quint16 port) {
    int result = -1;
    std::thread t([&] {
        if (!enterNamespace(ns)) return;
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        ::inet_pton(AF_INET, address, &to.sin_addr);
        result = ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0 ? 0 : errno;
        ::close(fd);
    });
    t.join();
    return result;
}

// The stranger: `count` connections from `source` to `target`:56000 in the receiver's namespace,
// one byte a second on each, every closed one opened again.
class TricklingStranger {
public:
    TricklingStranger(QString ns, const char* source, const char* target, int count)
        : thread_([this, ns, source, target, count] { run(ns, source, target, count); }) {}
    ~TricklingStranger() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
        }
        wake_.notify_all();
        thread_.join();
    }
    int rounds() const { return rounds_; }
    long opened() const { return opened_; }
    long closedByPeer() const { return closedByPeer_; }
    long socketFailures() const { return socketFailures_; }
    bool failed() const { return failed_; }

private:
    void run(const QString& ns, const char* source, const char* target, int count) {
        if (!enterNamespace(ns)) {
            failed_ = true;
            return;
        }
        sockaddr_in src{};
        src.sin_family = AF_INET;
        ::inet_pton(AF_INET, source, &src.sin_addr);
        sockaddr_in dst{};
        dst.sin_family = AF_INET;
        dst.sin_port = htons(56000);
        ::inet_pton(AF_INET, target, &dst.sin_addr);
        std::vector<int> fds(size_t(count), -1);
        std::unique_lock<std::mutex> lock(mutex_);
        while (!stop_) {
            lock.unlock();
            for (int& fd : fds) {
                if (fd >= 0) {
                    char c;
                    const ssize_t r = ::recv(fd, &c, 1, MSG_DONTWAIT);
                    const bool gone = r == 0 || (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
                    if (!gone && ::send(fd, "G", 1, MSG_NOSIGNAL | MSG_DONTWAIT) < 0 &&
                        errno != EAGAIN && errno != EWOULDBLOCK && errno != ENOTCONN) {
                        ::close(fd);
                        fd = -1;
                        ++closedByPeer_;
                    } else if (gone) {
                        ::close(fd);
                        fd = -1;
                        ++closedByPeer_;
                    }
                }
                if (fd < 0) {
                    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
                    if (fd < 0) {
                        ++socketFailures_;
                        continue;
                    }
                    ::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src);
                    ::connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst);
                    ++opened_;
                }
            }
            ++rounds_;
            lock.lock();
            // The stranger's own pace: one round a second.
            wake_.wait_for(lock, std::chrono::seconds(1), [this] { return stop_; });
        }
        lock.unlock();
        for (const int fd : fds)
            if (fd >= 0) ::close(fd);
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    bool stop_ = false;
    std::atomic<int> rounds_{0};
    std::atomic<long> opened_{0}, closedByPeer_{0}, socketFailures_{0};
    std::atomic<bool> failed_{false};
    std::thread thread_;
};

// The application's process (ip netns exec replaces itself with the program).
qint64 appPid(const QProcess& p) { return p.processId(); }

int openDescriptors(qint64 pid) {
    int n = 0;
    if (DIR* d = ::opendir(QStringLiteral("/proc/%1/fd").arg(pid).toLocal8Bit().constData())) {
        while (const dirent* e = ::readdir(d))
            if (e->d_name[0] != '.') ++n;
        ::closedir(d);
    }
    return n;
}

class ShareStrangerEndToEnd : public test::AppUnderTest {
protected:
    ShareStrangerEndToEnd()
        : AppUnderTest({.netnsTag = "h", .secondReceiverAddress = true, .soundServer = true}) {}

    void SetUp() override {
        AppUnderTest::SetUp();
        if (!isSetUp()) return;
        // The stranger's 1,100 connections live in this process.
        rlimit mine{};
        ::getrlimit(RLIMIT_NOFILE, &mine);
        if (mine.rlim_cur < 4096 && mine.rlim_max >= 4096) {
            mine.rlim_cur = 4096;
            ::setrlimit(RLIMIT_NOFILE, &mine);
        }
    }

    // Starts the application with the desktop's usual limit of open descriptors.
    void startLimitedApp(std::initializer_list<std::pair<const char*, QString>> variables) {
        rlimit saved{};
        ::getrlimit(RLIMIT_NOFILE, &saved);
        // The soft limit, as a desktop session sets it; the hard one stays (lowering it could
        // not be undone).
        rlimit limited{kAppDescriptorLimit, saved.rlim_max};
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limited), 0);
        startApp(KELVRA_TESTHOOKS_BINARY, variables);
        ::setrlimit(RLIMIT_NOFILE, &saved);
    }

    QTemporaryDir files_;
};

TEST_F(ShareStrangerEndToEnd, ThousandTricklingConnectionsChangeNothingForTheReceiver) {
    ASSERT_NO_FATAL_FAILURE(
        startFake(FAKE_SESSION_RECEIVER_BINARY,
                  {"--name", "Share Room", "--features", "100140", "--password", "999723"}));
    test::LineReader& fakeOut = fakeOut_;
    test::LineReader& appOut = appOut_;

    const QString shared = files_.filePath(QStringLiteral("Budget.pdf"));
    QByteArray sharedBytes(1024 * 1024 + 3, '\0');
    for (qsizetype i = 0; i < sharedBytes.size(); ++i) sharedBytes[i] = char(i * 7 + (i >> 12));
    {
        QFile f(shared);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(sharedBytes);
    }
    ASSERT_NO_FATAL_FAILURE(startLimitedApp({{"KELVRA_TEST_TYPE_ENTRY", "999723"},
                                             {"KELVRA_TEST_SESSION", "cast"},
                                             {"KELVRA_TEST_SHARE_FILE", shared}}));
    ASSERT_TRUE(appOut.waitForLine("kelvra-test connected Share Room|10.20.1.20", 20000))
        << appErrors();
    const qint64 pid = appPid(app_);
    ASSERT_TRUE(QFileInfo(QStringLiteral("/proc/%1/exe").arg(pid))
                    .symLinkTarget()
                    .endsWith(QStringLiteral("kelvra_testhooks")));

    // The offer names the path the receiver fetches.
    QByteArray path;
    ASSERT_TRUE(fakeOut.waitFor(
        [&](const QByteArray& l) {
            if (!l.startsWith("tcp ")) return false;
            const QByteArray bytes = QByteArray::fromHex(l.mid(l.indexOf(' ', 4) + 1));
            const qsizetype at = bytes.indexOf("Openfile\r\nOpen ");
            if (at < 0) return false;
            path = bytes.mid(at + 15).split(' ').value(0);
            return true;
        },
        20000))
        << appErrors();
    const QByteArray whole =
        "fetched 200 " + QByteArray::number(sharedBytes.size()) + " " + md5(sharedBytes);
    QByteArray fetched;
    auto isFetched = [&](const QByteArray& l) {
        if (!l.startsWith("fetched ")) return false;
        fetched = l;
        return true;
    };
    // One GET: the answer line and its time.
    auto get = [&]() -> qint64 {
        QElapsedTimer t;
        t.start();
        tellFake("fetch 10.20.1.20 10.20.30.40 56000 " + path);
        if (!fakeOut.waitFor(isFetched, 30000)) return -1;
        return t.elapsed();
    };
    const qint64 before = get();
    ASSERT_EQ(fetched.toStdString(), whole.toStdString());
    std::printf("share GET before the stranger: %lld ms\n", static_cast<long long>(before));
    const int descriptorsBefore = openDescriptors(pid);

    // Only en0's address: nothing listens on the loopback of the application's namespace.
    EXPECT_EQ(connectErrorIn(netns_.appNs(), "127.0.0.1", 56000), ECONNREFUSED);

    auto heartbeats = [&] {
        return std::count_if(fakeOut.lines().begin(), fakeOut.lines().end(),
                             [](const QByteArray& l) {
                                 return l.startsWith("mc ") && l.contains("\"heartbeat\"");
                             });
    };
    const auto heartbeatsBefore = heartbeats();
    {
        TricklingStranger stranger(netns_.receiverNs(), "10.20.1.21", "10.20.30.40",
                                   kStrangerConnections);
        // The stranger's first round has opened all of its connections.
        ASSERT_TRUE(test::pumpUntil([&] { return stranger.rounds() >= 1 || stranger.failed(); },
                                    30000));
        ASSERT_FALSE(stranger.failed()) << "cannot enter the receiver's namespace";

        // A GET at each of the stranger's next rounds, for ten rounds.
        std::vector<qint64> times;
        int maxDescriptors = 0;
        for (int round = stranger.rounds(); round < 11; round = stranger.rounds()) {
            const qint64 ms = get();
            ASSERT_GE(ms, 0) << "no answer to the receiver's GET at all";
            EXPECT_EQ(fetched.toStdString(), whole.toStdString()) << "round " << round;
            times.push_back(ms);
            maxDescriptors = std::max(maxDescriptors, openDescriptors(pid));
            const int next = round + 1;
            ASSERT_TRUE(test::pumpUntil([&] { return stranger.rounds() >= next; }, 30000));
        }
        const qint64 slowest = *std::max_element(times.begin(), times.end());
        std::printf("share GET during the stranger (%d rounds, %ld connections opened, %ld closed "
                    "by the sender): slowest %lld ms, all:",
                    stranger.rounds(), stranger.opened(), stranger.closedByPeer(),
                    static_cast<long long>(slowest));
        for (const qint64 t : times) std::printf(" %lld", static_cast<long long>(t));
        std::printf("\nsender's open descriptors: %d before, at most %d during (limit %d)\n",
                    descriptorsBefore, maxDescriptors, int(kAppDescriptorLimit));
        std::fflush(stdout);
        ASSERT_EQ(stranger.socketFailures(), 0) << "the stranger could not open its sockets";
        ASSERT_GT(maxDescriptors, 0) << "the sender's descriptors could not be counted";
        // The stranger's connections are closed as they come, not held.
        EXPECT_GE(stranger.closedByPeer(), kStrangerConnections);
        EXPECT_LT(maxDescriptors, descriptorsBefore + 40);
        // The heartbeats went on through the whole of it (one a second).
        EXPECT_GE(heartbeats() - heartbeatsBefore, 8);
    }
    // The session was not ended: no goodbye on master control, and a GET still works.
    for (const QByteArray& l : fakeOut.lines())
        EXPECT_FALSE(l.startsWith("mc ") && l.contains("disconnect")) << l.toStdString();
    get();
    EXPECT_EQ(fetched.toStdString(), whole.toStdString());
    EXPECT_EQ(app_.state(), QProcess::Running);
}

}  // namespace
}  // namespace kelvra
