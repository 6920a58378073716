// The relaunch tool as a program: it waits for the given process to end, puts the unpacked
// application folder in place of the installed one and starts the application; when there is
// nothing to install it starts the installed application as it is.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include "support/TestUtil.h"

using kelvra::test::pumpUntil;

namespace {

// A stand-in application folder: "kelvra" writes `marker` and where its standard output goes
// into the file `started` when run.
void makeApplication(const QString& folder, const QByteArray& marker, const QString& started) {
    QDir().mkpath(folder);
    QFile exe(folder + "/kelvra");
    ASSERT_TRUE(exe.open(QIODevice::WriteOnly));
    exe.write("#!/bin/sh\necho " + marker + " $(readlink /proc/$$/fd/1) > '" +
              QFile::encodeName(started) + "'\n");
    exe.close();
    exe.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    QFile data(folder + "/version");
    ASSERT_TRUE(data.open(QIODevice::WriteOnly));
    data.write(marker);
}

QByteArray readFile(const QString& path) { return kelvra::test::readFileBytes(path).trimmed(); }

class RelaunchToolTest : public ::testing::Test {
protected:
    void SetUp() override {
        app_ = dir_.path() + "/Kelvra";
        update_ = dir_.path() + "/cache/Kelvra 1";
        started_ = dir_.path() + "/started";
        makeApplication(app_, "old", started_);
        QDir().mkpath(update_);
        QFile package(update_ + "/Kelvra.zip");
        ASSERT_TRUE(package.open(QIODevice::WriteOnly));
    }

    // Starts the tool for the process `pid`.
    void startTool(QProcess& tool, qint64 pid) {
        tool.setProgram(RELAUNCH_BINARY);
        tool.setArguments({app_, app_, QString::number(pid), update_, "1", "1"});
        tool.setProcessChannelMode(QProcess::MergedChannels);
        tool.start();
        ASSERT_TRUE(tool.waitForStarted(5000));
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
    // Started with its standard streams away from the ones the quitting copy had.
    ASSERT_TRUE(pumpUntil([&] { return readFile(started_) == "new /dev/null"; }, 10000))
        << readFile(started_).constData();
    // Only the application folder remains beside it: the old copy and the staging copy are gone.
    EXPECT_EQ(QDir(dir_.path())
                  .entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Name)
                  .join(' ')
                  .toStdString(),
              "Kelvra cache started");
}

TEST_F(RelaunchToolTest, WithoutAnUnpackedFolderTheInstalledOneStaysAndStarts) {
    QProcess tool;
    startTool(tool, 999999999);  // no such process
    ASSERT_TRUE(tool.waitForFinished(20000));
    EXPECT_EQ(tool.exitCode(), 1);
    EXPECT_EQ(readFile(app_ + "/version"), "old");
    ASSERT_TRUE(pumpUntil([&] { return readFile(started_) == "old /dev/null"; }, 10000));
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
