// The download of a file the receiver offers, against a local HTTP server: fresh, interrupted and
// resumed, each download of an address with its own length, a server that stalls, an unrelated
// file at the destination, a server that ignores ranges, HTTP errors and a full disk; a download
// leaves no partial file or length record behind.
#include "FileTransfer/KRSessionDownloader.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <optional>

#include "Global/StringDigest.h"
#include "support/TestUtil.h"
#include "support/TinyHttpServer.h"

using namespace kelvra;
using kelvra::test::pumpUntil;
using kelvra::test::TinyHttpServer;

namespace {

struct Outcome {
    bool done = false;
    KRSessionDownloader::Error error;
    uint64_t begin = 0, progressSum = 0, lastDownloaded = 0;
    int progressCalls = 0;
    std::optional<uint64_t> recordAtBegin;  // the length record when the answer arrived
};

// A downloader whose outcome lands in `o`.
std::unique_ptr<KRSessionDownloader> downloader(const QString& url, const QString& dest,
                                                Outcome& o) {
    return KRSessionDownloader::downloadWithURLString(
        url, dest,
        [&o, url](uint64_t total) {
            o.begin = total;
            o.recordAtBegin = KRSessionDownloader::readLengthRecord(url);
        },
        [&o](int32_t chunk, uint64_t, uint64_t downloaded) {
            o.progressSum += uint64_t(chunk);
            o.lastDownloaded = downloaded;
            ++o.progressCalls;
        },
        [&o](const KRSessionDownloader::Error& e) {
            o.error = e;
            o.done = true;
        });
}

// Runs `d` to its end.
void runToEnd(KRSessionDownloader& d, Outcome& o) {
    o.done = false;
    d.start();
    EXPECT_TRUE(pumpUntil([&] { return o.done; }, 30000));
}

// One whole download, its downloader dropped at the end as its user does.
Outcome download(const QString& url, const QString& dest) {
    Outcome o;
    auto d = downloader(url, dest, o);
    runToEnd(*d, o);
    return o;
}

QByteArray readAll(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// The hidden partial files in `dir`.
QStringList partialFiles(const QString& dir) {
    return QDir(dir).entryList({QStringLiteral(".*.part")}, QDir::Files | QDir::Hidden);
}

class SessionDownloaderTest : public testing::Test {
protected:
    SessionDownloaderTest() : server_(makeBody()) {}
    static QByteArray makeBody() {
        QByteArray b(2 * 1024 * 1024 + 333, '\0');
        for (qsizetype i = 0; i < b.size(); ++i) b[i] = char(i * 7 + (i >> 11));
        return b;
    }
    QString dest() const { return dir_.filePath(QStringLiteral("saved.bin")); }

    kelvra::test::ScopedHome home_;
    QTemporaryDir dir_;
    TinyHttpServer server_;
    const QByteArray body_ = makeBody();
};

}  // namespace

TEST_F(SessionDownloaderTest, FreshDownloadWritesTheFileAndItsRecordGoesAtTheEnd) {
    const Outcome o = download(server_.url(), dest());
    EXPECT_EQ(o.error.code, KRSessionDownloader::Error::None) << o.error.message.toStdString();
    EXPECT_EQ(readAll(dest()), body_);
    EXPECT_EQ(o.begin, uint64_t(body_.size()));
    EXPECT_EQ(o.progressSum, uint64_t(body_.size()));
    EXPECT_EQ(o.lastDownloaded, uint64_t(body_.size()));
    ASSERT_EQ(server_.ranges().size(), 1u);
    EXPECT_EQ(server_.ranges()[0], QByteArray("0"));
    // The record, while the download ran: named by the MD5 of the address, in the cache folder
    // itself, holding the length. It goes with the download, and so does the partial file.
    const QString record = KRSessionDownloader::lengthRecordPath(server_.url());
    EXPECT_EQ(QFileInfo(record).fileName(), md5String(server_.url()));
    EXPECT_EQ(QFileInfo(record).absolutePath(),
              QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation));
    EXPECT_TRUE(record.startsWith(home_.path()));
    EXPECT_EQ(o.recordAtBegin, uint64_t(body_.size()));
    EXPECT_FALSE(QFileInfo::exists(record));
    EXPECT_EQ(partialFiles(dir_.path()), QStringList());
}

