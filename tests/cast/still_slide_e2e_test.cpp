// End to end: the real program (its tests' build) casting a still slide on a private 1920 x 1080
// Xvfb, sound on (a private PulseAudio), to a whole fake receiver that reads at once in another
// network namespace. Once the first picture has gone out and been sharpened, a slide that does not
// change costs the receiver next to nothing: skip pictures of a few bytes each. Prints the video
// payload bytes a second and the program's processor time over the measured seconds.
//
// Needs root (network namespaces), ip, Xvfb and PulseAudio; skips with a message otherwise.
#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QFile>

#include <unistd.h>

#include <cstdio>

#include "support/AppUnderTest.h"
#include "support/MovingPattern.h"
#include "support/TestUtil.h"

namespace kelvra {
namespace {

class StillSlideEndToEnd : public test::AppUnderTest {
protected:
    static constexpr uint64_t kLimitBytesPerSecond = 2000;

    StillSlideEndToEnd()
        : AppUnderTest(
              {.netnsTag = "ss", .soundServer = true, .screenWidth = 1920, .screenHeight = 1080}) {}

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
    // The program's processor time so far, seconds (user and system, all its threads).
    double appCpuSeconds() {
        QFile stat(QStringLiteral("/proc/%1/stat").arg(app_.processId()));
        if (!stat.open(QIODevice::ReadOnly)) return 0;
        const QByteArray text = stat.readAll();
        // The fields after the command name (which may hold spaces) in parentheses.
        const QList<QByteArray> f = text.mid(text.lastIndexOf(')') + 2).split(' ');
        return double(f.value(11).toLongLong() + f.value(12).toLongLong()) /
               double(sysconf(_SC_CLK_TCK));
    }
};

TEST_F(StillSlideEndToEnd, AStillSlideCostsTheReceiverNextToNothing) {
    test::MovingPattern slide;
    ASSERT_TRUE(slide.paintStill(xvfb_.display(), 1920, 1080));
    ASSERT_NO_FATAL_FAILURE(
        startFake(FAKE_SESSION_RECEIVER_BINARY,
                  {"--name", "Slide Room", "--features", "100140", "--password", "999723"}));
    startApp(KELVRA_TESTHOOKS_BINARY,
             {{"KELVRA_TEST_TYPE_ENTRY", "999723"}, {"KELVRA_TEST_SESSION", "cast"}});
    ASSERT_TRUE(appOut_.waitForLine("kelvra-test view casting", 30000)) << appErrors();
    ASSERT_TRUE(fakeOut_.waitForLine("rtsp SetupAudio", 10000));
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

    const auto before = videoCount();
    const double cpuBefore = appCpuSeconds();
    QElapsedTimer clock;
    clock.start();
    fakeOut_.waitFor([](const QByteArray&) { return false; }, 8000);
    const auto after = videoCount();
    const double cpu = appCpuSeconds() - cpuBefore;
    const double seconds = double(clock.elapsed()) / 1000.0;
    const double kBps = double(after.second - before.second) / seconds / 1000.0;
    std::printf(
        "still slide: %.2f kB/s of video, %.1f frames/s, %.2f kB a frame, program %.1f %% "
        "of a core\n",
        kBps, double(after.first - before.first) / seconds,
        after.first > before.first
            ? double(after.second - before.second) / double(after.first - before.first) / 1000.0
            : 0.0,
        cpu / seconds * 100.0);
    EXPECT_GT(after.first, before.first);  // the slide is still being sent
    // Skip pictures of a dozen bytes, 20 a second, and now and then a small change of the screen
    // (here about once a second); it was 35 kB/s.
    EXPECT_LT(kBps * 1000, kLimitBytesPerSecond);
}

}  // namespace
}  // namespace kelvra
