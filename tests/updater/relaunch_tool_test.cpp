// The relaunch tool as a program: it waits for the given process to end, puts the unpacked
// application folder in place of the installed one and starts the application. It replaces only a
// folder that holds nothing but its manifest's files, with a folder that holds exactly its own
// manifest's files; any refusal leaves the installed folder byte for byte as it was and starts it.
#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

#include <sys/stat.h>

#include "support/TestUtil.h"

using kelvra::test::pumpUntil;

namespace {

void writeFile(const QString& path, const QByteArray& bytes, bool executable = false) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(bytes);
    file.close();
    if (executable) file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

// A stand-in application folder: "kelvra" writes `marker` and where its standard output goes
// into the file `started` when run; the manifest lists kelvra, version and lib/data.
void makeApplication(const QString& folder, const QByteArray& marker, const QString& started,
                     const QByteArray& shell = "/bin/sh") {
    writeFile(folder + "/kelvra",
              "#!" + shell + "\necho " + marker + " $(readlink /proc/$$/fd/1) > '" +
                  QFile::encodeName(started) + "'\n",
              true);
    writeFile(folder + "/version", marker);
    writeFile(folder + "/lib/data", marker);
    writeFile(folder + "/kelvra.manifest",
              "# test\nversion 2.0\nkelvra\nversion\nlib/data\n");
}

// Every entry below `folder` with its type, mode, size, modification time and contents.
QStringList snapshot(const QString& folder) {
    QStringList out;
    QDirIterator it(folder, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        struct stat st {};
        lstat(QFile::encodeName(path).constData(), &st);
        out << QStringLiteral("%1 %2 %3 %4.%5 %6")
                   .arg(QDir(folder).relativeFilePath(path))
                   .arg(st.st_mode, 0, 8)
                   .arg(st.st_size)
                   .arg(st.st_mtim.tv_sec)
                   .arg(st.st_mtim.tv_nsec)
                   .arg(QString::fromLatin1(
                       QCryptographicHash::hash(kelvra::test::readFileBytes(path),
                                                QCryptographicHash::Sha256)
                           .toHex()));
    }
    out.sort();
    return out;
}

QByteArray readFile(const QString& path) { return kelvra::test::readFileBytes(path).trimmed(); }

class RelaunchToolTest : public ::testing::Test {
protected:
    void SetUp() override {
        app_ = dir_.path() + "/Kelvra";
        update_ = dir_.path() + "/cache/Kelvra 1";
        started_ = dir_.path() + "/started";
        makeApplication(app_, "old", started_);
        writeFile(update_ + "/Kelvra.zip", {});
    }

    // Starts the tool for the process `pid`.
    void startTool(QProcess& tool, qint64 pid) {
        tool.setProgram(RELAUNCH_BINARY);
        tool.setArguments({app_, app_, QString::number(pid), update_, "1", "1"});
        tool.setProcessChannelMode(QProcess::MergedChannels);
        tool.start();
        ASSERT_TRUE(tool.waitForStarted(5000));
    }
    // Runs the tool for a process that does not exist; its output.
    QByteArray runTool(int* exitCode) {
        QProcess tool;
        startTool(tool, 999999999);
        EXPECT_TRUE(tool.waitForFinished(20000));
        *exitCode = tool.exitCode();
        return tool.readAll();
    }
    // Only the application folder, the cache and the started marker lie beside each other: no
    // work folder is left.
    std::string besideTheFolder() const {
        return QDir(dir_.path())
            .entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Name)
            .join(' ')
            .toStdString();
    }

    QTemporaryDir dir_;
    QString app_, update_, started_;
};

