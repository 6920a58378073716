// Serial queues at the end of the application: work already queued on a retired queue runs before
// the process ends, and timers not yet due neither run nor hold the end up. The queues are left
// behind by a child program (support/queue_exit_child_main.cpp) whose main returns at once.
#include <gtest/gtest.h>

#include <QProcess>

namespace {

struct ExitCase {
    const char* what;
    const char* expectedOutput;
};

TEST(SerialQueueAtExit, QueuedWorkRunsAndTimersNotYetDueAreDropped) {
    const ExitCase cases[] = {
        {"work", "work ran\n"},
        {"timers", ""},
    };
    for (const ExitCase& c : cases) {
        SCOPED_TRACE(c.what);
        QProcess child;
        child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        child.start(QStringLiteral(QUEUE_EXIT_CHILD_BINARY), {QString::fromLatin1(c.what)});
        ASSERT_TRUE(child.waitForStarted(30000));
        // Far below the timers' 60 s: the end waits for queued work, not for timers.
        ASSERT_TRUE(child.waitForFinished(30000));
        EXPECT_EQ(child.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(child.exitCode(), 0);
        EXPECT_EQ(child.readAllStandardOutput().toStdString(), c.expectedOutput);
    }
}

}  // namespace
