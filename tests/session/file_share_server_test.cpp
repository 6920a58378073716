// The file-share server: only the connected receiver, only offered paths, byte ranges, streaming,
// bounds on connections and time, and nothing once the connection has ended.
#include "FileTransfer/FileShareServer.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <chrono>

#include "FileTransfer/ShareOffer.h"
#include "Platform/Log.h"
#include "support/DescriptorFill.h"
#include "support/HttpGet.h"
#include "support/TestUtil.h"

using namespace kelvra;
using test::httpRequest;

namespace {

// A TCP connection from `source` to 127.0.0.1:`port` (connected, or -1).
int connectFrom(const char* source, quint16 port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in src{};
    src.sin_family = AF_INET;
    ::inet_pton(AF_INET, source, &src.sin_addr);
    sockaddr_in dst{};
    dst.sin_family = AF_INET;
    dst.sin_port = htons(port);
    ::inet_pton(AF_INET, "127.0.0.1", &dst.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Whether the server closes `fd` within `limitMs` (reading and dropping what it sends). Calls
// `between` each time nothing came for 50 ms.
bool closedByServer(int fd, int limitMs, const std::function<void()>& between = {}) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
    while (std::chrono::steady_clock::now() < end) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 50) > 0) {
            char buf[4096];
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) return true;
        } else if (between) {
            between();
        }
    }
    return false;
}

class FileShareServerTest : public testing::Test {
protected:
    void SetUp() override {
        content_.resize(3 * 1024 * 1024 + 17);
        for (qsizetype i = 0; i < content_.size(); ++i) content_[i] = char((i * 131) ^ (i >> 9));
        file_ = dir_.filePath(QStringLiteral("Quarterly report.pdf"));
        QFile f(file_);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(content_);
        f.close();
        offer_ = shareoffer::offerPathForFile(file_, QStringLiteral("nobody"));
    }

    void startServer(FileShareServer::Config config = {}) {
        config.bindAddress = QStringLiteral("127.0.0.1");
        config.port = 0;
        config.publish = false;
        server_ = std::make_unique<FileShareServer>(config);
        server_->setPeer(QStringLiteral("127.0.0.1"));
        QString error;
        ASSERT_TRUE(server_->start(&error)) << error.toStdString();
        server_->offer(offer_.decoded, file_, QStringLiteral("application/pdf"));
    }

    QTemporaryDir dir_;
    QByteArray content_;
    QString file_;
    shareoffer::OfferPath offer_;
    std::unique_ptr<FileShareServer> server_;
};

}  // namespace

TEST_F(FileShareServerTest, TheReceiverGetsTheOfferedFileAndRanges) {
    ASSERT_NO_FATAL_FAILURE(startServer());
    const QByteArray wire = offer_.wire.toUtf8();
    ASSERT_TRUE(wire.contains("%20"));
    const test::HttpAnswer whole = httpRequest(server_->port(), "GET", wire);
    EXPECT_EQ(whole.status, 200);
    EXPECT_TRUE(whole.headers.contains("application/pdf"));
    EXPECT_EQ(whole.body, content_);

    const QByteArray size = QByteArray::number(content_.size());
    struct Case {
        QByteArray range;
        int status;
        qsizetype from, length;
    } cases[] = {
        {"bytes=1000-", 206, 1000, content_.size() - 1000},
        {"bytes=0-99", 206, 0, 100},
        {"bytes=" + QByteArray::number(content_.size() - 1) + "-", 206, content_.size() - 1, 1},
        // At or past the end: nothing to send, and the size in the answer.
        {"bytes=" + size + "-", 416, 0, 0},
        {"bytes=99999999999999999999-", 416, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.range.toStdString());
        const test::HttpAnswer a =
            httpRequest(server_->port(), "GET", wire, "Range: " + c.range + "\r\n");
        EXPECT_EQ(a.status, c.status);
        EXPECT_EQ(a.body, content_.mid(c.from, c.length));
        if (c.status == 416) {
            EXPECT_TRUE(a.headers.contains("Content-Range: bytes */" + size));
        }
    }
    const test::HttpAnswer head = httpRequest(server_->port(), "HEAD", wire);
    EXPECT_EQ(head.status, 200);
    EXPECT_TRUE(head.body.isEmpty());
}

