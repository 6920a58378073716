// A master-control flood of mixed invitations against the real program (kelvra_testhooks) in a
// network namespace of its own, connected to a whole fake receiver (fake_session_receiver) that
// serves the cast too: BENCH_INVITATIONS invitations (default 4000) from changing inviters, every
// fourth withdrawn at once, sent as fast as the program takes them, under the cast-request setting
// BENCH_AUTO_ACCEPT ("true" by default, or "false"). Nothing answers a question the program asks.
//
// Under "true" one invitation comes first and its cast runs before the flood, so that the figures
// are the flood's and not the cast's own.
//
// BENCH_DROP_RTSP=1: the receiver drops every RTSP connection as soon as it accepts it, and that
// first cast is ended so before the flood: each cast the flood starts fails at once and the next
// invitation may start another. The casts are then counted by the dropped connections.
//
// Prints: the casts the flood started (the video set-ups the receiver saw), and the program's
// resident memory (VmRSS) before the flood (settled), right after it was taken in and
// BENCH_SETTLE_S seconds later (default 60).
//
// Needs root (network namespaces), ip, Xvfb and PulseAudio; skips with a message otherwise.
#include <gtest/gtest.h>

#include <QFile>
#include <QSettings>

#include <chrono>
#include <cstdio>

#include "support/AppUnderTest.h"
#include "support/TestUtil.h"

namespace kelvra {
namespace {

// The resident memory of process `pid` in KiB, -1 when it cannot be read.
long residentKiB(qint64 pid) {
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly)) return -1;
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith("VmRSS:")) return line.mid(6).trimmed().split(' ').value(0).toLong();
    return -1;
}

int envInt(const char* name, int fallback) {
    bool ok = false;
    const int v = qEnvironmentVariableIntValue(name, &ok);
    return ok ? v : fallback;
}

class InvitationFlood : public test::AppUnderTest {
protected:
    InvitationFlood() : AppUnderTest({.netnsTag = "if", .soundServer = true}) {}
    // Reads what both processes write for `ms` (neither is held by a full pipe).
    void drainFor(int ms) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        auto never = [](const QByteArray&) { return false; };
        while (std::chrono::steady_clock::now() < until) {
            fakeOut_.waitFor(never, 50);
            appOut_.waitFor(never, 50);
        }
    }
};

TEST_F(InvitationFlood, CastsStartedAndMemory) {
    const int invitations = envInt("BENCH_INVITATIONS", 4000);
    const int settleS = envInt("BENCH_SETTLE_S", 60);
    const QString autoAccept = qEnvironmentVariableIsSet("BENCH_AUTO_ACCEPT")
                                   ? qEnvironmentVariable("BENCH_AUTO_ACCEPT")
                                   : QStringLiteral("true");
    ASSERT_NO_FATAL_FAILURE(startFake(FAKE_SESSION_RECEIVER_BINARY,
                                      {"--name", "Flood Room", "--features", "100140",
                                       "--password", "999723", "--cast-mode", "1"}));
    {
        QSettings ini(appSettingsFile(), QSettings::IniFormat);
        ini.setValue("MacClientAutoAccept", autoAccept);
    }
    startApp(KELVRA_TESTHOOKS_BINARY,
             {{"KELVRA_TEST_TYPE_ENTRY", "999723"}, {"KELVRA_TEST_SESSION", "watch"}});
    ASSERT_TRUE(appOut_.waitForLine("kelvra-test connected Flood Room|10.20.1.20", 20000))
        << appErrors();
    // "ip netns exec" runs the program in its own place.
    const qint64 pid = app_.processId();
    const bool dropRtsp = envInt("BENCH_DROP_RTSP", 0) != 0;
    if (autoAccept == QLatin1String("true")) {
        ASSERT_NO_FATAL_FAILURE(tellFake(R"(push {"inviteCast": "First Room"})"));
        ASSERT_TRUE(fakeOut_.waitForLine("rtsp SetupVideo", 20000));
    }
    if (dropRtsp) {
        ASSERT_NO_FATAL_FAILURE(tellFake("drop-rtsp"));
        ASSERT_NO_FATAL_FAILURE(tellFake("close-rtsp"));
    }
    // Settled: the heartbeats run, the views are made, a cast under "true" runs.
    drainFor(8000);
    const long before = residentKiB(pid);

    auto videoSetups = [&] {
        const auto& lines = fakeOut_.lines();
        if (dropRtsp)
            return std::count_if(lines.begin(), lines.end(), [](const QByteArray& line) {
                return line.startsWith("rtsp-dropped ");
            });
        return std::count(lines.begin(), lines.end(), QByteArray("rtsp SetupVideo"));
    };
    const auto setupsBefore = videoSetups();
    const auto start = std::chrono::steady_clock::now();
    ASSERT_NO_FATAL_FAILURE(tellFake("flood-invites " + QByteArray::number(invitations)));
    ASSERT_TRUE(fakeOut_.waitForLine("flooded " + QByteArray::number(invitations), 600000));
    const double tookS =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    drainFor(2000);  // the last lines reach the program's window
    const long right = residentKiB(pid);
    const long castsRight = long(videoSetups() - setupsBefore);
    drainFor(settleS * 1000);
    const long after = residentKiB(pid);
    const long casts = long(videoSetups() - setupsBefore);

    std::printf("invitation flood: %d invitations (every fourth withdrawn), auto-accept \"%s\", "
                "%s, sent within %.1f s\n",
                invitations, qPrintable(autoAccept),
                dropRtsp ? "each cast dropped at once" : "casts held", tookS);
    std::printf("  casts started: %ld right after the flood, %ld after %d s\n", castsRight, casts,
                settleS);
    std::printf("  resident memory: %ld KiB before, %ld KiB right after, %ld KiB %d s later "
                "(%+ld KiB)\n",
                before, right, after, settleS, after - before);
}

}  // namespace
}  // namespace kelvra
