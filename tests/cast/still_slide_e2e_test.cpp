// End to end: the real program (its tests' build) casting a still slide on a private 1920 x 1080
// Xvfb, with sound (a private PulseAudio) and without (no sound server), to a whole fake receiver
// that reads at once in another network namespace. Once the first picture has gone out and been sharpened, a slide that does not
// change costs the receiver next to nothing: skip pictures of a few bytes each. Prints the video
// payload bytes a second and the program's processor time over the measured seconds, per thread
// too, with the machine's load. KELVRA_STILL_SLIDE_SECONDS measures longer than the default 8 s
// (for a profiler attached to the printed process id meanwhile).
//
// Needs root (network namespaces), ip, Xvfb and PulseAudio; skips with a message otherwise.
#include <gtest/gtest.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "support/AppUnderTest.h"
#include "support/MovingPattern.h"
#include "support/TestUtil.h"

namespace kelvra {
namespace {

// The parameter: whether the program has a sound server (the cast's sound) or casts without.
class StillSlideEndToEnd : public test::AppUnderTest, public ::testing::WithParamInterface<bool> {
protected:
    static constexpr uint64_t kLimitBytesPerSecond = 2000;

    StillSlideEndToEnd()
        : AppUnderTest({.netnsTag = GetParam() ? "ss" : "sq",
                        .soundServer = GetParam(),
                        .screenWidth = 1920,
                        .screenHeight = 1080}) {}