TEST_F(SessionDownloaderTest, EachDownloadOfAnAddressHasItsOwnLength) {
    // 5,000 bytes, then 3,000 at the same address; then one that announces 10^15 bytes and sends
    // few, which fails alone: the next download of the address is whole again.
    struct Case {
        const char* what;
        qsizetype size;
        qint64 announce;
        KRSessionDownloader::Error::Code code;
    } cases[] = {
        {"5000 bytes", 5000, -1, KRSessionDownloader::Error::None},
        {"3000 bytes", 3000, -1, KRSessionDownloader::Error::None},
        {"announces 10^15", 4000, 1000000000000000, KRSessionDownloader::Error::Network},
        {"2000 bytes", 2000, -1, KRSessionDownloader::Error::None},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const QByteArray body = body_.left(c.size);
        server_.setBody(body);
        server_.setBehaviour({0, false, -1, false, c.announce});
        const Outcome o = download(server_.url(), dest());
        EXPECT_EQ(o.error.code, c.code) << o.error.message.toStdString();
        EXPECT_EQ(o.begin, uint64_t(c.announce >= 0 ? c.announce : c.size));
        if (c.code == KRSessionDownloader::Error::None) {
            EXPECT_EQ(readAll(dest()), body);
        }
        EXPECT_FALSE(QFileInfo::exists(KRSessionDownloader::lengthRecordPath(server_.url())));
        EXPECT_EQ(partialFiles(dir_.path()), QStringList());
    }
}

TEST_F(SessionDownloaderTest, AnInterruptedDownloadStartedAgainResumesWhereItStopped) {
    server_.setBehaviour({0, true, 700000});
    Outcome o;
    {
        auto d = downloader(server_.url(), dest(), o);
        runToEnd(*d, o);
        EXPECT_EQ(o.error.code, KRSessionDownloader::Error::Network);
        EXPECT_FALSE(QFileInfo::exists(dest()));  // the destination only ever gets a whole file
        EXPECT_EQ(QFileInfo(d->partialPath()).size(), 700000);

        server_.setBehaviour({});
        o.progressSum = 0;
        runToEnd(*d, o);
        EXPECT_EQ(o.error.code, KRSessionDownloader::Error::None);
        EXPECT_EQ(server_.ranges().back(), QByteArray("700000"));
        EXPECT_EQ(o.begin, uint64_t(body_.size()));  // the whole length from Content-Range
        EXPECT_EQ(o.progressSum, uint64_t(body_.size() - 700000));
        EXPECT_EQ(readAll(dest()), body_);
    }
    // A download that failed and is then dropped leaves nothing behind.
    server_.setBehaviour({0, true, 300000});
    const Outcome failed = download(server_.url(), dir_.filePath(QStringLiteral("other.bin")));
    EXPECT_EQ(failed.error.code, KRSessionDownloader::Error::Network);
    EXPECT_EQ(partialFiles(dir_.path()), QStringList());
    EXPECT_FALSE(QFileInfo::exists(KRSessionDownloader::lengthRecordPath(server_.url())));
}

TEST_F(SessionDownloaderTest, AServerThatIgnoresTheRangeStartsThePartialFileAgain) {
    server_.setBehaviour({0, true, 500000});
    Outcome o;
    auto d = downloader(server_.url(), dest(), o);
    runToEnd(*d, o);
    server_.setBehaviour({0, false, -1});
    runToEnd(*d, o);
    EXPECT_EQ(o.error.code, KRSessionDownloader::Error::None);
    EXPECT_EQ(server_.ranges().back(), QByteArray("500000"));
    EXPECT_EQ(readAll(dest()), body_);
}

