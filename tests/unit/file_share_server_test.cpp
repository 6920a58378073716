// The file-share server: only the connected receiver, only offered paths, byte ranges, streaming,
// and nothing once the connection has ended.
#include "FileTransfer/FileShareServer.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QFile>
#include <QTemporaryDir>

#include "FileTransfer/ShareOffer.h"
#include "support/HttpGet.h"

using namespace kelvra;
using test::httpRequest;

namespace {

class FileShareServerTest : public testing::Test {
protected:
    void SetUp() override {
        content_.resize(3 * 1024 * 1024 + 17);
        // The low byte of i * 131 repeats every 256 bytes; mixing in i >> 9 makes neighbouring
        // 512-byte blocks differ, so a range served from a slightly wrong offset does not match.
        // The odd 17 bytes leave a partial block at the end.
        for (qsizetype i = 0; i < content_.size(); ++i) content_[i] = char((i * 131) ^ (i >> 9));
        file_ = dir_.filePath(QStringLiteral("Quarterly report.pdf"));
        QFile f(file_);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(content_);
        f.close();
        FileShareServer::Config config;
        config.bindAddress = QStringLiteral("127.0.0.1");
        // Port 0 lets the system pick a free port, so tests can run side by side; requests read
        // the real one from port().
        config.port = 0;
        config.publish = false;
        server_ = std::make_unique<FileShareServer>(config);
        QString error;
        ASSERT_TRUE(server_->start(&error)) << error.toStdString();
        server_->setPeer(QStringLiteral("127.0.0.1"));
        offer_ = shareoffer::offerPathForFile(file_, QStringLiteral("nobody"));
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
    const QByteArray wire = offer_.wire.toUtf8();
    // The space in the file name must arrive encoded, otherwise this test would not exercise the
    // decoding of request paths.
    ASSERT_TRUE(wire.contains("%20"));
    const test::HttpAnswer whole = httpRequest(server_->port(), "GET", wire);
    EXPECT_EQ(whole.status, 200);
    EXPECT_TRUE(whole.headers.contains("application/pdf"));
    EXPECT_EQ(whole.body, content_);

    // Range ends are inclusive, so 0-99 is 100 bytes. The file has 3145745 bytes, so the last case
    // starts at 3145744 and expects exactly one, the smallest open-ended range.
    struct Case {
        QByteArray range;
        int status;
        qsizetype from, length;
    } cases[] = {
        {"bytes=1000-", 206, 1000, content_.size() - 1000},
        {"bytes=0-99", 206, 0, 100},
        {"bytes=" + QByteArray::number(content_.size() - 1) + "-", 206, content_.size() - 1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.range.toStdString());
        const test::HttpAnswer a =
            httpRequest(server_->port(), "GET", wire, "Range: " + c.range + "\r\n");
        EXPECT_EQ(a.status, c.status);
        if (c.status == 206) {
            EXPECT_EQ(a.body, content_.mid(c.from, c.length));
        }
    }
    EXPECT_EQ(httpRequest(server_->port(), "HEAD", wire).status, 200);
}

TEST_F(FileShareServerTest, EverythingElseIsRefused) {
    const QByteArray wire = offer_.wire.toUtf8();
    struct Case {
        QByteArray method, path;
        const char* source;
        int status;
    } cases[] = {
        {"GET", wire, "127.0.0.2", 403},  // another host
        {"GET", "/File%20System/etc/passwd", "127.0.0.1", 404},
        {"GET", "/File%20System" + QFile::encodeName(dir_.path()) + "/../Quarterly%20report.pdf",
         "127.0.0.1", 404},
        {"GET", "/File%20System/" + QFile::encodeName(dir_.path()), "127.0.0.1", 404},
        {"GET", "/", "127.0.0.1", 404},
        {"POST", wire, "127.0.0.1", 403},
        {"PUT", wire, "127.0.0.1", 403},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.method.toStdString() + " " + c.path.toStdString() + " from " + c.source);
        const test::HttpAnswer a = httpRequest(server_->port(), c.method, c.path, {}, c.source);
        EXPECT_EQ(a.status, c.status);
        // A refusal must not leak the file either, so the body is searched for its first 64 bytes.
        EXPECT_FALSE(a.body.contains(content_.left(64)));
    }
    // A new peer: the old one is refused from then on.
    server_->setPeer(QStringLiteral("127.0.0.2"));
    EXPECT_EQ(httpRequest(server_->port(), "GET", wire, {}, "127.0.0.1").status, 403);
    // The offer outlives the change of peer: the same path now answers the new host without being
    // offered again.
    EXPECT_EQ(httpRequest(server_->port(), "GET", wire, {}, "127.0.0.2").status, 200);
}

TEST_F(FileShareServerTest, NothingAnswersAfterTheConnectionEnds) {
    // Kept in a local because the request after stop() still has to aim at the old port.
    const quint16 port = server_->port();
    ASSERT_EQ(httpRequest(port, "GET", offer_.wire.toUtf8()).status, 200);
    server_->stop();
    EXPECT_FALSE(server_->isRunning());
    // Status 0 stands for no HTTP answer at all, as opposed to a refusal such as 403.
    EXPECT_EQ(httpRequest(port, "GET", offer_.wire.toUtf8()).status, 0);
    server_.reset();  // stopping twice is harmless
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
    // The first socket was bound to port 0, so getsockname supplies the number the system chose,
    // in network byte order. That socket stays open until the end, which keeps the port occupied
    // while the second server tries to start.
    config.port = ntohs(a.sin_port);
    config.publish = false;
    FileShareServer second(config);
    QString error;
    EXPECT_FALSE(second.start(&error));
    EXPECT_FALSE(error.isEmpty());
    second.stop();  // a server that never ran stops quietly
    ::close(taken);
}
