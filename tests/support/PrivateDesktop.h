#pragma once
// One test of the calling executable, run as a child process on a private desktop the way a user
// sees it: a fresh Xvfb of 1366 x 768 at `scale` (its pixels scaled with it), openbox as the window
// manager that decorates and places the windows, the child on xcb with QT_SCALE_FACTOR `scale`.
// `env` is the child's environment to start from (DISPLAY, QT_QPA_PLATFORM and QT_SCALE_FACTOR
// are set here). Skips the calling test where Xvfb cannot start; use with ASSERT_NO_FATAL_FAILURE
// and check ::testing::Test::IsSkipped(). `output` gets what the child wrote, `exitCode` its end.
//
// Main thread only.
#include <QByteArray>
#include <QProcessEnvironment>

namespace kelvra::test {

void runOnPrivateDesktop(int scale, const char* gtestFilter, QProcessEnvironment env,
                         int timeoutMs, QByteArray* output, int* exitCode);

}  // namespace kelvra::test