TEST_F(FileShareServerTest, OtherPathsAndMethodsAreRefused) {
    ASSERT_NO_FATAL_FAILURE(startServer());
    const QByteArray wire = offer_.wire.toUtf8();
    struct Case {
        QByteArray method, path;
        int status;
    } cases[] = {
        {"GET", "/File%20System/etc/passwd", 404},
        {"GET", "/File%20System" + QFile::encodeName(dir_.path()) + "/../Quarterly%20report.pdf",
         404},
        {"GET", "/File%20System/" + QFile::encodeName(dir_.path()), 404},
        {"GET", "/", 404},
        {"POST", wire, 403},
        {"PUT", wire, 403},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.method.toStdString() + " " + c.path.toStdString());
        const test::HttpAnswer a = httpRequest(server_->port(), c.method, c.path);
        EXPECT_EQ(a.status, c.status);
        EXPECT_FALSE(a.body.contains(content_.left(64)));
    }
}

// Another host is closed as it is accepted, without an answer, while the receiver's connection
// made just before it stays open however long its request takes.
TEST_F(FileShareServerTest, AStrangerIsClosedBeforeAByteIsRead) {
    FileShareServer::Config config;
    config.headTimeoutMs = 120000;
    ASSERT_NO_FATAL_FAILURE(startServer(config));
    const int receiver = connectFrom("127.0.0.1", server_->port());
    ASSERT_GE(receiver, 0);
    const int stranger = connectFrom("127.0.0.2", server_->port());
    ASSERT_GE(stranger, 0);
    EXPECT_TRUE(closedByServer(stranger, 20000));
    ::close(stranger);
    pollfd p{receiver, POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 0), 0) << "the receiver's connection was closed with the stranger's";
    const QByteArray request = "GET " + offer_.wire.toUtf8() + " HTTP/1.1\r\n\r\n";
    ASSERT_EQ(::send(receiver, request.constData(), request.size(), MSG_NOSIGNAL), request.size());
    char buf[16] = {};
    ASSERT_EQ(::recv(receiver, buf, 12, MSG_WAITALL), 12);
    EXPECT_EQ(QByteArray(buf, 12), "HTTP/1.1 200");
    ::close(receiver);
    EXPECT_EQ(httpRequest(server_->port(), "GET", offer_.wire.toUtf8(), {}, "127.0.0.2").status, 0);

    // A new peer: the old one is closed from then on.
    server_->setPeer(QStringLiteral("127.0.0.2"));
    EXPECT_EQ(httpRequest(server_->port(), "GET", offer_.wire.toUtf8(), {}, "127.0.0.1").status, 0);
    EXPECT_EQ(httpRequest(server_->port(), "GET", offer_.wire.toUtf8(), {}, "127.0.0.2").status,
              200);
}

// The receiver leaves while the 3 MiB file is on its way, again and again: its answers end, the
// process lives on (the signal a write to a closed connection raises is not left to end it) and
// the next request is served.
TEST_F(FileShareServerTest, AReceiverThatLeavesMidFileEndsOnlyItsAnswer) {
    ASSERT_NO_FATAL_FAILURE(startServer());
    const QByteArray request = "GET " + offer_.wire.toUtf8() + " HTTP/1.1\r\n\r\n";
    for (int round = 0; round < 20; ++round) {
        const int receiver = connectFrom("127.0.0.1", server_->port());
        ASSERT_GE(receiver, 0);
        ASSERT_EQ(::send(receiver, request.constData(), request.size(), MSG_NOSIGNAL),
                  request.size());
        char buf[12] = {};
        ASSERT_EQ(::recv(receiver, buf, sizeof buf, MSG_WAITALL), ssize_t(sizeof buf)) << round;
        ::close(receiver);
    }
    EXPECT_EQ(httpRequest(server_->port(), "GET", offer_.wire.toUtf8()).status, 200);
}