TEST_F(RelaunchToolTest, ReplacesTheFolderAfterTheProcessEndsAndStartsTheNewBuild) {
    makeApplication(update_ + "/Kelvra", "new", started_);
    QProcess running;  // the application that is being updated
    running.start("sleep", {"600"});
    ASSERT_TRUE(running.waitForStarted(5000));

    QProcess tool;
    startTool(tool, running.processId());
    QByteArray output;
    ASSERT_TRUE(pumpUntil(
        [&] {
            tool.waitForReadyRead(50);
            output += tool.readAll();
            return output.contains("waiting for process");
        },
        10000));
    // Still running: nothing is touched yet.
    EXPECT_EQ(readFile(app_ + "/version"), "old");
    EXPECT_FALSE(QFile::exists(started_));

    running.kill();
    ASSERT_TRUE(tool.waitForFinished(20000));
    output += tool.readAll();
    EXPECT_EQ(tool.exitCode(), 0) << output.constData();
    EXPECT_EQ(readFile(app_ + "/version"), "new");
    EXPECT_EQ(readFile(app_ + "/lib/data"), "new");
    // Started with its standard streams away from the ones the quitting copy had.
    ASSERT_TRUE(pumpUntil([&] { return readFile(started_) == "new /dev/null"; }, 10000))
        << readFile(started_).constData();
    EXPECT_EQ(besideTheFolder(), "Kelvra cache started");
}

// Every refusal: the installed folder stays byte for byte as it was, and it is started.
TEST_F(RelaunchToolTest, RefusalsLeaveTheInstalledFolderAsItWasAndStartIt) {
    struct Row {
        const char* name;
        std::function<void()> arrange;
        int exitCode;
        const char* says;
    };
    const std::vector<Row> rows = {
        {"a foreign file beside the executable",
         [&] {
             makeApplication(update_ + "/Kelvra", "new", started_);
             writeFile(app_ + "/other-program", "#!/bin/sh\n", true);
         },
         3, "refused"},
        {"a foreign folder in a sub-folder",
         [&] {
             makeApplication(update_ + "/Kelvra", "new", started_);
             QDir().mkpath(app_ + "/lib/plugins");
         },
         3, "refused"},
        {"a folder without a manifest",
         [&] {
             makeApplication(update_ + "/Kelvra", "new", started_);
             QFile::remove(app_ + "/kelvra.manifest");
         },
         3, "refused"},
        {"an unpacked folder with a file its manifest lacks",
         [&] {
             makeApplication(update_ + "/Kelvra", "new", started_);
             writeFile(update_ + "/Kelvra/extra", "x");
         },
         1, "does not list"},
        {"an unpacked folder missing a listed file",
         [&] {
             makeApplication(update_ + "/Kelvra", "new", started_);
             QFile::remove(update_ + "/Kelvra/lib/data");
         },
         1, "lacks"},
        {"nothing unpacked", [] {}, 1, "no application folder"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        QDir(app_).removeRecursively();
        QDir(update_).removeRecursively();
        QFile::remove(started_);
        makeApplication(app_, "old", started_);
        writeFile(update_ + "/Kelvra.zip", {});
        row.arrange();
        const QStringList before = snapshot(app_);
        int exitCode = -1;
        const QByteArray output = runTool(&exitCode);
        EXPECT_EQ(exitCode, row.exitCode) << output.constData();
        EXPECT_TRUE(output.contains(row.says)) << output.constData();
        EXPECT_EQ(snapshot(app_), before);
        ASSERT_TRUE(pumpUntil([&] { return readFile(started_) == "old /dev/null"; }, 10000));
        EXPECT_EQ(besideTheFolder(), "Kelvra cache started");
    }
}

TEST_F(RelaunchToolTest, TheOldFolderReturnsWhenTheNewBuildCannotStart) {
    // The new build's executable names an interpreter that does not exist.
    makeApplication(update_ + "/Kelvra", "new", started_, "/nonexistent/sh");
    const QStringList before = snapshot(app_);
    int exitCode = -1;
    const QByteArray output = runTool(&exitCode);
    EXPECT_EQ(exitCode, 1) << output.constData();
    EXPECT_TRUE(output.contains("the old folder goes back")) << output.constData();
    EXPECT_EQ(snapshot(app_), before);
    ASSERT_TRUE(pumpUntil([&] { return readFile(started_) == "old /dev/null"; }, 10000));
    EXPECT_EQ(besideTheFolder(), "Kelvra cache started");
}

TEST_F(RelaunchToolTest, RefusesAWrongCommandLine) {
    for (const QStringList& args : {QStringList{app_, app_, "12", update_, "1"},
                                    QStringList{app_, app_, "x12", update_, "1", "1"}}) {
        QProcess tool;
        tool.start(RELAUNCH_BINARY, args);
        ASSERT_TRUE(tool.waitForFinished(10000));
        EXPECT_EQ(tool.exitCode(), 2);
    }
    EXPECT_FALSE(QFile::exists(started_));
}

}  // namespace
