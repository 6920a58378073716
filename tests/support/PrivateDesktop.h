#pragma once
// A private desktop the way a user has one: a fresh Xvfb of 1366 x 768 at `scale` (its pixels
// scaled with it) with openbox as the window manager that decorates, places, minimises and
// focuses the windows and keeps virtual desktops.
//
// runOnPrivateDesktop runs one test of the calling executable as a child process there, on xcb
// with QT_SCALE_FACTOR `scale`. `env` is the child's environment to start from (DISPLAY,
// QT_QPA_PLATFORM and QT_SCALE_FACTOR are set here). Skips the calling test where Xvfb cannot
// start; use with ASSERT_NO_FATAL_FAILURE and check ::testing::Test::IsSkipped(). `output` gets
// what the child wrote, `exitCode` its end.
//
// runAtScaleOneAndTwo runs such a test at scale 1 and then 2, with KELVRA_GRAB_DIR naming a folder
// for its grabs (KELVRA_GRAB_OUT, or a temporary one), and hands each run to `check`. It stops at
// the first fatal failure, and where the desktop cannot start (the calling test is skipped then);
// use with ASSERT_NO_FATAL_FAILURE.
//
// Main thread only.
#include <QByteArray>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>

#include <functional>
#include <memory>
#include <string>

namespace kelvra::test {

class PrivateXvfb;

class PrivateDesktop {
public:
    PrivateDesktop();
    ~PrivateDesktop();  // openbox, then the server
    // Starts both and waits until the window manager runs; skips the calling test without Xvfb.
    // Use with ASSERT_NO_FATAL_FAILURE and check IsSkipped().
    void start(int scale = 1);
    // ":N".
    const std::string& display() const;
    // `env` with DISPLAY set to this desktop.
    QProcessEnvironment environment(QProcessEnvironment env) const;

private:
    std::unique_ptr<PrivateXvfb> xvfb_;
    QProcess wm_;
};

void runOnPrivateDesktop(int scale, const char* gtestFilter, QProcessEnvironment env, int timeoutMs,
                         QByteArray* output, int* exitCode);

// One run of runAtScaleOneAndTwo.
struct DesktopRun {
    int scale = 1;
    QString grabDir;
    QByteArray output;
    int exitCode = -1;
};
void runAtScaleOneAndTwo(const char* gtestFilter, int timeoutMs,
                         const std::function<void(const DesktopRun&)>& check);

}  // namespace kelvra::test