TEST_F(SessionDownloaderTest, ADownloadThatReceivesNothingForTheStallTimeFails) {
    server_.setBehaviour({0, true, 1000, true});
    Outcome o;
    auto d = downloader(server_.url(), dest(), o);
    d->setStallTimeoutMs(300);
    runToEnd(*d, o);
    EXPECT_EQ(o.error.code, KRSessionDownloader::Error::Stalled) << o.error.message.toStdString();
    EXPECT_EQ(o.lastDownloaded, 1000u);
    EXPECT_FALSE(d->isRunning());
    EXPECT_FALSE(QFileInfo::exists(dest()));
    d.reset();
    EXPECT_EQ(partialFiles(dir_.path()), QStringList());
}

TEST_F(SessionDownloaderTest, AnUnrelatedFileAtTheDestinationIsReplacedNotExtended) {
    struct Case {
        const char* what;
        QByteArray existing;
    } cases[] = {
        {"shorter", QByteArray(1000, 'x')},
        {"longer", QByteArray(body_.size() + 5000, 'y')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QFile f(dest());
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(c.existing);
        f.close();
        const Outcome o = download(server_.url(), dest());
        EXPECT_EQ(o.error.code, KRSessionDownloader::Error::None);
        EXPECT_EQ(server_.ranges().back(), QByteArray("0"));
        EXPECT_EQ(readAll(dest()), body_);
    }
}

TEST_F(SessionDownloaderTest, FailuresAreReportedAndLeaveTheDestinationAlone) {
    QFile f(dest());
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("keep me");
    f.close();
    struct Case {
        const char* what;
        QString url;
        TinyHttpServer::Behaviour behaviour;
        KRSessionDownloader::Error::Code code;
    } cases[] = {
        {"not found", server_.url(), {404, true, -1}, KRSessionDownloader::Error::Http},
        {"server error", server_.url(), {500, true, -1}, KRSessionDownloader::Error::Http},
        {"nothing listens",
         QStringLiteral("http://127.0.0.1:1/x"),
         {},
         KRSessionDownloader::Error::Network},
        {"a local file",
         QStringLiteral("file:///etc/hostname"),
         {},
         KRSessionDownloader::Error::Network},
        {"a resource",
         QStringLiteral("qrc:/strings/en.json"),
         {},
         KRSessionDownloader::Error::Network},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        server_.setBehaviour(c.behaviour);
        const Outcome o = download(c.url, dest());
        EXPECT_EQ(o.error.code, c.code);
        EXPECT_EQ(readAll(dest()), QByteArray("keep me"));
    }
}

TEST_F(SessionDownloaderTest, ADiskThatFillsUpFailsTheDownloadAndRemovesThePartialFile) {
    const QString small = dir_.filePath(QStringLiteral("small"));
    QDir().mkpath(small);
    if (::mount("tmpfs", QFile::encodeName(small).constData(), "tmpfs", 0, "size=256k") != 0)
        GTEST_SKIP() << "cannot mount a small tmpfs here (needs root)";
    const QString destination = small + QStringLiteral("/saved.bin");
    const Outcome o = download(server_.url(), destination);
    EXPECT_EQ(o.error.code, KRSessionDownloader::Error::Write);
    EXPECT_FALSE(QFileInfo::exists(destination));
    EXPECT_EQ(partialFiles(small), QStringList());
    ::umount2(QFile::encodeName(small).constData(), MNT_DETACH);
}

TEST_F(SessionDownloaderTest, ADestinationWithTheLongestNameIsSaved) {
    const QString name = QString(251, QLatin1Char('n')) + QStringLiteral(".pdf");
    const QString destination = dir_.filePath(name);
    const Outcome o = download(server_.url(), destination);
    EXPECT_EQ(o.error.code, KRSessionDownloader::Error::None) << o.error.message.toStdString();
    EXPECT_EQ(readAll(destination), body_);
}
