// Time from process start to the main window on screen, median of 10 runs under a private Xvfb.
// Usage: bench_startup [path-to-kelvra_testhooks]
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <vector>

static long long monotonicNs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long long)ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const QString binary =
        argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral(KELVRA_BINARY);

    // A private display, so the figure does not depend on the desktop the bench runs in.
    QProcess xvfb;
    QString display;
    for (int n = 150; n < 200 && display.isEmpty(); ++n) {
        if (QFile::exists(QStringLiteral("/tmp/.X11-unix/X%1").arg(n)) ||
            QFile::exists(QStringLiteral("/tmp/.X%1-lock").arg(n)))
            continue;
        xvfb.start(QStringLiteral("Xvfb"), {QStringLiteral(":%1").arg(n), "-screen", "0",
                                            "1920x1080x24", "-nolisten", "tcp"});
        if (!xvfb.waitForStarted(3000)) break;
        for (int i = 0; i < 100 && !QFile::exists(QStringLiteral("/tmp/.X11-unix/X%1").arg(n)); ++i)
            QThread::msleep(20);
        display = QStringLiteral(":%1").arg(n);
    }
    if (display.isEmpty()) {
        std::fprintf(stderr, "bench_startup: cannot start Xvfb\n");
        return 1;
    }

    QTemporaryDir home;
    QDir(home.path()).mkpath("runtime");
    QFile::setPermissions(home.path() + "/runtime",
                          QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("HOME", home.path());
    env.remove("XDG_CONFIG_HOME");
    env.remove("XDG_DATA_HOME");
    env.remove("XDG_CACHE_HOME");
    env.insert("XDG_RUNTIME_DIR", home.path() + "/runtime");
    env.insert("DISPLAY", display);
    env.insert("QT_QPA_PLATFORM", "xcb");
    env.insert("KELVRA_STARTUP_PROBE", "1");
    // The device list's search goes to loopback only, never broadcast on the host's network.
    env.insert("KELVRA_TEST_SEARCH_TARGET", "127.0.0.1:9");

    std::vector<double> ms;
    for (int run = 0; run < 11; ++run) {  // the first run (first launch) is a warm-up
        QProcess p;
        p.setProcessEnvironment(env);
        const long long t0 = monotonicNs();
        p.start(binary, {});
        if (!p.waitForFinished(30000)) {
            std::fprintf(stderr, "bench_startup: run %d did not finish\n", run);
            p.kill();
            return 1;
        }
        const QByteArray out = p.readAllStandardOutput();
        const int at = out.indexOf("kelvra-startup-monotonic-ns ");
        if (at < 0) {
            std::fprintf(stderr, "bench_startup: run %d reported nothing: %s\n", run,
                         p.readAllStandardError().constData());
            return 1;
        }
        const long long shown = out.mid(at + 28).trimmed().split('\n').first().toLongLong();
        const double elapsed = double(shown - t0) / 1e6;
        if (run == 0) {
            std::printf("first launch (warm-up): %.1f ms\n", elapsed);
            continue;
        }
        ms.push_back(elapsed);
        std::printf("run %2d: %.1f ms\n", run, elapsed);
    }
    std::sort(ms.begin(), ms.end());
    const double median = (ms[4] + ms[5]) / 2.0;
    std::printf(
        "startup to main window shown: median %.1f ms, min %.1f ms, max %.1f ms (10 runs, Xvfb)\n",
        median, ms.front(), ms.back());
    xvfb.terminate();
    xvfb.waitForFinished(3000);
    return 0;
}
