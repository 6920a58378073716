// `cmake --install` into a temporary prefix: the program in a folder of its own (the folder an
// update may replace, with its manifest), the launcher, the menu entry, the icons, what software
// centres read, the sound servers' drop-ins and the network module beside the program. The test
// prints what it put where; private sound servers started with the installed drop-ins have the
// cast's output; the installed program opens its own network module. An install under any umask
// leaves nothing writable by others, and the uninstall through its manifest removes all it wrote.
#include <gtest/gtest.h>

#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QImage>
#include <QProcess>
#include <QProcessEnvironment>
#include <QScopeGuard>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <optional>

#include "UpdateMain/Relaunch/ApplicationLayout.h"
#include "support/PrivatePipeWire.h"
#include "support/PrivatePulseAudio.h"
#include "support/TestUtil.h"

namespace {

constexpr char kPulseAudioDropIns[] = "etc/pulse/default.pa.d";
constexpr char kPipeWireDropIns[] = "share/pipewire/pipewire-pulse.conf.d";

// Installs into `prefix` with the installer's umask `mask` (this process's when none) and gives
// the install's manifest. Installs of this build are made one at a time (the test's cases may run
// side by side), since each writes the build folder's one install_manifest.txt.
void install(const QString& prefix, QStringList* manifest = nullptr,
             std::optional<mode_t> mask = std::nullopt) {
    const int lock = ::open(KELVRA_BUILD_DIR "/install_test.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(lock, 0) << std::strerror(errno);
    const auto unlock = qScopeGuard([lock] { ::close(lock); });
    ASSERT_EQ(::flock(lock, LOCK_EX), 0) << std::strerror(errno);
    QProcess cmake;
    cmake.setProcessChannelMode(QProcess::MergedChannels);
    if (mask) cmake.setChildProcessModifier([m = *mask] { ::umask(m); });
    cmake.start(KELVRA_CMAKE_COMMAND, {"--install", KELVRA_BUILD_DIR, "--prefix", prefix});
    ASSERT_TRUE(cmake.waitForFinished(120000));
    const QByteArray log = cmake.readAll();
    ASSERT_EQ(cmake.exitCode(), 0) << log.constData();
    if (manifest)
        *manifest = QString::fromLocal8Bit(
                        kelvra::test::readFileBytes(KELVRA_BUILD_DIR "/install_manifest.txt"))
                        .split('\n', Qt::SkipEmptyParts);
}
void install(const QTemporaryDir& prefix) { install(prefix.path()); }

// Every entry under `folder` (`folder` itself first), as it is: links are not followed.
QFileInfoList everythingUnder(const QString& folder) {
    QFileInfoList all{QFileInfo(folder)};
    QDirIterator it(folder, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) all << QFileInfo(it.next());
    return all;
}

TEST(Install, PutsEachPieceInItsPlaceUnderThePrefix) {
    QTemporaryDir prefix;
    install(prefix);
    if (HasFatalFailure()) return;

    QStringList listing;
    QDirIterator it(prefix.path(),
                    QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QFileInfo info(it.next());
        if (info.isDir() && !info.isSymLink()) continue;
        QString line = QDir(prefix.path()).relativeFilePath(info.filePath());
        if (info.isSymLink()) {
            char target[4096] = {};
            const ssize_t n = ::readlink(QFile::encodeName(info.filePath()).constData(), target,
                                         sizeof target - 1);
            line += " -> " + QString::fromLocal8Bit(target, int(qMax<ssize_t>(n, 0)));
        } else if (info.isExecutable()) {
            line += " (executable)";
        }
        listing << line;
    }
    listing.sort();
    std::cout << "installed under " << prefix.path().toStdString() << ":\n";
    for (const QString& line : listing) std::cout << "  " << line.toStdString() << "\n";

    QStringList expected = {
        "bin/kelvra -> ../lib/kelvra/kelvra",
        "etc/pulse/default.pa.d/kelvra-sink.pa",
        "lib/kelvra/kelvra (executable)",
        "lib/kelvra/kelvra-http.so",
        "lib/kelvra/kelvra-relaunch (executable)",
        "lib/kelvra/kelvra.manifest",
        "share/applications/kelvra.desktop",
        "share/metainfo/com.kelvra.Kelvra.metainfo.xml",
        "share/pipewire/pipewire-pulse.conf.d/kelvra-sink.conf",
    };
    const int sizes[] = {16, 22, 24, 32, 48, 64, 128, 256};
    for (int size : sizes)
        expected << QStringLiteral("share/icons/hicolor/%1x%1/apps/kelvra.png").arg(size);
    expected.sort();
    EXPECT_EQ(listing, expected);

    // The launcher starts the program in its folder; the menu entry starts the launcher and
    // names the icon.
    EXPECT_EQ(QFileInfo(prefix.path() + "/bin/kelvra").canonicalFilePath(),
              QFileInfo(prefix.path() + "/lib/kelvra/kelvra").canonicalFilePath());
    const QString desktop =
        QString::fromUtf8(kelvra::test::readFileBytes(prefix.path() +
                                                      "/share/applications/kelvra.desktop"));
    EXPECT_TRUE(desktop.contains("\nExec=\"" + prefix.path() + "/bin/kelvra\"\n")) << desktop.toStdString();
    EXPECT_TRUE(desktop.contains("\nIcon=kelvra\n"));
    // One main category, so the entry shows once in a menu.
    EXPECT_TRUE(desktop.contains("\nCategories=Network;\n")) << desktop.toStdString();
    for (int size : sizes) {
        const QImage icon(
            QStringLiteral("%1/share/icons/hicolor/%2x%2/apps/kelvra.png").arg(prefix.path()).arg(size));
        EXPECT_EQ(icon.size(), QSize(size, size)) << size;
    }

    // The program's folder holds exactly what its manifest lists, so an update may replace it;
    // the build folder, which holds much more, may not be replaced.
    const std::string folder = QFile::encodeName(prefix.path() + "/lib/kelvra").toStdString();
    std::string why;
    EXPECT_TRUE(kelvra::relaunch::matchesManifest(folder, &why)) << why;
    EXPECT_TRUE(kelvra::relaunch::isReplaceable(folder, &why)) << why;
    kelvra::relaunch::Manifest manifest;
    ASSERT_TRUE(kelvra::relaunch::readManifest(folder, &manifest, &why)) << why;
    EXPECT_EQ(manifest.version, KELVRA_VERSION);
    EXPECT_FALSE(kelvra::relaunch::isReplaceable(KELVRA_BUILD_DIR "/src", &why));
    EXPECT_NE(why.find("does not list"), std::string::npos) << why;

    // The menu entry and the software-centre metadata pass their tools' checks without a remark
    // (a hint such as "more than one main category" included), and the metadata names the entry.
    const QString metainfo = prefix.path() + "/share/metainfo/com.kelvra.Kelvra.metainfo.xml";
    EXPECT_TRUE(kelvra::test::readFileBytes(metainfo).contains(
        "<launchable type=\"desktop-id\">kelvra.desktop</launchable>"));
    const struct {
        const char* program;
        QStringList arguments;
    } checks[] = {
        {"desktop-file-validate", {prefix.path() + "/share/applications/kelvra.desktop"}},
        {"appstreamcli", {"validate", "--no-net", "--explain", metainfo}},
    };
    for (const auto& check : checks) {
        QProcess tool;
        tool.setProcessChannelMode(QProcess::MergedChannels);
        tool.start(check.program, check.arguments);
        ASSERT_TRUE(tool.waitForStarted(10000))
            << check.program << " is missing (scripts/packages.txt installs it)";
        ASSERT_TRUE(tool.waitForFinished(60000)) << check.program;
        const QByteArray said = tool.readAll();
        EXPECT_EQ(tool.exitCode(), 0) << check.program << ":\n" << said.constData();
        if (QByteArray(check.program) == "desktop-file-validate")
            EXPECT_TRUE(said.trimmed().isEmpty()) << said.constData();
        else
            EXPECT_TRUE(said.contains("Validation was successful")) << said.constData();
    }

    // The installed program answers --version and --help without a display and ends.
    for (const char* option : {"--version", "--help"}) {
        QProcess program;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.remove("DISPLAY");
        env.remove("WAYLAND_DISPLAY");
        env.remove("QT_QPA_PLATFORM");
        program.setProcessEnvironment(env);
        program.start(prefix.path() + "/bin/kelvra", {option});
        ASSERT_TRUE(program.waitForFinished(10000)) << option;
        EXPECT_EQ(program.exitCode(), 0) << option;
        const QByteArray out = program.readAllStandardOutput();
        if (QByteArray(option) == "--version")
            EXPECT_EQ(out, "kelvra " KELVRA_VERSION "\n");
        else
            EXPECT_TRUE(out.startsWith("Usage: kelvra")) << out.constData();
    }
}

// An install under the umask 000 makes nothing that another user could write, the prefix it
// makes included; its manifest lists every file and link it wrote, so that the README's
// uninstall (xargs rm -f < build/install_manifest.txt) leaves none of them behind.
TEST(Install, UnderAnyUmaskNothingIsWritableByOthersAndItsManifestUndoesIt) {
    QTemporaryDir base;
    const QString prefix = base.filePath("prefix");  // made by the install
    QStringList manifest;
    install(prefix, &manifest, mode_t(0));
    if (HasFatalFailure()) return;

    QStringList writable, written;
    for (const QFileInfo& info : everythingUnder(prefix)) {
        const QString name = QDir(base.path()).relativeFilePath(info.filePath());
        struct stat st {};
        ASSERT_EQ(::lstat(QFile::encodeName(info.filePath()).constData(), &st), 0) << name.toStdString();
        // A link's own mode means nothing; what it points to is checked where it lies.
        if (!S_ISLNK(st.st_mode) && (st.st_mode & (S_IWGRP | S_IWOTH)))
            writable << QStringLiteral("%1 %2").arg(name).arg(st.st_mode & 07777, 4, 8, QChar('0'));
        if (!S_ISDIR(st.st_mode)) written << info.filePath();
    }
    EXPECT_EQ(writable.join(", ").toStdString(), "") << "writable by group or others";
    written.sort();
    manifest.sort();
    EXPECT_EQ(manifest.join("\n").toStdString(), written.join("\n").toStdString())
        << "the manifest lists every file and link of the install";

    // The README's uninstall, from a copy of the manifest.
    const QString list = base.filePath("install_manifest.txt");
    QFile copy(list);
    ASSERT_TRUE(copy.open(QIODevice::WriteOnly));
    copy.write(manifest.join('\n').toLocal8Bit() + '\n');
    copy.close();
    QProcess uninstall;
    uninstall.setProcessChannelMode(QProcess::MergedChannels);
    uninstall.start("sh", {"-c", "xargs rm -f < \"$1\"", "sh", list});
    ASSERT_TRUE(uninstall.waitForFinished(60000));
    EXPECT_EQ(uninstall.exitCode(), 0) << uninstall.readAll().constData();
    QStringList left;
    for (const QFileInfo& info : everythingUnder(prefix))
        if (info.isSymLink() || !info.isDir()) left << QDir(prefix).relativeFilePath(info.filePath());
    EXPECT_EQ(left.join(", ").toStdString(), "") << "left behind by the uninstall";
}

// The installed program, started through its launcher, opens the network module of its own folder
// for the update check after its first window (sent to a closed port: it runs in a network
// namespace of its own, whose loopback is down, so nothing leaves it).
TEST(Install, TheInstalledProgramOpensItsNetworkModule) {
    if (::geteuid() != 0 || QStandardPaths::findExecutable("unshare").isEmpty())
        GTEST_SKIP() << "a network namespace of its own needs root and unshare";
    QTemporaryDir prefix;
    install(prefix);
    if (HasFatalFailure()) return;
    QTemporaryDir home;
    for (const char* sub : {"config/kelvra", "data", "cache", "runtime"})
        ASSERT_TRUE(QDir(home.path()).mkpath(sub));
    QFile::setPermissions(home.filePath("runtime"),
                          QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    QFile ini(home.filePath("config/kelvra/kelvra.ini"));
    ASSERT_TRUE(ini.open(QIODevice::WriteOnly));
    ini.write(
        "[General]\nUpdateServerHost=127.0.0.1:9\n"
        "UpdateAppKey=0123456789abcdefABCDEF0123456789\n");
    ini.close();

    QProcess program;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("HOME", home.path());
    env.insert("XDG_CONFIG_HOME", home.filePath("config"));
    env.insert("XDG_DATA_HOME", home.filePath("data"));
    env.insert("XDG_CACHE_HOME", home.filePath("cache"));
    env.insert("XDG_RUNTIME_DIR", home.filePath("runtime"));
    env.insert("QT_QPA_PLATFORM", "offscreen");
    program.setProcessEnvironment(env);
    program.setProcessChannelMode(QProcess::MergedChannels);
    // unshare runs the program in its own process (no fork): the pid is the program's.
    program.start("unshare", {"--net", prefix.path() + "/bin/kelvra"});
    ASSERT_TRUE(program.waitForStarted(10000));
    const QString maps = QStringLiteral("/proc/%1/maps").arg(program.processId());
    const QByteArray module = QFile::encodeName(prefix.path() + "/lib/kelvra/kelvra-http.so");
    const bool opened = kelvra::test::pumpUntil(
        [&] { return kelvra::test::readFileBytes(maps).contains(module); }, 60000);
    program.terminate();
    EXPECT_TRUE(program.waitForFinished(20000));
    EXPECT_TRUE(opened) << program.readAll().constData();
}

// PulseAudio reads the installed folder as it reads its default.pa.d, PipeWire's PulseAudio service
// as one of its pipewire-pulse.conf.d folders; each then has the output "VoriReruv" from its start.
TEST(Install, SoundServersStartedWithTheInstalledDropInsHaveTheCastsOutput) {
    QTemporaryDir prefix;
    install(prefix);
    if (HasFatalFailure()) return;
    auto sinks = [](const QProcessEnvironment& env) {
        QProcess pactl;
        pactl.setProcessEnvironment(env);
        pactl.start("pactl", {"list", "short", "sinks"});
        if (!pactl.waitForFinished(10000) || pactl.exitCode() != 0) return QStringList();
        QStringList names;
        for (const QString& line : QString::fromUtf8(pactl.readAllStandardOutput()).split('\n'))
            if (const QStringList fields = line.split('\t'); fields.size() > 1) names << fields[1];
        return names;
    };

    if (!kelvra::test::PrivatePulseAudio::available()) {
        std::cout << "PulseAudio is not installed: its drop-in is not tried\n";
    } else {
        kelvra::test::PrivatePulseAudio pulse;
        QString error;
        ASSERT_TRUE(pulse.start({.virtualSink = false,
                                 .otherSink = false,
                                 .includeFolder = prefix.filePath(kPulseAudioDropIns)},
                                &error))
            << error.toStdString();
        EXPECT_EQ(sinks(QProcessEnvironment::systemEnvironment()), QStringList{"VoriReruv"});
    }

    if (!kelvra::test::PrivatePipeWire::available() ||
        QStandardPaths::findExecutable("pipewire-pulse").isEmpty()) {
        std::cout << "PipeWire's PulseAudio service is not installed: its drop-in is not tried\n";
        return;
    }
    kelvra::test::PrivatePipeWire pipewire;
    QString error;
    ASSERT_TRUE(pipewire.start(&error)) << error.toStdString();
    // The user's configuration folder of the service holds the installed folder, as the system's
    // does for the prefix /usr.
    QTemporaryDir config;
    ASSERT_TRUE(QDir().mkpath(config.filePath("pipewire")));
    ASSERT_TRUE(QFile::link(prefix.filePath(kPipeWireDropIns),
                            config.filePath("pipewire/pipewire-pulse.conf.d")));
    QProcessEnvironment env = pipewire.environment();
    env.insert("XDG_CONFIG_HOME", config.path());
    QProcess service;
    service.setProcessEnvironment(env);
    service.setProcessChannelMode(QProcess::MergedChannels);
    service.start("pipewire-pulse", {});
    ASSERT_TRUE(service.waitForStarted(5000));
    const QString socket = pipewire.runtimeDir() + "/pulse/native";
    env.insert("PULSE_SERVER", "unix:" + socket);
    QStringList names;
    EXPECT_TRUE(kelvra::test::pumpUntil(
        [&] { return (names = sinks(env)).contains("VoriReruv"); }, 30000))
        << names.join(' ').toStdString() << service.readAll().constData();
    service.terminate();
    service.waitForFinished(5000);
}

}  // namespace
