// Start-up and single-instance behaviour of the real executable, each run in a fresh home.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSettings>
#include <QTemporaryDir>

#include <sqlite3.h>

#include "support/TestUtil.h"

namespace {

class AppStartup : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(home_.isValid());
        for (const char* sub : {"config", "data", "cache", "runtime", "runtime2"})
            QDir(home_.path()).mkpath(sub);
        for (const char* runtime : {"/runtime", "/runtime2"})
            QFile::setPermissions(home_.path() + runtime,
                                  QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }

    std::unique_ptr<QProcess> start(bool probe, const QString& runtime = "runtime") {
        auto p = std::make_unique<QProcess>();
        p->setProcessEnvironment(environment(probe, runtime));
        p->setProgram(KELVRA_TESTHOOKS_BINARY);
        p->start();
        EXPECT_TRUE(p->waitForStarted(5000));
        return p;
    }

    QProcessEnvironment environment(bool probe, const QString& runtime = "runtime") {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("HOME", home_.path());
        env.insert("XDG_CONFIG_HOME", home_.path() + "/config");
        env.insert("XDG_DATA_HOME", home_.path() + "/data");
        env.insert("XDG_CACHE_HOME", home_.path() + "/cache");
        env.insert("XDG_RUNTIME_DIR", home_.path() + "/" + runtime);
        env.insert("QT_QPA_PLATFORM", "offscreen");
        // The search of the device list goes to loopback only, never broadcast on the host's network.
        env.insert("KELVRA_TEST_SEARCH_TARGET", "127.0.0.1:9");
        if (probe) env.insert("KELVRA_STARTUP_PROBE", "1");
        return env;
    }

    QString logText() {
        QDirIterator it(home_.path() + "/cache/com.kelvra.Kelvra", QDir::Files);
        QString all;
        while (it.hasNext()) {
            QFile f(it.next());
            if (f.open(QIODevice::ReadOnly)) all += QString::fromUtf8(f.readAll());
        }
        return all;
    }

    QTemporaryDir home_;
};

TEST_F(AppStartup, FirstLaunchStoresItsDefaultsCreatesTheStoreAndLogs) {
    auto app = start(true);
    ASSERT_TRUE(app->waitForFinished(20000));
    EXPECT_EQ(app->exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(app->exitCode(), 0) << app->readAllStandardError().toStdString();
    EXPECT_TRUE(app->readAllStandardOutput().contains("kelvra-startup-monotonic-ns"));

    QSettings ini(home_.path() + "/config/kelvra/kelvra.ini", QSettings::IniFormat);
    EXPECT_EQ(ini.value("FirstTimeInstallPkg").toString(), "NotFirstTimeInstallPkg");
    EXPECT_EQ(ini.value("rsAskFirstTime").toString(), "1");
    EXPECT_EQ(ini.value("axAskFirstTime").toString(), "1");
    EXPECT_EQ(ini.value("ClientFirstTimeInstall").toString(), "isFirstTimeInstall");
    EXPECT_EQ(ini.value("kKeepScreenRatioKey").toString(), "1");
    EXPECT_EQ(ini.value("MacClientAutoAccept").toString(), "true");

    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open_v2((home_.path() + "/data/kelvra/default.sqlite3").toUtf8().constData(),
                              &db, SQLITE_OPEN_READONLY, nullptr),
              SQLITE_OK);
    sqlite3_stmt* st = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "PRAGMA user_version", -1, &st, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_int(st, 0), 1);
    sqlite3_finalize(st);
    sqlite3_close(db);

    const QString log = logText();
    const QStringList lines = log.split('\n', Qt::SkipEmptyParts);
    ASSERT_GE(lines.size(), 3);
    EXPECT_TRUE(lines[0].endsWith(QString(94, '*'))) << lines[0].toStdString();
    EXPECT_TRUE(log.contains("<applicationDidFinishLaunching no ssid> change view"));
    EXPECT_TRUE(log.contains("Language : "));

    // A second launch keeps what the first stored and records that it is not the first.
    auto again = start(true);
    ASSERT_TRUE(again->waitForFinished(20000));
    EXPECT_EQ(again->exitCode(), 0);
    QSettings ini2(home_.path() + "/config/kelvra/kelvra.ini", QSettings::IniFormat);
    EXPECT_EQ(ini2.value("ClientFirstTimeInstall").toString(), "isFirstTimeInstall");
}

