#include "support/PrivateDesktop.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QProcess>

#include "support/PrivateXvfb.h"
#include "support/TestUtil.h"

namespace kelvra::test {

void runOnPrivateDesktop(int scale, const char* gtestFilter, QProcessEnvironment env,
                         int timeoutMs, QByteArray* output, int* exitCode) {
    PrivateXvfb xvfb;
    if (!xvfb.start(1366 * scale, 768 * scale)) GTEST_SKIP() << "no Xvfb: " << xvfb.errorString();
    env.insert("DISPLAY", QString::fromStdString(xvfb.display()));
    QProcess wm;
    wm.setProcessEnvironment(env);
    wm.start("openbox", {"--sm-disable"});
    ASSERT_TRUE(wm.waitForStarted(5000)) << "openbox is needed (scripts/packages.txt)";
    ASSERT_TRUE(pumpUntil(
        [&] {
            QProcess probe;
            probe.setProcessEnvironment(env);
            probe.start("xprop", {"-root", "_NET_SUPPORTING_WM_CHECK"});
            probe.waitForFinished(5000);
            return probe.readAll().contains("window id");
        },
        20000));

    QProcess child;
    env.insert("QT_QPA_PLATFORM", "xcb");
    env.insert("QT_SCALE_FACTOR", QString::number(scale));
    child.setProcessEnvironment(env);
    child.setProcessChannelMode(QProcess::MergedChannels);
    child.start(QCoreApplication::applicationFilePath(),
                {QStringLiteral("--gtest_filter=") + QString::fromLatin1(gtestFilter)});
    const bool finished = child.waitForFinished(timeoutMs);
    *output = child.readAll();
    *exitCode = child.exitCode();
    wm.terminate();
    wm.waitForFinished(5000);
    ASSERT_TRUE(finished) << gtestFilter << " did not end within " << timeoutMs << " ms";
}

}  // namespace kelvra::test
