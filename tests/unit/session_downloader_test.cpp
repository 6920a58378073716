// The download of a file the receiver offers, against a local HTTP server: fresh, interrupted and
// resumed, an unrelated file at the destination, a server that ignores ranges, HTTP errors and a
// full disk.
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

#include <atomic>
#include <mutex>
#include <thread>

#include "Global/StringDigest.h"
#include "support/TestUtil.h"
#include "support/TinyHttpServer.h"

using namespace kelvra;
using kelvra::test::pumpUntil;
using kelvra::test::TinyHttpServer;

namespace {

// Collects what the callbacks of one download report. The fields keep their initial values when a
// callback doesn't run, so done tells whether the final callback came at all.
struct Outcome {
    bool done = false;
    KRSessionDownloader::Error error;
    uint64_t begin = 0, progressSum = 0, lastDownloaded = 0;
    int progressCalls = 0;
};

// Runs one download to its end and returns what was reported. The callbacks write into the local o
// by reference, so the function waits up to 30 seconds for the final callback before it returns.
// That callback reports success too, with Error::None as the code.
Outcome download(const QString& url, const QString& dest) {
    Outcome o;
    auto d = KRSessionDownloader::downloadWithURLString(
        url, dest, [&](uint64_t total) { o.begin = total; },
        [&](int32_t chunk, uint64_t, uint64_t downloaded) {
            // Adds up only the bytes that arrive during this run. After a resume the sum is
            // therefore smaller than the total given to the begin callback.
            o.progressSum += uint64_t(chunk);
            o.lastDownloaded = downloaded;
            ++o.progressCalls;
        },
        [&](const KRSessionDownloader::Error& e) {
            o.error = e;
            o.done = true;
        });
    d->start();
    EXPECT_TRUE(pumpUntil([&] { return o.done; }, 30000));
    return o;
}

// A file that can't be opened reads as empty, so comparing the result with the non-empty body also
// catches a missing file.
QByteArray readAll(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

class SessionDownloaderTest : public testing::Test {
protected:
    SessionDownloaderTest() : server_(makeBody()) {}
    // Static because the constructor calls it for server_, which is declared before body_ and so
    // is initialised first. Passing body_ there would read a member not yet constructed.
    static QByteArray makeBody() {
        QByteArray b(2 * 1024 * 1024 + 333, '\0');
        // The product i * 7 repeats every 256 bytes, and i >> 11 shifts the pattern by one for
        // each 2048-byte block. Byte 0 is 0, byte 256 is 0 again (1792 mod 256), but byte 2048 is
        // 1 (14337 mod 256). A block written at the wrong offset thus usually shows in a
        // comparison.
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

TEST_F(SessionDownloaderTest, FreshDownloadWritesTheFileAndItsLengthRecord) {
    const Outcome o = download(server_.url(), dest());
    EXPECT_EQ(o.error.code, KRSessionDownloader::Error::None) << o.error.message.toStdString();
    EXPECT_EQ(readAll(dest()), body_);
    EXPECT_EQ(o.begin, uint64_t(body_.size()));
    EXPECT_EQ(o.progressSum, uint64_t(body_.size()));
    EXPECT_EQ(o.lastDownloaded, uint64_t(body_.size()));
    // A fresh download takes a single request. The assertion must be fatal, because the next line
    // indexes the list.
    ASSERT_EQ(server_.ranges().size(), 1u);
    EXPECT_EQ(server_.ranges()[0], QByteArray("0"));
    // The record: named by the MD5 of the address, in the cache folder itself, holding the length.
    const QString record = KRSessionDownloader::lengthRecordPath(server_.url());
    EXPECT_EQ(QFileInfo(record).fileName(), md5String(server_.url()));
    EXPECT_EQ(QFileInfo(record).absolutePath(),
              QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation));
    EXPECT_TRUE(record.startsWith(home_.path()));
    EXPECT_EQ(KRSessionDownloader::readLengthRecord(server_.url()), uint64_t(body_.size()));
    // No partial file is left behind.
    EXPECT_FALSE(QFileInfo::exists(KRSessionDownloader::partialPath(server_.url(), dest())));
}

TEST_F(SessionDownloaderTest, AnInterruptedDownloadResumesFromWhereItStopped) {
    // The last value cuts the body off after 700000 bytes, which is the size the partial file must
    // then have.
    server_.setBehaviour({0, true, 700000});
    const Outcome first = download(server_.url(), dest());
    EXPECT_EQ(first.error.code, KRSessionDownloader::Error::Network);
    EXPECT_FALSE(QFileInfo::exists(dest()));  // the destination only ever gets a whole file
    const QString partial = KRSessionDownloader::partialPath(server_.url(), dest());
    EXPECT_EQ(QFileInfo(partial).size(), 700000);

    server_.setBehaviour({});
    // The address and destination must be the same as before, since the partial file's path is
    // derived from both.
    const Outcome second = download(server_.url(), dest());
    EXPECT_EQ(second.error.code, KRSessionDownloader::Error::None);
    EXPECT_EQ(server_.ranges().back(), QByteArray("700000"));
    EXPECT_EQ(second.begin, uint64_t(body_.size()));  // the recorded whole length
    // Only the missing part is transferred: 2097485 - 700000 = 1397485 bytes.
    EXPECT_EQ(second.progressSum, uint64_t(body_.size() - 700000));
    EXPECT_EQ(readAll(dest()), body_);
}

TEST_F(SessionDownloaderTest, AServerThatIgnoresTheRangeStartsThePartialFileAgain) {
    server_.setBehaviour({0, true, 500000});
    // The outcome doesn't matter here; this run only leaves a partial file of 500000 bytes behind.
    download(server_.url(), dest());
    server_.setBehaviour({0, false, -1});
    const Outcome o = download(server_.url(), dest());
    EXPECT_EQ(o.error.code, KRSessionDownloader::Error::None);
    EXPECT_EQ(server_.ranges().back(), QByteArray("500000"));
    // The request asked for offset 500000 but the reply holds the whole body. Appending it would
    // give 2597485 bytes, so equality shows that the partial file was begun anew.
    EXPECT_EQ(readAll(dest()), body_);
}

// The shorter file would tempt a resume at offset 1000, and the longer one would leave 5000 stray
// bytes at the end if it were overwritten without being cut. The requested offset of 0 shows that
// the destination's size isn't taken for progress.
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
    // Http is expected where the server answers with an error status, Network where no HTTP
    // exchange takes place. The last two addresses use schemes other than HTTP and must fail even
    // if the file they name exists.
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
        // The file is written once, before the loop, so each pass also checks that the earlier
        // failures left it intact.
        EXPECT_EQ(readAll(dest()), QByteArray("keep me"));
    }
}

TEST_F(SessionDownloaderTest, ADiskThatFillsUpFailsTheDownloadAndRemovesThePartialFile) {
    const QString small = dir_.filePath(QStringLiteral("small"));
    QDir().mkpath(small);
    // The 256 KiB file system is far too small for the body of about 2 MiB, so writing must fail
    // partway.
    if (::mount("tmpfs", QFile::encodeName(small).constData(), "tmpfs", 0, "size=256k") != 0)
        GTEST_SKIP() << "cannot mount a small tmpfs here (needs root)";
    const QString destination = small + QStringLiteral("/saved.bin");
    const Outcome o = download(server_.url(), destination);
    // These checks are non-fatal so that the unmount below still runs when one fails; otherwise
    // the mount would stay inside the temporary folder.
    EXPECT_EQ(o.error.code, KRSessionDownloader::Error::Write);
    EXPECT_FALSE(QFileInfo::exists(destination));
    EXPECT_FALSE(QFileInfo::exists(KRSessionDownloader::partialPath(server_.url(), destination)));
    ::umount2(QFile::encodeName(small).constData(), MNT_DETACH);
}

TEST(SessionDownloader, PartialFileNameFitsOneFileName) {
    const QString longName = QString(300, QLatin1Char('n')) + QStringLiteral(".pdf");
    const QString p = KRSessionDownloader::partialPath(QStringLiteral("http://h/x"),
                                                       QStringLiteral("/tmp/") + longName);
    // The name given is 304 characters long, so it has to be shortened. The size is taken in UTF-8
    // because the usual Linux limit of 255 counts bytes, not characters.
    EXPECT_LE(QFileInfo(p).fileName().toUtf8().size(), 255);
    EXPECT_TRUE(QFileInfo(p).fileName().startsWith(QLatin1Char('.')));
}
