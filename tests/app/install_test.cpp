// `cmake --install` into a temporary prefix: the program in a folder of its own (the folder an
// update may replace, with its manifest), the launcher, the menu entry, the icons and what software
// centres read. The test prints what it put where.
#include <gtest/gtest.h>

#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QImage>
#include <QProcess>
#include <QTemporaryDir>

#include <unistd.h>

#include <iostream>

#include "UpdateMain/Relaunch/ApplicationLayout.h"
#include "support/TestUtil.h"

namespace {

TEST(Install, PutsEachPieceInItsPlaceUnderThePrefix) {
    QTemporaryDir prefix;
    QProcess cmake;
    cmake.setProcessChannelMode(QProcess::MergedChannels);
    cmake.start(KELVRA_CMAKE_COMMAND, {"--install", KELVRA_BUILD_DIR, "--prefix", prefix.path()});
    ASSERT_TRUE(cmake.waitForFinished(120000));
    const QByteArray log = cmake.readAll();
    ASSERT_EQ(cmake.exitCode(), 0) << log.constData();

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
        "lib/kelvra/kelvra (executable)",
        "lib/kelvra/kelvra-relaunch (executable)",
        "lib/kelvra/kelvra.manifest",
        "share/applications/kelvra.desktop",
        "share/metainfo/com.kelvra.Kelvra.metainfo.xml",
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

}  // namespace
