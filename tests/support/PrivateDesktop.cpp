/*
 * Runs an X server with a window manager and starts tests of this executable inside it as child
 * processes. The server comes up first, then openbox, and the child only once the window manager
 * has announced itself; teardown goes the other way. Skips and fatal failures only return from the
 * function they occur in, so each caller checks for them before going on.
 */
#include "support/PrivateDesktop.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QTemporaryDir>

#include "support/PrivateXvfb.h"
#include "support/TestUtil.h"

namespace kelvra::test {

// Defined here because the header only declares PrivateXvfb, and the unique_ptr needs the complete
// type to delete it.
PrivateDesktop::PrivateDesktop() : xvfb_(std::make_unique<PrivateXvfb>()) {}

PrivateDesktop::~PrivateDesktop() {
    if (wm_.state() != QProcess::NotRunning) {
        wm_.terminate();
        if (!wm_.waitForFinished(5000)) {
            wm_.kill();
            wm_.waitForFinished(2000);
        }
    }
    xvfb_->stop();
}

const std::string& PrivateDesktop::display() const { return xvfb_->display(); }

QProcessEnvironment PrivateDesktop::environment(QProcessEnvironment env) const {
    env.insert("DISPLAY", QString::fromStdString(display()));
    return env;
}

void PrivateDesktop::start(int scale) {
    // Scale 2 gives 2732 x 1536, so at that scale factor the child still has 1366 x 768 logical
    // pixels.
    if (!xvfb_->start(1366 * scale, 768 * scale))
        GTEST_SKIP() << "no Xvfb: " << xvfb_->errorString();
    const QProcessEnvironment env = environment(QProcessEnvironment::systemEnvironment());
    wm_.setProcessEnvironment(env);
    wm_.start("openbox", {"--sm-disable"});
    ASSERT_TRUE(wm_.waitForStarted(5000)) << "openbox is needed (scripts/packages.txt)";
    // A started process does not manage windows yet. A window manager sets this root property when
    // it has taken over, and xprop prints "window id" only once it is set.
    ASSERT_TRUE(pumpUntil(
        [&] {
            QProcess probe;
            probe.setProcessEnvironment(env);
            probe.start("xprop", {"-root", "_NET_SUPPORTING_WM_CHECK"});
            probe.waitForFinished(5000);
            return probe.readAll().contains("window id");
        },
        20000));
}

void runOnPrivateDesktop(int scale, const char* gtestFilter, QProcessEnvironment env, int timeoutMs,
                         QByteArray* output, int* exitCode) {
    PrivateDesktop desktop;
    ASSERT_NO_FATAL_FAILURE(desktop.start(scale));
    if (::testing::Test::IsSkipped()) return;
    // Declared after the desktop and so destroyed before it: a child that timed out is killed
    // while its display still exists.
    QProcess child;
    env = desktop.environment(env);
    env.insert("QT_QPA_PLATFORM", "xcb");
    env.insert("QT_SCALE_FACTOR", QString::number(scale));
    child.setProcessEnvironment(env);
    child.setProcessChannelMode(QProcess::MergedChannels);
    child.start(QCoreApplication::applicationFilePath(),
                {QStringLiteral("--gtest_filter=") + QString::fromLatin1(gtestFilter)});
    // The output is handed over before the assertion, so the caller can show what a hung child
    // wrote.
    const bool finished = child.waitForFinished(timeoutMs);
    *output = child.readAll();
    *exitCode = child.exitCode();
    ASSERT_TRUE(finished) << gtestFilter << " did not end within " << timeoutMs << " ms";
}

void runAtScaleOneAndTwo(const char* gtestFilter, int timeoutMs,
                         const std::function<void(const DesktopRun&)>& check) {
    QString dir = qEnvironmentVariable("KELVRA_GRAB_OUT");
    QTemporaryDir tmp;
    // The temporary folder goes when this function returns, so `check` has to read the grabs
    // during its call.
    if (dir.isEmpty()) dir = tmp.path();
    QDir().mkpath(dir);
    for (int scale : {1, 2}) {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("KELVRA_GRAB_DIR", dir);
        DesktopRun run;
        run.scale = scale;
        run.grabDir = dir;
        ASSERT_NO_FATAL_FAILURE(
            runOnPrivateDesktop(scale, gtestFilter, env, timeoutMs, &run.output, &run.exitCode));
        if (::testing::Test::IsSkipped()) return;
        check(run);
        // A fatal failure inside `check` only returns from `check`; this keeps scale 2 from
        // running after it.
        if (::testing::Test::HasFatalFailure()) return;
    }
}

}  // namespace kelvra::test
