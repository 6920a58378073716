// Time from process start to the main window on screen, against a bare Qt 6 Widgets window
// (bench_bare_window) started the same way on the same private Xvfb, in turns, 10 runs each after
// one warm-up run each; the medians, their ratio beside the target (ours within 1.25x the bare
// window's), and the resident memory (VmRSS) of each once its window is shown and it idles (its
// processor time has not moved for 0.5 s). The load of the machine (/proc/loadavg) is printed at
// the start and the end.
// Usage: bench_startup [path-to-kelvra_testhooks [path-to-bench_bare_window]]
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <vector>

namespace {

constexpr double kTargetRatio = 1.25;

long long monotonicNs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long long)ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

QByteArray loadAverage() {
    QFile f(QStringLiteral("/proc/loadavg"));
    return f.open(QIODevice::ReadOnly) ? f.readAll().trimmed() : QByteArray("unknown");
}

// The time of the probe line in what the process wrote, or -1.
long long probeTime(const QByteArray& out) {
    const int at = out.indexOf("kelvra-startup-monotonic-ns ");
    if (at < 0) return -1;
    return out.mid(at + 28).trimmed().split('\n').first().toLongLong();
}

// Milliseconds from the start of `binary` to its first window on screen; -1 on failure.
double timeToWindow(const QString& binary, const QProcessEnvironment& env) {
    QProcess p;
    p.setProcessEnvironment(env);
    const long long t0 = monotonicNs();
    p.start(binary, {});
    if (!p.waitForFinished(30000)) {
        p.kill();
        p.waitForFinished(3000);
        return -1;
    }
    const long long shown = probeTime(p.readAllStandardOutput());
    return shown < 0 ? -1 : double(shown - t0) / 1e6;
}

// utime + stime of `pid` in clock ticks, -1 when it is gone.
long long processorTicks(qint64 pid) {
    QFile f(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!f.open(QIODevice::ReadOnly)) return -1;
    const QByteArray stat = f.readAll();
    // The fields after the command name (which may hold spaces) start after its last ')'.
    const QList<QByteArray> fields = stat.mid(stat.lastIndexOf(')') + 2).split(' ');
    return fields.size() > 12 ? fields[11].toLongLong() + fields[12].toLongLong() : -1;
}

long long residentKb(qint64 pid) {
    QFile f(QStringLiteral("/proc/%1/status").arg(pid));
    if (!f.open(QIODevice::ReadOnly)) return -1;
    for (const QByteArray& line : f.readAll().split('\n'))
        if (line.startsWith("VmRSS:")) return line.mid(6).trimmed().split(' ').first().toLongLong();
    return -1;
}

// VmRSS in kB of `binary` once its window is shown and it idles; -1 on failure.
long long idleResidentKb(const QString& binary, QProcessEnvironment env) {
    env.insert("KELVRA_STARTUP_PROBE", "idle");
    QProcess p;
    p.setProcessEnvironment(env);
    p.start(binary, {});
    QByteArray out;
    QElapsedTimer waited;
    waited.start();
    while (probeTime(out) < 0 && waited.elapsed() < 30000 && p.state() != QProcess::NotRunning) {
        p.waitForReadyRead(1000);
        out += p.readAllStandardOutput();
    }
    long long kb = -1;
    if (probeTime(out) >= 0) {
        // Idle: no processor time used for 0.5 s (ticks seen every 250 ms), at most 20 s.
        long long last = processorTicks(p.processId());
        int still = 0;
        while (still < 2 && waited.elapsed() < 50000 && last >= 0) {
            QThread::msleep(250);
            const long long now = processorTicks(p.processId());
            still = now == last ? still + 1 : 0;
            last = now;
        }
        kb = residentKb(p.processId());
    }
    p.terminate();
    if (!p.waitForFinished(10000)) {
        p.kill();
        p.waitForFinished(3000);
    }
    return kb;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2.0;
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const QString ours = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral(KELVRA_BINARY);
    const QString bare =
        argc > 2 ? QString::fromLocal8Bit(argv[2]) : QStringLiteral(BARE_WINDOW_BINARY);
    std::printf("/proc/loadavg at the start: %s\n", loadAverage().constData());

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

    std::vector<double> oursMs, bareMs;
    for (int run = 0; run < 11; ++run) {  // the first run of each (first launch) is a warm-up
        const double a = timeToWindow(ours, env);
        const double b = timeToWindow(bare, env);
        if (a < 0 || b < 0) {
            std::fprintf(stderr, "bench_startup: run %d: %s reported nothing\n", run,
                         a < 0 ? "the application" : "the bare window");
            return 1;
        }
        if (run == 0) {
            std::printf("first launch (warm-up): ours %.1f ms, bare Qt window %.1f ms\n", a, b);
            continue;
        }
        oursMs.push_back(a);
        bareMs.push_back(b);
        std::printf("run %2d: ours %.1f ms, bare Qt window %.1f ms\n", run, a, b);
    }
    const double oursMedian = median(oursMs), bareMedian = median(bareMs);
    const double ratio = oursMedian / bareMedian;
    std::printf("startup to main window shown (median of 10, Xvfb): ours %.1f ms (min %.1f, max "
                "%.1f), bare Qt 6 window %.1f ms (min %.1f, max %.1f): %.2fx, target within "
                "%.2fx: %s\n",
                oursMedian, *std::min_element(oursMs.begin(), oursMs.end()),
                *std::max_element(oursMs.begin(), oursMs.end()), bareMedian,
                *std::min_element(bareMs.begin(), bareMs.end()),
                *std::max_element(bareMs.begin(), bareMs.end()), ratio, kTargetRatio,
                ratio <= kTargetRatio ? "met" : "NOT met");
    const long long oursKb = idleResidentKb(ours, env), bareKb = idleResidentKb(bare, env);
    std::printf("resident memory when idle (VmRSS): ours %.1f MB, bare Qt 6 window %.1f MB\n",
                double(oursKb) / 1024.0, double(bareKb) / 1024.0);
    std::printf("/proc/loadavg at the end: %s\n", loadAverage().constData());
    xvfb.terminate();
    xvfb.waitForFinished(3000);
    return 0;
}