    // Coded frames the receiver has had on the video connection, and their payload bytes.
    std::pair<uint64_t, uint64_t> videoCount() {
        tellFake("video-count");
        std::pair<uint64_t, uint64_t> count{0, 0};
        fakeOut_.waitFor(
            [&](const QByteArray& l) {
                if (!l.startsWith("video-count ")) return false;
                const QList<QByteArray> f = l.split(' ');
                count = {f.value(1).toULongLong(), f.value(2).toULongLong()};
                return true;
            },
            10000);
        return count;
    }
    // The processor time (user and system) of /proc/PID[/task/TID]/stat so far, seconds, and the
    // command name in it.
    static std::pair<double, std::string> cpuSeconds(const QString& statPath) {
        QFile stat(statPath);
        if (!stat.open(QIODevice::ReadOnly)) return {0, {}};
        const QByteArray text = stat.readAll();
        // The fields after the command name (which may hold spaces) in parentheses.
        const qsizetype open = text.indexOf('('), close = text.lastIndexOf(')');
        const QList<QByteArray> f = text.mid(close + 2).split(' ');
        return {double(f.value(11).toLongLong() + f.value(12).toLongLong()) /
                    double(sysconf(_SC_CLK_TCK)),
                text.mid(open + 1, close - open - 1).toStdString()};
    }
    // The program's processor time so far, seconds (all its threads).
    double appCpuSeconds() {
        return cpuSeconds(QStringLiteral("/proc/%1/stat").arg(app_.processId())).first;
    }
    // Each thread's processor time so far by thread id: its name and seconds.
    std::map<qint64, std::pair<std::string, double>> threadCpuSeconds() {
        std::map<qint64, std::pair<std::string, double>> threads;
        const QString task = QStringLiteral("/proc/%1/task").arg(app_.processId());
        for (const QString& tid : QDir(task).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
            const auto [seconds, name] = cpuSeconds(task + "/" + tid + "/stat");
            threads[tid.toLongLong()] = {name, seconds};
        }
        return threads;
    }
    // The share of a core of each thread name between two readings over `seconds`, largest first.
    static void printThreadShares(const std::map<qint64, std::pair<std::string, double>>& before,
                                  const std::map<qint64, std::pair<std::string, double>>& after,
                                  double seconds) {
        std::map<std::string, std::pair<double, int>> byName;
        for (const auto& [tid, thread] : after) {
            const auto was = before.find(tid);
            auto& [used, count] = byName[thread.first];
            used += thread.second - (was == before.end() ? 0.0 : was->second.second);
            ++count;
        }
        std::vector<std::pair<double, std::string>> shares;
        for (const auto& [name, use] : byName)
            shares.push_back({use.first / seconds * 100.0,
                              name + (use.second > 1 ? " (" + std::to_string(use.second) + ")"
                                                     : std::string())});
        std::sort(shares.rbegin(), shares.rend());
        for (const auto& [share, name] : shares)
            if (share >= 0.05) std::printf("  %5.1f %% %s\n", share, name.c_str());
    }
};

TEST_P(StillSlideEndToEnd, AStillSlideCostsTheReceiverNextToNothing) {
    test::MovingPattern slide;
    ASSERT_TRUE(slide.paintStill(xvfb_.display(), 1920, 1080));
    ASSERT_NO_FATAL_FAILURE(
        startFake(FAKE_SESSION_RECEIVER_BINARY,
                  {"--name", "Slide Room", "--features", "100140", "--password", "999723"}));
    startApp(KELVRA_TESTHOOKS_BINARY,
             {{"KELVRA_TEST_TYPE_ENTRY", "999723"}, {"KELVRA_TEST_SESSION", "cast"}});
    ASSERT_TRUE(appOut_.waitForLine("kelvra-test view casting", 30000)) << appErrors();
    if (GetParam()) {
        ASSERT_TRUE(fakeOut_.waitForLine("rtsp SetupAudio", 10000));
    }
    // The first picture, then a few seconds of finer and finer frames while the picture sharpens:
    // measured once two seconds in a row have cost less than the limit (within 40 s).
    ASSERT_TRUE(
        fakeOut_.waitFor([](const QByteArray& l) { return l.startsWith("video-picture"); }, 20000));
    QElapsedTimer settling;
    settling.start();
    for (auto last = videoCount();;) {
        fakeOut_.waitFor([](const QByteArray&) { return false; }, 2000);
        const auto now = videoCount();
        if (now.second - last.second < 2 * kLimitBytesPerSecond) break;
        ASSERT_LT(settling.elapsed(), 40000) << "the stream never became cheap";
        last = now;
    }

    const int measuredMs =
        std::max(8, qEnvironmentVariableIntValue("KELVRA_STILL_SLIDE_SECONDS")) * 1000;
    std::printf("measuring the program (process %lld) for %d s\n",
                static_cast<long long>(app_.processId()), measuredMs / 1000);
    std::fflush(stdout);
    const auto before = videoCount();
    const double cpuBefore = appCpuSeconds();
    const auto threadsBefore = threadCpuSeconds();
    QElapsedTimer clock;
    clock.start();
    fakeOut_.waitFor([](const QByteArray&) { return false; }, measuredMs);
    const auto after = videoCount();
    const double cpu = appCpuSeconds() - cpuBefore;
    const auto threadsAfter = threadCpuSeconds();
    const double seconds = double(clock.elapsed()) / 1000.0;
    const double kBps = double(after.second - before.second) / seconds / 1000.0;
    std::printf(
        "still slide, sound %s: %.2f kB/s of video, %.1f frames/s, %.2f kB a frame, program %.1f "
        "%% "
        "of a core\n",
        GetParam() ? "on" : "off", kBps, double(after.first - before.first) / seconds,
        after.first > before.first
            ? double(after.second - before.second) / double(after.first - before.first) / 1000.0
            : 0.0,
        cpu / seconds * 100.0);
    printThreadShares(threadsBefore, threadsAfter, seconds);
    std::printf("load %s\n", test::loadAverage().trimmed().constData());
    EXPECT_GT(after.first, before.first);  // the slide is still being sent
    // Skip pictures of a dozen bytes, 20 a second; it was 35 kB/s.
    EXPECT_LT(kBps * 1000, kLimitBytesPerSecond);
}

INSTANTIATE_TEST_SUITE_P(Sound, StillSlideEndToEnd, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "On" : "Off";
                         });

}  // namespace
}  // namespace kelvra