TEST_F(FileShareServerTest, TheReceiversConnectionsAndTheirTimeAreBounded) {
    FileShareServer::Config config;
    config.maxConnections = 2;
    config.headTimeoutMs = 400;
    ASSERT_NO_FATAL_FAILURE(startServer(config));
    // A head trickled a byte at a time is cut off at its time limit, trickling or not.
    const int trickle = connectFrom("127.0.0.1", server_->port());
    ASSERT_GE(trickle, 0);
    const QByteArray head = "GET " + offer_.wire.toUtf8() + " HTTP/1.1\r\nX-Pad: ";
    qsizetype sent = 0;
    EXPECT_TRUE(closedByServer(trickle, 20000, [&] {
        const char c = sent < head.size() ? head[sent] : 'a';
        if (::send(trickle, &c, 1, MSG_NOSIGNAL) == 1) ++sent;
    }));
    ::close(trickle);

    // Two connections at a time (accepted in their order); a third is closed at once.
    config.headTimeoutMs = 120000;
    ASSERT_NO_FATAL_FAILURE(startServer(config));
    const int first = connectFrom("127.0.0.1", server_->port());
    const int second = connectFrom("127.0.0.1", server_->port());
    const int third = connectFrom("127.0.0.1", server_->port());
    EXPECT_TRUE(closedByServer(third, 20000));
    ::close(third);
    // Once one has closed there is room again.
    ::close(first);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    int status = 0;
    while (status != 200 && std::chrono::steady_clock::now() < end)
        status = httpRequest(server_->port(), "GET", offer_.wire.toUtf8()).status;
    EXPECT_EQ(status, 200);
    ::close(second);
}

// With no descriptor left, waiting connections are taken and closed (not left to spin the
// server), the shortage is logged once, and serving goes on once descriptors are free again.
TEST_F(FileShareServerTest, RunningOutOfDescriptorsIsLoggedOnceAndPasses) {
    QTemporaryDir logs;
    ASSERT_TRUE(log::addRollingFileSink(logs.path().toStdString()));
    ASSERT_NO_FATAL_FAILURE(startServer());
    std::vector<int> clients;
    for (int i = 0; i < 20; ++i) clients.push_back(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    {
        test::DescriptorFill fill;
        ASSERT_TRUE(fill.full());
        sockaddr_in dst{};
        dst.sin_family = AF_INET;
        dst.sin_port = htons(server_->port());
        ::inet_pton(AF_INET, "127.0.0.1", &dst.sin_addr);
        for (const int fd : clients) {
            ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst), 0);
            EXPECT_TRUE(closedByServer(fd, 20000));
        }
    }
    for (const int fd : clients) ::close(fd);
    EXPECT_EQ(httpRequest(server_->port(), "GET", offer_.wire.toUtf8()).body, content_);
    log::flush();
    const QByteArray logged = test::readFileBytes(QString::fromStdString(log::currentLogFile()));
    log::removeAllSinks();
    EXPECT_EQ(logged.count("out of file descriptors at share server accept"), 1) << logged.data();
    EXPECT_TRUE(logged.contains("process's limit")) << logged.data();
}

TEST_F(FileShareServerTest, NothingAnswersAfterTheConnectionEnds) {
    ASSERT_NO_FATAL_FAILURE(startServer());
    const quint16 port = server_->port();
    ASSERT_EQ(httpRequest(port, "GET", offer_.wire.toUtf8()).status, 200);
    server_->stop();
    EXPECT_FALSE(server_->isRunning());
    EXPECT_EQ(httpRequest(port, "GET", offer_.wire.toUtf8()).status, 0);
    server_.reset();  // stopping twice is harmless
}

// Without a configured address it listens on the one that reaches the receiver, and only there.
TEST(FileShareServer, ListensOnTheAddressThatReachesTheReceiver) {
    FileShareServer::Config config;
    config.bindAddress.clear();
    config.port = 0;
    config.publish = false;
    FileShareServer server(config);
    QString error;
    EXPECT_FALSE(server.start(&error));  // no receiver yet: no address to choose
    EXPECT_FALSE(error.isEmpty());
    server.setPeer(QStringLiteral("127.0.0.1"));
    ASSERT_TRUE(server.start(&error)) << error.toStdString();
    EXPECT_EQ(server.address(), "127.0.0.1");
    EXPECT_EQ(httpRequest(server.port(), "GET", "/a", {}, "127.0.0.1", "127.0.0.1").status, 404);
    EXPECT_EQ(httpRequest(server.port(), "GET", "/a", {}, "127.0.0.1", "127.0.0.3").status, 0);
}

TEST(FileShareServer, ATakenPortIsAFailureWithAReason) {
    const int taken = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    ASSERT_EQ(::bind(taken, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ::listen(taken, 1);
    socklen_t len = sizeof a;
    ::getsockname(taken, reinterpret_cast<sockaddr*>(&a), &len);
    FileShareServer::Config config;
    config.bindAddress = QStringLiteral("127.0.0.1");
    config.port = ntohs(a.sin_port);
    config.publish = false;
    FileShareServer second(config);
    QString error;
    EXPECT_FALSE(second.start(&error));
    EXPECT_FALSE(error.isEmpty());
    second.stop();  // a server that never ran stops quietly
    ::close(taken);
}