TEST_F(AppStartup, ASecondCopyShowsTheFirstOnesWindowAndEndsItself) {
    auto first = start(false);
    ASSERT_TRUE(kelvra::test::pumpUntil([&] { return logText().contains("Language : "); }, 20000));
    // The second copy is started with another runtime folder (as by a script that sets one where
    // the first was started without): it still finds the first.
    auto second = start(false, "runtime2");
    ASSERT_TRUE(second->waitForFinished(10000));
    EXPECT_EQ(second->exitCode(), 0);
    EXPECT_TRUE(kelvra::test::pumpUntil(
        [&] { return logText().contains("reopen: the main window comes forward"); }, 5000));
    EXPECT_EQ(first->state(), QProcess::Running);

    // SIGTERM takes the orderly quit path.
    first->terminate();
    ASSERT_TRUE(first->waitForFinished(10000));
    EXPECT_EQ(first->exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(first->exitCode(), 0);
}

// A lock that cannot be made (here its folder is a file) is not another copy: the start fails
// with a reason on the console and in the log, and a window says what could not be made and where;
// once it is closed, the process ends with a non-zero status.
TEST_F(AppStartup, ALockThatCannotBeMadeFailsWithItsReason) {
    QFile blocker(home_.path() + "/data/kelvra");
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    auto app = start(true);
    ASSERT_TRUE(app->waitForFinished(20000));
    EXPECT_EQ(app->exitStatus(), QProcess::NormalExit);
    EXPECT_NE(app->exitCode(), 0);
    const QString console = QString::fromUtf8(app->readAllStandardError());
    EXPECT_TRUE(console.contains("cannot start: the lock")) << console.toStdString();
    EXPECT_FALSE(console.contains("another copy is running")) << console.toStdString();
    EXPECT_TRUE(logText().contains("cannot start: the lock"));
    const QString shown = QString::fromUtf8(app->readAllStandardOutput());
    EXPECT_TRUE(shown.contains("kelvra-test start-failure It could not make its data folder: | " +
                               home_.path() + "/data/kelvra | ("))
        << shown.toStdString();

    // A data folder that is a folder but takes no new file: the lock file is named.
    QFile::remove(home_.path() + "/data/kelvra");
    QDir(home_.path()).mkpath("data/kelvra");
    QFile::setPermissions(home_.path() + "/data/kelvra", QFile::ReadOwner | QFile::ExeOwner);
    if (QFile probe(home_.path() + "/data/kelvra/probe"); probe.open(QIODevice::WriteOnly))
        return;  // rights that ignore file permissions (root): the folder takes the lock
    auto again = start(true);
    ASSERT_TRUE(again->waitForFinished(20000));
    EXPECT_NE(again->exitCode(), 0);
    EXPECT_TRUE(again->readAllStandardOutput().contains(
        ("the lock file in its data folder: | " + home_.path() + "/data/kelvra/kelvra.lock")
            .toUtf8()));
    QFile::setPermissions(home_.path() + "/data/kelvra",
                          QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

// What the program keeps in the home (the settings, the records, the logs) is the user's alone
// after a start under the umask 000, and after a start over files an earlier version left readable
// by all.
TEST_F(AppStartup, WhatItKeepsInTheHomeIsTheUsersAlone) {
    const struct {
        const char* folder;
        QStringList files;  // name filters
    } kept[] = {
        {"config/kelvra", {"kelvra.ini"}},
        {"data/kelvra", {"*.sqlite3*"}},
        {"cache/com.kelvra.Kelvra", {"kelvra *.log"}},
    };
    // Group's and others' bits.
    auto mode = [](const QString& path) {
        struct stat info {};
        return ::stat(QFile::encodeName(path).constData(), &info) == 0 ? info.st_mode & 077 : 0777u;
    };
    for (const bool earlier : {false, true}) {
        SCOPED_TRACE(earlier ? "over an earlier version's files" : "under the umask 000");
        if (earlier) {
            for (const auto& k : kept) {
                const QDir folder(home_.path() + "/" + k.folder);
                ::chmod(QFile::encodeName(folder.path()).constData(), 0755);
                for (const QString& name : folder.entryList(k.files, QDir::Files))
                    ::chmod(QFile::encodeName(folder.filePath(name)).constData(), 0644);
            }
        }
        QProcess app;
        app.setProcessEnvironment(environment(true));
        app.setProgram(KELVRA_TESTHOOKS_BINARY);
        app.setChildProcessModifier([] { ::umask(0); });
        app.start();
        ASSERT_TRUE(app.waitForFinished(20000));
        EXPECT_EQ(app.exitCode(), 0) << app.readAllStandardError().toStdString();
        for (const auto& k : kept) {
            SCOPED_TRACE(k.folder);
            const QDir folder(home_.path() + "/" + k.folder);
            EXPECT_EQ(mode(folder.path()), 0u);
            const QStringList files = folder.entryList(k.files, QDir::Files);
            EXPECT_FALSE(files.isEmpty());
            for (const QString& name : files)
                EXPECT_EQ(mode(folder.filePath(name)), 0u) << name.toStdString();
        }
    }
}

// A console nobody reads (both outputs on a pipe whose reader is gone) does not kill the start.
TEST_F(AppStartup, AConsoleNobodyReadsDoesNotEndTheApplication) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ::close(fds[0]);
    auto app = std::make_unique<QProcess>();
    app->setProcessEnvironment(environment(true));
    app->setProgram(KELVRA_TESTHOOKS_BINARY);
    app->setChildProcessModifier([w = fds[1]] {
        ::dup2(w, STDOUT_FILENO);
        ::dup2(w, STDERR_FILENO);
    });
    app->start();
    ASSERT_TRUE(app->waitForStarted(5000));
    ::close(fds[1]);
    ASSERT_TRUE(app->waitForFinished(20000));
    EXPECT_EQ(app->exitStatus(), QProcess::NormalExit) << "ended by a signal";
    EXPECT_EQ(app->exitCode(), 0);
}

// --help and --version print and end before the display, the lock or the settings, and an option
// the program does not take is refused there (status 2, its name and the way to the help on
// standard error): they work without a display, leave a fresh home untouched, and leave a running
// copy alone. Qt's own options still reach Qt.
TEST_F(AppStartup, HelpVersionAndUnknownOptionsEndWithoutADisplayTheLockOrTheSettings) {
    auto run = [&](const char* option, int status = 0, QByteArray* err = nullptr) {
        QProcess p;
        QProcessEnvironment env = environment(false);
        env.remove("DISPLAY");
        env.remove("WAYLAND_DISPLAY");
        env.remove("QT_QPA_PLATFORM");  // xcb, which would fail without a display
        p.setProcessEnvironment(env);
        p.start(KELVRA_TESTHOOKS_BINARY, {option});
        EXPECT_TRUE(p.waitForFinished(10000)) << option;
        EXPECT_EQ(p.exitStatus(), QProcess::NormalExit) << option;
        const QByteArray stderrText = p.readAllStandardError();
        EXPECT_EQ(p.exitCode(), status) << option << ": " << stderrText.toStdString();
        if (err) *err = stderrText;
        return p.readAllStandardOutput();
    };
    EXPECT_EQ(run("--version"), "kelvra " KELVRA_VERSION "\n");
    const QByteArray help = run("--help");
    EXPECT_TRUE(help.startsWith("Usage: kelvra")) << help.toStdString();
    EXPECT_TRUE(help.contains("--version")) << help.toStdString();
    QByteArray refused;
    EXPECT_EQ(run("--no-such-option", 2, &refused), "");
    EXPECT_EQ(refused,
              "kelvra: unrecognized option '--no-such-option'\n"
              "Try 'kelvra --help' for more information.\n");
    for (const char* sub : {"config/kelvra", "data/kelvra", "cache/com.kelvra.Kelvra"})
        EXPECT_FALSE(QFileInfo::exists(home_.path() + "/" + sub)) << sub;

    auto first = start(false);
    ASSERT_TRUE(kelvra::test::pumpUntil([&] { return logText().contains("Language : "); }, 20000));
    EXPECT_EQ(run("-h").left(12), "Usage: kelvr");
    EXPECT_EQ(run("--version"), "kelvra " KELVRA_VERSION "\n");
    kelvra::test::pumpFor(300);
    EXPECT_FALSE(logText().contains("reopen")) << "a running copy was asked to show its window";
    EXPECT_EQ(first->state(), QProcess::Running);
    first->terminate();
    ASSERT_TRUE(first->waitForFinished(10000));

    // Qt's own option, with its value, is Qt's: without a display, "-platform offscreen" starts
    // the window.
    QProcess qtOption;
    QProcessEnvironment env = environment(true);
    env.remove("DISPLAY");
    env.remove("WAYLAND_DISPLAY");
    env.remove("QT_QPA_PLATFORM");
    qtOption.setProcessEnvironment(env);
    qtOption.start(KELVRA_TESTHOOKS_BINARY, {"-platform", "offscreen"});
    ASSERT_TRUE(qtOption.waitForFinished(20000));
    EXPECT_EQ(qtOption.exitCode(), 0) << qtOption.readAllStandardError().toStdString();
    EXPECT_TRUE(qtOption.readAllStandardOutput().contains("kelvra-startup-monotonic-ns"));
}

TEST_F(AppStartup, TwoCopiesStartedAtOnceLeaveExactlyOneRunning) {
    auto a = start(false);
    auto b = start(false);
    ASSERT_TRUE(kelvra::test::pumpUntil(
        [&] { return a->state() == QProcess::NotRunning || b->state() == QProcess::NotRunning; },
        20000));
    kelvra::test::pumpFor(500);
    const int running = (a->state() == QProcess::Running) + (b->state() == QProcess::Running);
    EXPECT_EQ(running, 1);
    for (auto* p : {a.get(), b.get()}) {
        if (p->state() == QProcess::Running) {
            p->terminate();
            ASSERT_TRUE(p->waitForFinished(10000));
        }
        EXPECT_EQ(p->exitCode(), 0);
    }
}

}  // namespace
