// The download of a file the receiver offers, against a local HTTP server: fresh, interrupted and
// resumed, each download of an address with its own length, a server that stalls, an unrelated
// file at the destination, a server that ignores ranges, HTTP errors and a full disk; a download
// leaves no partial file or length record behind.
#include "FileTransfer/KRSessionDownloader.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <chrono>
#include <iostream>
#include <optional>
#include <thread>

#include "FileTransfer/DiskRoom.h"
#include "Global/StringDigest.h"
#include "Platform/FileSystemSpace.h"
#include "support/TestUtil.h"
#include "support/TinyHttpServer.h"

using namespace kelvra;
using kelvra::test::pumpUntil;
using kelvra::test::TinyHttpServer;

namespace {

// One Outcome can serve several runs of the same downloader. runToEnd() clears only `done`, so the
// sums and counts go on growing unless the test resets them, while `error`, `begin` and
// `lastDownloaded` take the latest value.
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
    // The callbacks hold `o` by reference, so it must outlive the downloader; the address is
    // copied into the first one.
    return KRSessionDownloader::downloadWithURLString(
        url, dest,
        [&o, url](uint64_t total) {
            o.begin = total;
            // Read at this moment because the record is gone once the download has finished.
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
    // Without this a second run would return at once on the `done` left by the first.
    o.done = false;
    d.start();
    EXPECT_TRUE(pumpUntil([&] { return o.done; }, 30000));
}

// One whole download, its downloader dropped at the end as its user does.
Outcome download(const QString& url, const QString& dest) {
    // Declared before the downloader and so destroyed after it. The downloader is dropped before
    // the caller gets control back, which is why callers can check straight away that the partial
    // file and the record are gone.
    Outcome o;
    auto d = downloader(url, dest, o);
    runToEnd(*d, o);
    return o;
}

QByteArray readAll(const QString& path) {
    QFile f(path);
    // A file that cannot be opened reads as empty, so comparing it with a non-empty body fails
    // rather than passes.
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// The hidden partial files in `dir`.
QStringList partialFiles(const QString& dir) {
    // QDir leaves out names that begin with a dot unless QDir::Hidden is given; without the flag
    // this list would be empty whatever lay in the folder.
    return QDir(dir).entryList({QStringLiteral(".*.part")}, QDir::Files | QDir::Hidden);
}

// A field of /proc/self/status in bytes ("VmRSS": resident now, "VmHWM": the peak).
uint64_t statusBytes(const char* field) {
    QFile f(QStringLiteral("/proc/self/status"));
    if (!f.open(QIODevice::ReadOnly)) return 0;
    // The colon makes the whole field name match, not just the beginning of a longer one.
    const QByteArray key = QByteArray(field) + ':';
    // A line such as "VmRSS:   2048 kB" is cut after the key, trimmed to "2048 kB" and split at
    // the space; 2048 times 1024 gives 2,097,152 bytes. A field that is not found gives 0.
    for (const QByteArray& line : f.readAll().split('\n'))
        if (line.startsWith(key))
            return line.mid(key.size()).trimmed().split(' ').first().toULongLong() * 1024;
    return 0;
}

// Starts the peak ("VmHWM") again from the resident memory of now.
bool resetPeak() {
    // Writing 5 to clear_refs makes the Linux kernel set the process's peak back to its present
    // resident size.
    QFile f(QStringLiteral("/proc/self/clear_refs"));
    return f.open(QIODevice::WriteOnly) && f.write("5") == 1;
}

class SessionDownloaderTest : public testing::Test {
protected:
    // Calls makeBody() rather than using body_, because server_ is declared first and body_ is not
    // yet constructed at this point.
    SessionDownloaderTest() : server_(makeBody()) {}
    static QByteArray makeBody() {
        // 2,097,485 bytes, so the length is not a multiple of any power-of-two block and the last
        // block is a short one.
        QByteArray b(2 * 1024 * 1024 + 333, '\0');
        // i * 7 alone repeats every 256 bytes; the shifted term adds one for each further 2,048.
        // Byte 0 is 0 and byte 2,048 is 1, so a block written 2,048 bytes off differs in every
        // byte. The whole pattern repeats after 512 KiB.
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
    // One request in all, and the server notes a download from the beginning as start 0.
    ASSERT_EQ(server_.ranges().size(), 1u);
    EXPECT_EQ(server_.ranges()[0], QByteArray("0"));
    // The record, while the download ran: named by the MD5 of the address, in the cache folder
    // itself, holding the length. It goes with the download, and so does the partial file.
    const QString record = KRSessionDownloader::lengthRecordPath(server_.url());
    EXPECT_EQ(QFileInfo(record).fileName(), md5String(server_.url()));
    EXPECT_EQ(QFileInfo(record).absolutePath(),
              QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation));
    EXPECT_TRUE(record.startsWith(home_.path()));
    // An optional without a value is unequal to any number, so this also shows that the record
    // existed when the answer arrived.
    EXPECT_EQ(o.recordAtBegin, uint64_t(body_.size()));
    EXPECT_FALSE(QFileInfo::exists(record));
    EXPECT_EQ(partialFiles(dir_.path()), QStringList());
}

TEST_F(SessionDownloaderTest, EachDownloadOfAnAddressHasItsOwnLength) {
    // 5,000 bytes, then 3,000 at the same address; then one that announces a million bytes and
    // sends few, which fails alone: the next download of the address is whole again.
    struct Case {
        const char* what;
        qsizetype size;
        // The length the server tells in place of the true one; -1 leaves the true length.
        qint64 announce;
        KRSessionDownloader::Error::Code code;
    } cases[] = {
        {"5000 bytes", 5000, -1, KRSessionDownloader::Error::None},
        {"3000 bytes", 3000, -1, KRSessionDownloader::Error::None},
        {"announces a million", 4000, 1000000, KRSessionDownloader::Error::Network},
        {"2000 bytes", 2000, -1, KRSessionDownloader::Error::None},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const QByteArray body = body_.left(c.size);
        server_.setBody(body);
        server_.setBehaviour({0, false, -1, false, c.announce});
        const Outcome o = download(server_.url(), dest());
        EXPECT_EQ(o.error.code, c.code) << o.error.message.toStdString();
        // The total handed over at the start is what the server told, 1,000,000 for a body of
        // 4,000 bytes; the shortfall shows only when the connection ends.
        EXPECT_EQ(o.begin, uint64_t(c.announce >= 0 ? c.announce : c.size));
        // After the failing case the destination is expected to hold still the file of the case
        // before, so there is no new body to compare.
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
        // Both runs use one downloader, because dropping it removes the partial file; download()
        // could not show a resume.
        auto d = downloader(server_.url(), dest(), o);
        runToEnd(*d, o);
        EXPECT_EQ(o.error.code, KRSessionDownloader::Error::Network);
        EXPECT_FALSE(QFileInfo::exists(dest()));  // the destination only ever gets a whole file
        EXPECT_EQ(QFileInfo(d->partialPath()).size(), 700000);

        server_.setBehaviour({});
        // runToEnd() does not clear the sum, and the 700,000 bytes of the first run would be
        // counted in.
        o.progressSum = 0;
        runToEnd(*d, o);
        EXPECT_EQ(o.error.code, KRSessionDownloader::Error::None);
        EXPECT_EQ(server_.ranges().back(), QByteArray("700000"));
        EXPECT_EQ(o.begin, uint64_t(body_.size()));  // the whole length from Content-Range
        // Progress counts just the bytes received in this run: 2,097,485 - 700,000 = 1,397,485.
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
    // The partial file holds 500,000 bytes, but this answer begins at byte 0. Appending it would
    // give 2,597,485 bytes, so the partial file has to be emptied first.
    runToEnd(*d, o);
    EXPECT_EQ(o.error.code, KRSessionDownloader::Error::None);
    // The range was asked for all the same; the downloader learns only from the answer that it was
    // not honoured.
    EXPECT_EQ(server_.ranges().back(), QByteArray("500000"));
    EXPECT_EQ(readAll(dest()), body_);
}

TEST_F(SessionDownloaderTest, ADownloadThatReceivesNothingForTheStallTimeFails) {
    // The server sends 1,000 bytes and then keeps the connection open in silence, so no network
    // error ends the download and only the stall time can.
    server_.setBehaviour({0, true, 1000, true});
    Outcome o;
    auto d = downloader(server_.url(), dest(), o);
    // Far below the 30 seconds that runToEnd() waits, so a stall that goes unnoticed fails the
    // test.
    d->setStallTimeoutMs(300);
    runToEnd(*d, o);
    EXPECT_EQ(o.error.code, KRSessionDownloader::Error::Stalled) << o.error.message.toStdString();
    EXPECT_EQ(o.lastDownloaded, 1000u);
    EXPECT_FALSE(d->isRunning());
    EXPECT_FALSE(QFileInfo::exists(dest()));
    // The partial file goes with the downloader, so the folder can be checked only after this.
    d.reset();
    EXPECT_EQ(partialFiles(dir_.path()), QStringList());
}

TEST_F(SessionDownloaderTest, AnUnrelatedFileAtTheDestinationIsReplacedNotExtended) {
    // The shorter file would show appending, the longer one writing in place without cutting: its
    // last 5,000 bytes would remain after the body.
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
        // The size of a file already at the destination must not be taken for progress to resume
        // from; a request from 1,000 would mean it was.
        EXPECT_EQ(server_.ranges().back(), QByteArray("0"));
        EXPECT_EQ(readAll(dest()), body_);
    }
}

TEST_F(SessionDownloaderTest, FailuresAreReportedAndLeaveTheDestinationAlone) {
    QFile f(dest());
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("keep me");
    f.close();
    // Qt's own network classes can open file: and qrc: addresses, so the last two cases succeed
    // unless the downloader turns such addresses down. The behaviour set for the server plays no
    // part in the cases that do not use its address.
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
        // This also shows that the body of a 404 or 500 answer is not saved as if it were the
        // file.
        EXPECT_EQ(readAll(dest()), QByteArray("keep me"));
    }
}

TEST_F(SessionDownloaderTest, ADownloadStopsAtTheSpaceKeptFreeAndRemovesItsPartialFile) {
    constexpr uint64_t kMiB = 1024 * 1024, kDisk = 16 * kMiB;
    test::ScopedTmpfs small(kDisk);
    if (!small.mounted()) GTEST_SKIP() << "cannot mount a small tmpfs here (needs root)";
    const std::string smallPath = QFile::encodeName(small.path()).toStdString();
    const std::optional<FileSystemSpace> empty = fileSystemSpace(smallPath);
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->totalBytes, kDisk);
    EXPECT_EQ(empty->availableBytes, kDisk);
    EXPECT_FALSE(fileSystemSpace(smallPath + "/none"));
    const uint64_t kept = diskroom::keptFree(kDisk);

    // The file the user chose to replace.
    const QString saved = small.filePath(QStringLiteral("saved.bin"));
    const QByteArray existing(512 * 1024, 'k');
    QFile f(saved);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    ASSERT_EQ(f.write(existing), existing.size());
    f.close();
    // What a partial file may take: 16 MiB less the 512 KiB already saved and the space kept free.
    // The saved file counts because it stays on the disk until a finished download replaces it.
    const uint64_t room = kDisk - uint64_t(existing.size()) - kept;

    struct Case {
        const char* what;
        const char* name;
        // `announce` is the length told, -1 for none; `generate` is how many bytes the server
        // makes up. 64 MiB is four times the whole disk, so such a download can never fit.
        qint64 announce, generate;
        uint64_t filler;  // another file's bytes on the disk meanwhile
        KRSessionDownloader::Error::Code code;
    } cases[] = {
        {"no length, endless", "saved.bin", -1, 64 * kMiB, 0, KRSessionDownloader::Error::DiskFull},
        {"a told length beyond the room", "saved.bin", 64 * kMiB, 64 * kMiB, 0,
         KRSessionDownloader::Error::DiskFull},
        {"the disk already down to what is kept", "saved.bin", -1, 64 * kMiB, room,
         KRSessionDownloader::Error::DiskFull},
        {"a file that fits", "fits.bin", 1 * kMiB, 1 * kMiB, 0, KRSessionDownloader::Error::None},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const QString filler = small.filePath(QStringLiteral("filler"));
        // The inner scope closes the file and so flushes it, and the disk is really this full
        // before the download starts.
        if (c.filler > 0) {
            QFile fill(filler);
            ASSERT_TRUE(fill.open(QIODevice::WriteOnly));
            ASSERT_EQ(fill.write(QByteArray(qsizetype(c.filler), 'f')), qint64(c.filler));
        }
        server_.setBehaviour({0, true, -1, false, c.announce, c.generate});
        // The server is shared by the cases and its list of ranges keeps growing, so the count is
        // compared with the one from before.
        const size_t requestsBefore = server_.ranges().size();
        // Stays at the maximum when no chunk arrives, and the check against the kept space then
        // holds for a download that wrote nothing.
        uint64_t leastFree = UINT64_MAX;
        int chunks = 0;
        bool done = false;
        KRSessionDownloader::Error error;
        const QString destination = small.filePath(QString::fromLatin1(c.name));
        auto d = KRSessionDownloader::downloadWithURLString(
            server_.url(), destination, {},
            [&](int32_t, uint64_t, uint64_t) {
                ++chunks;
                // Measured at every chunk, because the space comes back once the partial file is
                // removed and a look at the end would miss a dip.
                if (const auto space = fileSystemSpace(smallPath))
                    leastFree = std::min(leastFree, space->availableBytes);
            },
            [&](const KRSessionDownloader::Error& e) {
                error = e;
                done = true;
            });
        d->start();
        ASSERT_TRUE(pumpUntil([&] { return done; }, 60000));
        d.reset();
        EXPECT_EQ(error.code, c.code) << error.message.toStdString();
        EXPECT_GE(leastFree, kept) << "the download ate into the space kept free";
        if (c.code == KRSessionDownloader::Error::DiskFull) {
            // With the room filled up beforehand the download must give up before it sends a
            // request.
            if (c.filler > 0) {
                EXPECT_EQ(server_.ranges().size(), requestsBefore) << "asked for nothing";
                EXPECT_EQ(error.reached, 0u);
            } else if (c.announce >= 0) {
                EXPECT_EQ(chunks, 0) << "stopped before writing";
                EXPECT_EQ(error.reached, 0u);
            } else {
                // It went on up to the room, less the chunk that did not fit.
                EXPECT_LE(error.reached, room);
                // The 4 MiB leave margin for the refused chunk. The subtraction is unsigned, so
                // `room` has to stay above 4 MiB or it would wrap; keep that in mind when changing
                // the disk size or the space kept free.
                EXPECT_GE(error.reached, room - 4 * kMiB);
            }
        } else {
            EXPECT_EQ(QFileInfo(destination).size(), c.generate);
        }
        // Holds in every case: the failures must not touch the file, and the download that fits
        // goes to another name.
        EXPECT_EQ(readAll(saved), existing);
        EXPECT_EQ(partialFiles(small.path()), QStringList());
        // Gives the space back to the next case; without a filler there is nothing to remove.
        QFile::remove(filler);
    }
}

TEST_F(SessionDownloaderTest, ADestinationWithTheLongestNameIsSaved) {
    // 251 + 4 = 255 characters, the longest file name common Linux file systems take. A partial
    // file named by putting a dot before and ".part" after the full name would need 261 and could
    // not be created.
    const QString name = QString(251, QLatin1Char('n')) + QStringLiteral(".pdf");
    const QString destination = dir_.filePath(name);
    const Outcome o = download(server_.url(), destination);
    EXPECT_EQ(o.error.code, KRSessionDownloader::Error::None) << o.error.message.toStdString();
    EXPECT_EQ(readAll(destination), body_);
}

TEST_F(SessionDownloaderTest, ALinkFasterThanTheDiskKeepsTheMemoryFlat) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the address sanitizer keeps freed chunks resident";
#endif
    // This first call only finds out whether the reset is possible; the one that counts comes
    // right before the start.
    if (!resetPeak()) GTEST_SKIP() << "the peak resident memory cannot be reset here";
    // 640 MiB as fast as the loopback link takes them, to a writer slowed to about 100 MB/s: every
    // byte the reading takes ahead of the writing would stay in memory.
    constexpr qint64 kStream = 640ll * 1024 * 1024;
    server_.setBehaviour({0, true, -1, false, -1, kStream});
    bool done = false;
    KRSessionDownloader::Error error;
    auto d = KRSessionDownloader::downloadWithURLString(
        server_.url(), dest(), {},
        [](int32_t chunk, uint64_t, uint64_t) {
            // One microsecond for each 100 bytes: a chunk of 1,000,000 bytes sleeps 10 ms, which
            // makes 100 MB/s, and the whole stream takes about 6.7 seconds at least.
            std::this_thread::sleep_for(std::chrono::microseconds(chunk / 100));
        },
        [&](const KRSessionDownloader::Error& e) {
            error = e;
            done = true;
        });
    // Taken with the downloader already made, so the growth measured is that of the transfer
    // alone.
    const uint64_t before = statusBytes("VmRSS");
    ASSERT_TRUE(resetPeak());
    d->start();
    ASSERT_TRUE(pumpUntil([&] { return done; }, 300000));
    const uint64_t peak = statusBytes("VmHWM");
    EXPECT_EQ(error.code, KRSessionDownloader::Error::None) << error.message.toStdString();
    EXPECT_EQ(QFileInfo(dest()).size(), kStream);
    // Both values are unsigned, so a peak below the starting value is printed as a growth of 0
    // instead of wrapping.
    std::cout << "resident before " << before / 1024 << " KiB, peak during the download "
              << peak / 1024 << " KiB (growth " << (peak > before ? peak - before : 0) / 1024
              << " KiB)\n";
    // 32 MiB is a twentieth of the stream: enough for buffers, far too little if reading ran ahead
    // of the slowed writing.
    EXPECT_LT(peak, before + 32ull * 1024 * 1024);
}
