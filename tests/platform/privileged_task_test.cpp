// The administrator task runner against a stand-in pkexec on PATH: no real rights are ever asked
// for. The stand-in runs the command as the test user, or ends as pkexec does when the user
// dismisses or is refused the authorisation.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include "Platform/PrivilegedTask.h"
#include "support/TestUtil.h"

namespace kelvra {
namespace {

class PrivilegedTaskTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir_.isValid());
        oldPath_ = qgetenv("PATH");
        QDir(dir_.path()).mkpath("bin");
        QFile script(dir_.filePath("bin/pkexec"));
        ASSERT_TRUE(script.open(QIODevice::WriteOnly));
        script.write(
            "#!/bin/sh\n"
            "case \"$KELVRA_TEST_PKEXEC\" in\n"
            "cancel) echo 'Error executing command as another user: Request dismissed' >&2; "
            "exit 126;;\n"
            "refuse) echo 'Error executing command as another user: Not authorized' >&2; "
            "exit 127;;\n"
            "esac\n"
            "exec \"$@\"\n");
        script.close();
        script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        usePath(dir_.filePath("bin") + ":" + QString::fromLocal8Bit(oldPath_));
        qunsetenv("KELVRA_TEST_PKEXEC");
    }
    void TearDown() override {
        qputenv("PATH", oldPath_);
        qunsetenv("KELVRA_TEST_PKEXEC");
    }
    static void usePath(const QString& path) { qputenv("PATH", path.toLocal8Bit()); }

    QTemporaryDir dir_;
    QByteArray oldPath_;
};

TEST_F(PrivilegedTaskTest, GrantedTaskGivesItsOutput) {
    PrivilegedTask task;
    EXPECT_EQ(task.runScriptWithAdmin("printf 'h\\303\\251llo'; echo oops >&2"), "h\u00e9llo");
    EXPECT_TRUE(task.granted());
    // A command that itself ends with pkexec's failure codes still ran.
    EXPECT_EQ(task.runScriptWithAdmin("printf ran; exit 127"), "ran");
    EXPECT_EQ(task.lastLaunch(), PrivilegedTask::Launch::Started);
    EXPECT_EQ(task.runScriptWithAdmin("no-such-command-kelvra 2>/dev/null"), "");
    EXPECT_TRUE(task.granted());
    // Output that is not UTF-8 is reported as success without text.
    EXPECT_EQ(task.runScriptWithAdmin("printf '\\377\\376'"), "grandSucceed");
}

TEST_F(PrivilegedTaskTest, TaskThatCannotRunGivesGrantError) {
    struct Case {
        const char* mode;  // stand-in behaviour; nullptr: no pkexec on PATH at all
        PrivilegedTask::Launch launch;
    };
    for (const Case& c : {Case{"cancel", PrivilegedTask::Launch::Cancelled},
                          Case{"refuse", PrivilegedTask::Launch::Refused},
                          Case{nullptr, PrivilegedTask::Launch::Unavailable}}) {
        SCOPED_TRACE(c.mode ? c.mode : "no pkexec");
        if (c.mode)
            qputenv("KELVRA_TEST_PKEXEC", c.mode);
        else
            usePath(dir_.filePath("empty"));
        const QString marker = dir_.filePath(QStringLiteral("ran-%1").arg(c.mode ? c.mode : "x"));
        PrivilegedTask task;
        EXPECT_EQ(task.runScriptWithAdmin(PrivilegedTask::adminCommand({"touch", marker})),
                  "grantError");
        EXPECT_FALSE(task.granted());
        EXPECT_EQ(task.lastLaunch(), c.launch);
        EXPECT_FALSE(QFileInfo::exists(marker));

        PrivilegedTask reset;
        EXPECT_EQ(reset.runScriptWithAdminForResetAuthority(
                      PrivilegedTask::adminCommand({"touch", marker})),
                  -1);
        EXPECT_EQ(reset.lastLaunch(), c.launch);
        EXPECT_FALSE(QFileInfo::exists(marker));
    }
}

TEST_F(PrivilegedTaskTest, PathHoldingShellTextStaysOneArgument) {
    const QString inject = dir_.filePath("injected");
    for (const QString& name :
         {QStringLiteral("it's here"), QStringLiteral("a'; touch '%1'; echo '").arg(inject),
          QStringLiteral("$(touch %1)`touch %1`\"; touch %1 #").arg(inject),
          QStringLiteral("line\nbreak' \\' \\")}) {
        SCOPED_TRACE(name.toStdString());
        const QString path = dir_.filePath("made/" + name);
        PrivilegedTask task;
        EXPECT_EQ(task.runScriptWithAdmin(PrivilegedTask::adminCommand({"mkdir", "-p", path})), "");
        EXPECT_TRUE(QFileInfo(path).isDir());
        EXPECT_FALSE(QFileInfo::exists(inject));
    }
}

TEST_F(PrivilegedTaskTest, ResetAuthorityTaskRunsOnWithoutBeingAwaited) {
    const QString done = dir_.filePath("done");
    PrivilegedTask task;
    // The command waits for a file that the test makes only after the call has returned.
    const QString go = dir_.filePath("go");
    const QString command =
        QStringLiteral("while [ ! -e %1 ]; do sleep 0.05; done; touch %2")
            .arg(PrivilegedTask::shellQuote(go), PrivilegedTask::shellQuote(done));
    EXPECT_EQ(task.runScriptWithAdminForResetAuthority(command), 0);
    EXPECT_EQ(task.lastLaunch(), PrivilegedTask::Launch::Started);
    EXPECT_FALSE(QFileInfo::exists(done));
    QFile(go).open(QIODevice::WriteOnly);
    EXPECT_TRUE(test::pumpUntil([&] { return QFileInfo::exists(done); }, 20000));
    // The finished task's process object goes away by itself.
    EXPECT_TRUE(test::pumpUntil([&] { return task.findChildren<QObject*>().isEmpty(); }, 20000));
}

}  // namespace
}  // namespace kelvra
