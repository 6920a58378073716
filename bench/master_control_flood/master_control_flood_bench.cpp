// 30 MB of valid master-control lines from the receiver, sent as fast as the sender takes them:
// the same invitation and the same file offer over and over, and at the end a new invitation and a
// new offer (the invitation's question, open since the first one, asks for all of them). The receiver still reads every heartbeat and answers it between its lines. The
// connected view is the content of a main window and its invitations are asked about (not
// accepted), so the real request and receive-file windows show. The heartbeat runs at its real
// period (1 s).
//
// Prints: how long the flood took to be taken in; the worst lateness of a ping posted to the main
// queue every 10 ms from another thread (how long the main thread did not answer) during the
// flood; the longest and the mean time between two heartbeats as the receiver saw them; the
// master-control connections made (more than one: the channel was given up for lost and made
// again); which invitation and offer show at the end; the peak resident memory.
#include <QApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QMainWindow>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include "ConnectSucceedView/ConnectSucceedViewController.h"
#include "FileTransfer/ReceiveFileWindowController.h"
#include "Global/KelvraGlobal.h"
#include "Global/RuntimeConfig.h"
#include "Global/settings.h"
#include "MasterControlRequestWindow/MasterControlRequestWindowController.h"
#include "Others/FlatButton.h"
#include "Others/MainWindowContent.h"
#include "Platform/MainQueue.h"
#include "Platform/Settings.h"
#include "support/FakeMasterControl.h"
#include "support/FakeReceiver.h"
#include "support/TestUtil.h"

using namespace kelvra;
using Clock = std::chrono::steady_clock;

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    test::ScopedHome home;
    Settings::reopenStandard();
    Settings::standard().setString(QStringLiteral("false"), defaults_key::MacClientAutoAccept);
    Settings::standard().setString(QStringLiteral("Bench"), defaults_key::MacClientName);

    test::FakeMasterControl master;
    if (!master.start()) return 1;
    test::FakeReceiverConfig controlConfig;
    controlConfig.udp = false;
    test::FakeReceiver control(controlConfig);
    if (!control.start()) return 1;
    ControlPorts ports;
    ports.masterControl = master.port();
    ports.mainControl = control.tcpPort();
    ports.directCast = control.tcpPort();
    RuntimeConfig config = runtimeConfig();
    config.control = ports;
    setRuntimeConfig(config);

    Device d;
    d.setMDevicename(QStringLiteral("Room 4"));
    d.setMHostIp(QStringLiteral("127.0.0.1"));
    d.setMServer_features(0x100 | 0x100000);  // master control
    KelvraGlobal::setChoseDevice(makeDevice(d));
    KelvraGlobal::setIsWindowReceiver(true);  // no direct-cast heartbeat
    KelvraGlobal::setIsConnecting(true);

    auto* window = new QMainWindow();
    KelvraGlobal::setOnlyWindow(window);
    window->resize(800, 600);
    window->show();
    auto* view = new ConnectSucceedViewController(KelvraGlobal::getChoseDevice(), window);
    setMainContentView(view);
    auto runWhile = [](const std::function<bool()>& more, qint64 limitMs) {
        QElapsedTimer t;
        t.start();
        while (more() && t.elapsed() < limitMs)
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 20);
    };
    runWhile([&] { return master.linesWithKey(QStringLiteral("reportClientInfo")).empty(); },
             10000);

    const QByteArray invite = R"({"inviteCast": "Room 9"})";
    const QByteArray offer =
        R"({"requestShareFile": "http://127.0.0.9:8080/a.pdf", "mime": "application/pdf", "name": "a.pdf"})";
    constexpr qsizetype kFloodBytes = 30 * 1000 * 1000;
    QByteArray lines;
    lines.reserve(kFloodBytes + 1024);
    while (lines.size() < kFloodBytes) lines += invite + '\n' + offer + '\n';
    lines += R"({"inviteCast": "Room 10"})" "\n";
    lines += R"({"requestShareFile": "http://127.0.0.9:8080/b.pdf", "mime": "application/pdf", "name": "b.pdf"})" "\n";

    // The ping, and the heartbeats as the receiver sees them (polled every 5 ms).
    std::atomic<bool> flooding{true};
    qint64 worstLateMs = 0;
    int pings = 0;
    std::thread pinger([&] {
        auto next = Clock::now();
        while (flooding) {
            const auto posted = Clock::now();
            MainQueue::runAsync([&, posted] {
                worstLateMs = std::max<qint64>(
                    worstLateMs,
                    std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - posted)
                        .count());
                ++pings;
            });
            next += std::chrono::milliseconds(10);
            std::this_thread::sleep_until(next);
        }
    });
    std::vector<qint64> heartbeatAtMs;
    QElapsedTimer clock;
    std::thread watcher([&] {
        size_t seen = master.linesWithKey(QStringLiteral("heartbeat")).size();
        while (flooding) {
            const size_t now = master.linesWithKey(QStringLiteral("heartbeat")).size();
            for (; seen < now; ++seen) heartbeatAtMs.push_back(clock.elapsed());
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    const QByteArray loadBefore = test::loadAverage();
    const long rssBefore = test::peakRssKiB();

    clock.start();
    master.flood(lines);
    auto* request = MasterControlRequestWindowController::sharedInteractionTipWindow();
    auto* receive = ReceiveFileWindowController::sharedReceiveFileWindow();
    runWhile(
        [&] {
            // The first invitation's question stays open and asks for all of them.
            return master.floodLeft() > 0 ||
                   !receive->offers(QStringLiteral("b.pdf"), "http://127.0.0.9:8080/b.pdf");
        },
        300000);
    const qint64 tookMs = clock.elapsed();
    flooding = false;
    pinger.join();
    watcher.join();
    QCoreApplication::processEvents();

    qint64 longest = 0;
    for (size_t i = 1; i < heartbeatAtMs.size(); ++i)
        longest = std::max(longest, heartbeatAtMs[i] - heartbeatAtMs[i - 1]);
    const double mean = heartbeatAtMs.size() > 1
                            ? double(heartbeatAtMs.back() - heartbeatAtMs.front()) /
                                  double(heartbeatAtMs.size() - 1)
                            : 0;
    std::printf("master-control flood: %lld bytes of valid lines taken in within %lld ms\n",
                static_cast<long long>(lines.size()), static_cast<long long>(tookMs));
    std::printf("  main thread worst answering delay: %lld ms (%d pings, one every 10 ms)\n",
                static_cast<long long>(worstLateMs), pings);
    std::printf("  heartbeats seen by the receiver during the flood: %zu, longest gap %lld ms, "
                "mean period %.0f ms (period 1000 ms)\n",
                heartbeatAtMs.size(), static_cast<long long>(longest), mean);
    std::printf("  master-control connections: %d\n", master.connectionCount());
    std::printf("  showing at the end: invitation \"%s\", offer \"%s\"\n",
                request->isVisible() ? qPrintable(request->requestText()) : "(none)",
                receive->isVisible() ? qPrintable(receive->fileName()) : "(none)");
    std::printf("  load average: %s before, %s after (%d processors)\n", loadBefore.constData(),
                test::loadAverage().constData(), std::thread::hardware_concurrency());
    std::printf("  peak resident memory: %ld MiB (before the flood %ld MiB)\n", test::peakRssKiB() / 1024,
                rssBefore / 1024);
    delete window;
    master.stop();
    return 0;
}
