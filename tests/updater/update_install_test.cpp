// The update download and hand-over against a local HTTPS update server: a good package is
// verified, unpacked and handed to a stand-in relaunch tool with its six arguments; every bad
// package or download stops the update with nothing unpacked, nothing handed over and nothing
// written outside the temporary folder, and says what kind of failure it was. A verified package
// for an installed folder that holds files that are not the application's is not handed over and
// stays where the user can find it.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <optional>

#include "Platform/NotificationCenter.h"
#include "Platform/Settings.h"
#include "UpdateMain/KRBasicUpdateDriver.h"
#include "UpdateMain/UpdatePackage.h"
#include "UpdateMain/UpdateSettings.h"
#include "support/TestPki.h"
#include "support/TestUpdateServer.h"
#include "support/TestUtil.h"

using namespace kelvra;
using test::makeZip;
using test::pumpUntil;
using test::TestUpdateServer;
using test::ZipEntry;

namespace {

// Unix modes with the file type in the upper bits: 040000 is a folder, 0100000 a regular file and
// 0120000 a symbolic link. The lower digits are the permissions.
constexpr unsigned kDir = 040755, kExe = 0100755, kFile = 0100644, kLink = 0120777;

// One path a line, relative to the Kelvra folder. Links are listed like files; folders and the
// manifest itself are not, and a good package passes without them.
const QByteArray kManifestFiles = "kelvra\nkelvra-relaunch\nlib/libx.so.1\nlib/libx.so\nshare/lib\n";

// Each call builds a new list that a test may alter. The order matters: the "no manifest" row
// removes the entry at index 3. A link's content is its target, so share/lib, which holds
// "../lib", leads to Kelvra/lib.
std::vector<ZipEntry> goodEntries(const QByteArray& version = "version 2.0\n") {
    return {
        {"Kelvra/", {}, kDir},
        {"Kelvra/kelvra", "#!/bin/sh\necho new build\n", kExe},
        {"Kelvra/kelvra-relaunch", "#!/bin/sh\n", kExe},
        {"Kelvra/kelvra.manifest", version + kManifestFiles, kFile},
        {"Kelvra/lib/libx.so.1", "library", kFile},
        {"Kelvra/lib/libx.so", "libx.so.1", kLink},
        {"Kelvra/share/lib", "../lib", kLink},
    };
}

// Returns nothing because ASSERT_TRUE can only be used in a function returning void. The file is
// closed, and so written out, when `file` goes out of scope.
void writeFile(const QString& path, const QByteArray& bytes) {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(bytes);
}

// What one run of the driver signalled. An empty optional means that the signal never came, which
// a test can tell apart from a signal with a default value.
struct Outcome {
    bool stopped = false;
    UpdateError error;
    std::optional<UpdateFailure> failure;
    QString packagePath;
    std::optional<QStringList> handedOver;
    bool terminateAsked = false;
};

class UpdateInstallTest : public ::testing::Test {
protected:
    // Also called by hand before each row of the bad-package table, where it writes back the
    // public key that a row may have swapped and lays out the installed folder again.
    void SetUp() override {
        ASSERT_TRUE(server_.isRunning());
        Settings::reopenStandard(home_.path() + "/kelvra.ini");
        ASSERT_TRUE(pki_.writeCaFile(home_.path() + "/ca.pem"));
        Settings::standard().setString(home_.path() + "/ca.pem", update::kCaFileKey);
        Settings::standard().setString(pki_.publicKeyBase64(), update::kPublicKeyKey);
        cache_ = home_.path() + "/cache";
        QDir().mkpath(cache_);
        // The installed application folder: its executable and its manifest.
        QDir(home_.path() + "/app").removeRecursively();
        QDir().mkpath(home_.path() + "/app");
        writeFile(home_.path() + "/app/kelvra", "#!/bin/sh\n");
        writeFile(home_.path() + "/app/kelvra.manifest", "version 1.0.0\nkelvra\n");
        // The stand-in relaunch tool writes its arguments, one a line.
        tool_ = home_.path() + "/relaunch-double";
        QFile tool(tool_);
        ASSERT_TRUE(tool.open(QIODevice::WriteOnly));
        // The arguments go to a ".part" file that is then renamed, so that the file a test waits
        // for appears under its final name only when it is complete. The single quotes keep a path
        // with spaces in one piece.
        tool.write("#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + QFile::encodeName(argsFile()) +
                   ".part'\nmv '" + QFile::encodeName(argsFile()) + ".part' '" +
                   QFile::encodeName(argsFile()) + "'\n");
        // Closed here so that the whole script is in the file before the driver copies it.
        tool.close();
        QFile::setPermissions(tool_, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        place_.cacheFolder = cache_;
        place_.applicationFolder = home_.path() + "/app";
        place_.relaunchToolSource = tool_;
        // The test's own process id, which must come back as the third argument of the relaunch
        // tool.
        place_.processId = QCoreApplication::applicationPid();
        // Same as the version in the installed manifest; the good package, at 2.0, is newer.
        place_.runningVersion = "1.0.0";
    }
    void TearDown() override { Settings::reopenStandard(); }

    QString argsFile() const { return home_.path() + "/relaunch-args"; }

    // Serves the package at `path` and its signature at the same path with ".sig" added, the place
    // where the driver looks for it.
    void servePackage(const QByteArray& package, const QByteArray& signature,
                      const QString& path = "/downloads/setup.zip") {
        TestUpdateServer::Reply reply;
        reply.body = package;
        server_.setReply(path, reply);
        reply.body = signature;
        server_.setReply(path + ".sig", reply);
    }

    // Runs one download to its end and collects what the driver signals. The driver gets `place_`
    // as it stands now, so a test must change it before this call.
    Outcome install(const QUrl& url) {
        Outcome outcome;
        NotificationCenter::Token token = NotificationCenter::defaultCenter().observe(
            "TerminateSelfForUpdate", [&](const Notification&) { outcome.terminateAsked = true; });
        auto* driver = new KRBasicUpdateDriver(place_);
        QObject::connect(driver, &KRBasicUpdateDriver::stopped,
                         [&](const QString&, const UpdateError& e) {
                             outcome.stopped = true;
                             outcome.error = e;
                         });
        QObject::connect(driver, &KRBasicUpdateDriver::failed,
                         [&](UpdateFailure failure, const QString& package) {
                             outcome.failure = failure;
                             outcome.packagePath = package;
                         });
        QObject::connect(driver, &KRBasicUpdateDriver::handedOver,
                         [&](const QStringList& args) { outcome.handedOver = args; });
        driver->downloadUpdate(url);
        // Only `stopped` or `handedOver` ends the wait. The failure kind and the request to
        // terminate are read afterwards, so they must have arrived by then.
        EXPECT_TRUE(pumpUntil([&] { return outcome.stopped || outcome.handedOver; }, 30000));
        return outcome;
    }

    QTemporaryDir home_;
    test::TestPki pki_;
    TestUpdateServer server_{pki_};
    QString cache_;
    QString tool_;
    UpdateInstallPlace place_;
};

TEST(UpdateNames, TemporaryFolderAndPackageFile) {
    QTemporaryDir cache;
    const QDir dir(cache.path());
    // The first choice is "Kelvra 1"; once that exists a second number is added, and the lowest
    // free one is taken. With "Kelvra 1" and "Kelvra 1 1" present the answer is "Kelvra 1 2".
    EXPECT_EQ(temporaryUpdateFolder(cache.path(), "Kelvra"), dir.filePath("Kelvra 1"));
    dir.mkpath("Kelvra 1");
    dir.mkpath("Kelvra 1 1");
    EXPECT_EQ(temporaryUpdateFolder(cache.path(), "Kelvra"), dir.filePath("Kelvra 1 2"));
    // Now every number from 1 to 999 is taken. The search ends there and gives the last name,
    // although that folder exists.
    for (int n = 2; n <= 999; ++n) dir.mkpath(QStringLiteral("Kelvra 1 %1").arg(n));
    EXPECT_EQ(temporaryUpdateFolder(cache.path(), "Kelvra"), dir.filePath("Kelvra 1 999"));

    // Folders in a suggested name are dropped, and a name that is not the application's is
    // replaced while its extension stays: setup.dmg gives Kelvra.dmg. Without an extension the dot
    // remains, so /etc/passwd gives "Kelvra.".
    const std::vector<std::pair<QString, QString>> names = {
        {"Kelvra-2.0.zip", "Kelvra-2.0.zip"}, {"setup.dmg", "Kelvra.dmg"},
        {"setup.zip", "Kelvra.zip"},          {"../../Kelvra.zip", "Kelvra.zip"},
        {"/etc/passwd", "Kelvra."},           {"..", "Kelvra."},
    };
    for (const auto& [suggested, expected] : names)
        EXPECT_EQ(packageFileName(suggested, "Kelvra"), expected) << suggested.toStdString();

    // Accepts the names that temporaryUpdateFolder can give and no others: 0, 1000, a letter or a
    // leading zero is refused. This matters wherever folders are removed by name.
    for (const char* name : {"Kelvra 1", "Kelvra 1 1", "Kelvra 1 999"})
        EXPECT_TRUE(isTemporaryUpdateFolderName(name, "Kelvra")) << name;
    for (const char* name :
         {"Kelvra 2", "Kelvra 1 0", "Kelvra 1 1000", "Kelvra 1 x", "Kelvra 1 01"})
        EXPECT_FALSE(isTemporaryUpdateFolderName(name, "Kelvra")) << name;
}

TEST_F(UpdateInstallTest, GoodPackageIsVerifiedUnpackedAndHandedOver) {
    // What earlier updates left goes; the logs and anything else stay.
    const QDir cache(cache_);
    // With both names taken, the new folder would be "Kelvra 1 2". The test expects "Kelvra 1"
    // below, so the leftovers must be removed before the name is chosen.
    for (const char* leftover : {"Kelvra 1", "Kelvra 1 1"}) cache.mkpath(leftover);
    // Of these three the log must survive and krConfig.plist must go. The empty "Kelvra
    // (Autoupdate)" has to give way to an executable copy of the tool.
    for (const char* file : {"Kelvra (Autoupdate)", "kelvra_2026-12-16.log", "krConfig.plist"}) {
        QFile f(cache.filePath(file));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    }
    // Looks like a temporary folder but does not end in a number, so the clean-up must leave it.
    cache.mkpath("Kelvra 1 x");

    const QByteArray package = makeZip(goodEntries());
    servePackage(package, pki_.sign(package));
    const Outcome outcome = install(QUrl(server_.url("/downloads/setup.zip")));

    ASSERT_TRUE(outcome.handedOver) << "stopped instead";
    const QString temp = cache.filePath("Kelvra 1");
    // The application folder is expected twice, as the first and the second argument.
    const QStringList expected = {place_.applicationFolder,
                                  place_.applicationFolder,
                                  QString::number(QCoreApplication::applicationPid()),
                                  temp,
                                  "1",
                                  "1"};
    EXPECT_EQ(*outcome.handedOver, expected);
    EXPECT_TRUE(outcome.terminateAsked);
    // The tool ran from its copy in the cache folder with exactly these six arguments.
    ASSERT_TRUE(pumpUntil([&] { return QFile::exists(argsFile()); }, 10000));
    QFile args(argsFile());
    ASSERT_TRUE(args.open(QIODevice::ReadOnly));
    // The script ends each argument with a line break, the last one too, hence the extra one after
    // the join.
    EXPECT_EQ(QString::fromUtf8(args.readAll()), expected.join('\n') + '\n');
    EXPECT_TRUE(QFileInfo(cache.filePath("Kelvra (Autoupdate)")).isExecutable());

    // The address ends in setup.zip, but the package is stored under the application's name.
    EXPECT_TRUE(QFileInfo(temp + "/Kelvra.zip").isFile());
    EXPECT_TRUE(QFileInfo(temp + "/Kelvra/kelvra").isExecutable());
    // symLinkTarget gives an absolute path, though the link itself holds only "libx.so.1".
    EXPECT_EQ(QFileInfo(temp + "/Kelvra/lib/libx.so").symLinkTarget(),
              QFileInfo(temp + "/Kelvra/lib/libx.so.1").absoluteFilePath());
    // Reached through the link share/lib, which shows that a link to a folder inside the package
    // is kept and works.
    EXPECT_TRUE(QFileInfo(temp + "/Kelvra/share/lib/libx.so.1").isFile());
    EXPECT_FALSE(cache.exists("Kelvra 1 1"));
    EXPECT_FALSE(cache.exists("krConfig.plist"));
    EXPECT_TRUE(cache.exists("kelvra_2026-12-16.log"));
    EXPECT_TRUE(cache.exists("Kelvra 1 x"));
}

TEST_F(UpdateInstallTest, BadPackagesAndDownloadsStopWithNothingUnpacked) {
    // Lies outside `home_`, where an absolute entry would really land. The process id keeps a file
    // of another run from being mistaken for this one.
    const QString absolute =
        QDir::tempPath() +
        QStringLiteral("/kelvra-update-abs-%1").arg(QCoreApplication::applicationPid());
    // Adds entries to a good package and signs the result, so that the signature holds and the
    // refusal must come from the entries.
    const auto withEntries = [&](std::vector<ZipEntry> extra) {
        std::vector<ZipEntry> entries = goodEntries();
        entries.insert(entries.end(), extra.begin(), extra.end());
        const QByteArray zip = makeZip(entries);
        servePackage(zip, pki_.sign(zip));
    };
    const QByteArray good = makeZip(goodEntries());
    QByteArray big(4096, '\0');
    for (int i = 0; i < big.size(); ++i) big[i] = char((i * 7919) ^ (i >> 3));
    const QString url = server_.url("/downloads/setup.zip");

    // `failure` comes last and has a default, so that only the rows about the transfer itself need
    // to name a kind.
    struct Row {
        const char* name;
        std::function<void()> arrange;
        QString url;
        int errorCode;
        UpdateFailure failure = UpdateFailure::Refused;
    };
    constexpr UpdateFailure kDownload = UpdateFailure::Download;
    // Swaps the manifest's content by name, adds any further entries and signs the result, so the
    // signature covers the altered manifest.
    const auto withManifest = [&](const QByteArray& manifest, std::vector<ZipEntry> extra = {}) {
        std::vector<ZipEntry> entries = goodEntries();
        for (ZipEntry& e : entries)
            if (e.name == "Kelvra/kelvra.manifest") e.content = manifest;
        entries.insert(entries.end(), extra.begin(), extra.end());
        const QByteArray zip = makeZip(entries);
        servePackage(zip, pki_.sign(zip));
    };
    const std::vector<Row> rows = {
        {"signature of other bytes", [&] { servePackage(good, pki_.sign("other")); }, url, 0},
        {"signature by another key",
         [&] {
             // The signature is genuine, but the key in the settings is no longer the one that
             // made it.
             servePackage(good, pki_.sign(good));
             Settings::standard().setString(test::TestPki::otherPublicKeyBase64(),
                                            update::kPublicKeyKey);
         },
         url, 0},
        {"no signature",
         [&] {
             // The package itself arrives. A signature that cannot be fetched counts as a failed
             // download, not as a refused package.
             server_.setReply("/downloads/setup.zip", {200, good});
             server_.setReply("/downloads/setup.zip.sig", {404, "none"});
         },
         url, 0, kDownload},
        {"parent folder entry",
         [&] {
             // From the unpacking folder "Kelvra 1", the first step up undoes Kelvra and the
             // second leaves for the cache folder, so the file would land at cache/escaped, which
             // is looked for below.
             withEntries({{"Kelvra/../../escaped", "x", kFile}});
         },
         url, 0},
        {"absolute entry",
         [&] {
             withEntries({{absolute, "x", kFile}});
         },
         url, 0},
        {"link leading out",
         [&] {
             // From "Kelvra 1/Kelvra" three steps up pass "Kelvra 1" and the cache folder and end
             // in `home_`.
             withEntries({{"Kelvra/out", "../../..", kLink}});
         },
         url, 0},
        {"absolute link",
         [&] {
             withEntries({{"Kelvra/etc", "/etc", kLink}});
         },
         url, 0},
        {"link leading out through another link",
         [&] {
             // Read as text, Kelvra/sub/../.. ends in the folder that holds Kelvra. Followed on
             // disk, `sub` already leads to that folder, and the two further steps climb above it.
             withEntries({{"Kelvra/sub", "..", kLink}, {"Kelvra/esc", "sub/../..", kLink}});
         },
         url, 0},
        {"signed file that is not a zip",
         [&] { servePackage("not a zip archive", pki_.sign("not a zip archive")); }, url, 3000},
        {"zip without an application folder",
         [&] {
             // The Kelvra folder is there but holds neither the executable nor a manifest.
             const QByteArray zip = makeZip({{"Kelvra/readme", "x", kFile}});
             servePackage(zip, pki_.sign(zip));
         },
         url, 0},
        {"plain HTTP address", [&] { servePackage(good, pki_.sign(good)); },
         "http://127.0.0.1:9/downloads/setup.zip", 0, kDownload},
        {"redirect to plain HTTP",
         [&] {
             TestUpdateServer::Reply moved;
             moved.status = 302;
             moved.location = "http://127.0.0.1:9/setup.zip";
             server_.setReply("/downloads/setup.zip", moved);
         },
         url, 0, kDownload},
        {"cut-off download",
         [&] {
             // Half of the package is sent with a signature made over all of it. The expected kind
             // is Download, so the broken transfer has to be noticed as such and not reported as a
             // bad signature.
             TestUpdateServer::Reply cut;
             cut.body = good;
             cut.cutAfter = good.size() / 2;
             server_.setReply("/downloads/setup.zip", cut);
             server_.setReply("/downloads/setup.zip.sig", {200, pki_.sign(good)});
         },
         url, 0, kDownload},
        {"larger than the bound",
         [&] {
             const QByteArray zip = makeZip({{"Kelvra/kelvra", big, kExe}});
             servePackage(zip, pki_.sign(zip));
             // One byte less than the package, the largest bound that must still refuse it.
             place_.maxPackageBytes = zip.size() - 1;
         },
         url, 0},
        {"entries declaring more than the unpacked bound",
         [&] {
             const QByteArray zip = makeZip(goodEntries());
             servePackage(zip, pki_.sign(zip));
             // The regular files of a good package hold 25 + 10 + 71 + 7 = 113 bytes. None of them
             // alone exceeds 100, so the sizes have to be added up.
             place_.maxUnpackedBytes = 100;
         },
         url, 0},
        {"a file that the package's manifest does not list",
         [&] { withManifest("version 2.0\n" + kManifestFiles, {{"Kelvra/extra", "x", kFile}}); },
         url, 0},
        {"a listed file missing",
         [&] { withManifest("version 2.0\n" + kManifestFiles + "lib/gone\n"); }, url, 0},
        {"no manifest",
         [&] {
             std::vector<ZipEntry> entries = goodEntries();
             // Index 3 is the manifest in goodEntries.
             entries.erase(entries.begin() + 3);
             const QByteArray zip = makeZip(entries);
             servePackage(zip, pki_.sign(zip));
         },
         url, 0},
        {"the running version (a replayed package)",
         [&] { withManifest("version 1.0.0\n" + kManifestFiles); }, url, 0},
        {"an older version", [&] { withManifest("version 0.9.5\n" + kManifestFiles); }, url, 0},
        {"no version", [&] { withManifest(kManifestFiles); }, url, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Comes before `arrange`, because it would otherwise undo a row's change to the public
        // key.
        SetUp();
        row.arrange();
        const Outcome outcome = install(QUrl(row.url));
        EXPECT_TRUE(outcome.stopped);
        EXPECT_EQ(outcome.error.code, row.errorCode);
        // An empty optional equals no value, so this also fails when the driver stops without
        // saying why.
        EXPECT_EQ(outcome.failure, row.failure);
        if (row.errorCode == 3000) {
            EXPECT_EQ(outcome.error.domain, "Kelvra");
            EXPECT_EQ(outcome.error.description, "Failed to extract update.");
        }
        EXPECT_FALSE(outcome.handedOver);
        EXPECT_FALSE(outcome.terminateAsked);
        // The cache folder is not emptied between rows, so each row has to leave it without an
        // unpacking folder.
        EXPECT_FALSE(QFileInfo::exists(cache_ + "/Kelvra 1"));
        EXPECT_FALSE(QFileInfo::exists(cache_ + "/Kelvra (Autoupdate)"));
        EXPECT_FALSE(QFileInfo::exists(argsFile()));
        // The two places that the entries with steps upwards could reach: the cache folder and the
        // one above it.
        EXPECT_FALSE(QFileInfo::exists(cache_ + "/escaped"));
        EXPECT_FALSE(QFileInfo::exists(home_.path() + "/escaped"));
        EXPECT_FALSE(QFileInfo::exists(absolute));
    }
}

TEST_F(UpdateInstallTest, VerifiedPackageForAFolderWithForeignFilesStaysForTheUser) {
    // The installed folder holds another program beside the executable (as ~/.local/bin would).
    writeFile(place_.applicationFolder + "/other-program", "#!/bin/sh\n");
    const QByteArray package = makeZip(goodEntries());
    servePackage(package, pki_.sign(package));
    const Outcome outcome = install(QUrl(server_.url("/downloads/setup.zip")));

    EXPECT_TRUE(outcome.stopped);
    // The package passed its checks, so the kind is neither Refused nor Download: the installed
    // folder is what stands in the way.
    EXPECT_EQ(outcome.failure, UpdateFailure::CannotReplace);
    EXPECT_FALSE(outcome.handedOver);
    EXPECT_FALSE(outcome.terminateAsked);
    EXPECT_FALSE(QFileInfo::exists(argsFile()));
    // The verified package and what it unpacked stay where the user is told they lie.
    EXPECT_EQ(outcome.packagePath, cache_ + "/Kelvra 1/Kelvra.zip");
    // Compared byte for byte, since the user may go on to install from this file by hand.
    EXPECT_EQ(test::readFileBytes(outcome.packagePath), package);
    EXPECT_TRUE(QFileInfo(cache_ + "/Kelvra 1/Kelvra/kelvra").isExecutable());
    // Nothing was added to the installed folder or taken from it, the foreign program included.
    EXPECT_EQ(QDir(place_.applicationFolder).entryList(QDir::Files, QDir::Name).join(' '),
              "kelvra kelvra.manifest other-program");
}

}  // namespace
