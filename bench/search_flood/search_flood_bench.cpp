// 20,000 search replies from 2,000 addresses, each with a name of its own, sent as real datagrams
// to the search socket in under a second (250 every 10 ms, from 127.9.x.y on the loopback
// interface) while the device list shows in a main window. Another thread posts a ping to the main
// queue every 10 ms: the worst lateness of a ping is how long the main thread did not answer,
// printed for the flood (until the last datagram went out and half a second after) and for the two
// seconds after it, beside the load average of the machine. On a busy machine the lateness also
// holds the time the main thread waited for a processor, so the main thread's own processor time
// within each ping's wait is printed too (its worst): what the program itself held the thread for. Also prints the replies that came in,
// the table rebuilds, the receivers listed and the process's peak resident memory.
#include <QApplication>
#include <QElapsedTimer>
#include <QListWidget>
#include <QMainWindow>
#include <QTimer>

#include <arpa/inet.h>
#include <pthread.h>
#include <time.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include "Discovery/DevicesManager.h"
#include "Discovery/SearchSocket.h"
#include "Global/KelvraGlobal.h"
#include "Global/RuntimeConfig.h"
#include "Others/MainWindowContent.h"
#include "Platform/MainQueue.h"
#include "Platform/Settings.h"
#include "SearchDevicesView/SearchDeviceViewController.h"
#include "ShowDevicesView/ShowDeviceViewController.h"
#include "support/TestUtil.h"

using namespace kelvra;
using Clock = std::chrono::steady_clock;

namespace {

qint64 cpuUs(clockid_t clock) {
    timespec ts{};
    clock_gettime(clock, &ts);
    return qint64(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

// Sends `replies` search replies to 127.0.0.1:`port`, cycling over `addresses` source addresses,
// `perTick` every 10 ms.
void flood(quint16 port, int replies, int addresses, int perTick) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    auto next = Clock::now();
    for (int sent = 0; sent < replies;) {
        for (int n = 0; n < perTick && sent < replies; ++n, ++sent) {
            const int a = sent % addresses;
            const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            sockaddr_in from{};
            from.sin_family = AF_INET;
            from.sin_addr.s_addr =
                htonl((127u << 24) | (9u << 16) | (quint32(a / 250) << 8) | quint32(a % 250 + 1));
            ::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from);
            const QByteArray reply =
                QStringLiteral("x:Flood-%1:8121:x:x:100:1e").arg(sent).toUtf8();
            ::sendto(fd, reply.constData(), reply.size(), 0, reinterpret_cast<sockaddr*>(&to),
                     sizeof to);
            ::close(fd);
        }
        next += std::chrono::milliseconds(10);
        std::this_thread::sleep_until(next);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    test::ScopedHome home;
    Settings::reopenStandard();
    DiscoveryNetwork net;  // the search itself goes to a loopback port nobody answers on
    net.searchBindAddress = "127.0.0.1";
    net.searchBindPort = 0;
    net.searchTarget = "127.0.0.1";
    net.searchTargetPort = 9;
    RuntimeConfig config = runtimeConfig();
    config.discovery = net;
    setRuntimeConfig(config);

    auto* window = new QMainWindow();
    KelvraGlobal::setOnlyWindow(window);
    window->resize(800, 600);
    window->show();
    auto* list = new ShowDeviceViewController(window);
    auto* search = new SearchDeviceViewController(window);
    list->setSearchDeviceViewController(search);
    setMainContentView(list->view());
    // Let the views start their search, so that the search socket is bound.
    QElapsedTimer settle;
    settle.start();
    while (settle.elapsed() < 500) QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    const std::shared_ptr<SearchSocket> socket = SearchSocket::shared();
    int received = 0;
    const int counter = socket->subscribe(
        [&](const QByteArray&, const QString&, quint16, unsigned) { ++received; });
    const long rssBefore = test::peakRssKiB();
    const QByteArray loadBefore = test::loadAverage();

    constexpr int kReplies = 20000, kAddresses = 2000, kPerTick = 250;
    // The ping: posted from another thread every 10 ms, its lateness taken when the main thread
    // runs it. Phase 0 is the flood, phase 1 the two seconds after it.
    std::atomic<int> phase{0};
    qint64 worst[2] = {0, 0}, worstBusy[2] = {0, 0};
    int pings[2] = {0, 0};
    clockid_t mainCpu;
    pthread_getcpuclockid(pthread_self(), &mainCpu);
    std::atomic<bool> pinging{true};
    std::thread pinger([&] {
        auto next = Clock::now();
        while (pinging) {
            const auto posted = Clock::now();
            const qint64 busyAtPost = cpuUs(mainCpu);
            const int p = phase.load();
            MainQueue::runAsync([&, posted, busyAtPost, p] {
                const qint64 late =
                    std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - posted)
                        .count();
                worst[p] = std::max(worst[p], late);
                worstBusy[p] = std::max(worstBusy[p], cpuUs(mainCpu) - busyAtPost);
                ++pings[p];
            });
            next += std::chrono::milliseconds(10);
            std::this_thread::sleep_until(next);
        }
    });

    const int reloadsBefore = list->reloadCount();
    QElapsedTimer clock;
    clock.start();
    std::atomic<bool> sending{true};
    qint64 sentIn = 0;
    std::thread sender([&] {
        flood(socket->localPort(), kReplies, kAddresses, kPerTick);
        sentIn = clock.elapsed();
        sending = false;
    });
    QElapsedTimer since;
    auto runFor = [&](std::function<bool()> more) {
        while (more()) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 20);
    };
    runFor([&] { return sending.load(); });
    since.start();
    runFor([&] { return since.elapsed() < 500; });
    phase = 1;
    since.restart();
    runFor([&] { return since.elapsed() < 2000; });
    pinging = false;
    pinger.join();
    sender.join();
    QCoreApplication::processEvents();  // the last pings

    std::printf("search flood: %d replies from %d addresses sent in %lld ms, %d came in\n",
                kReplies, kAddresses, static_cast<long long>(sentIn), received);
    std::printf(
        "  main thread worst answering delay: %lld ms during the flood (%d pings), "
        "%lld ms after it (%d pings); ping every 10 ms\n",
        static_cast<long long>(worst[0]), pings[0], static_cast<long long>(worst[1]), pings[1]);
    std::printf(
        "  main thread's own processor time within a ping's wait, worst: %.1f ms during the "
        "flood, %.1f ms after it\n",
        worstBusy[0] / 1000.0, worstBusy[1] / 1000.0);
    std::printf("  load average: %s before, %s after (%d processors)\n", loadBefore.constData(),
                test::loadAverage().constData(), std::thread::hardware_concurrency());
    std::printf("  table rebuilds: %d, receivers listed: %zu, rows: %d\n",
                list->reloadCount() - reloadsBefore, list->liveList().devices().size(),
                list->showDevice_listTableView()->count());
    std::printf("  peak resident memory: %ld MiB (before the flood %ld MiB)\n", test::peakRssKiB() / 1024,
                rssBefore / 1024);
    socket->unsubscribe(counter);
    list->stopDeviceSearch();
    delete window;
    return 0;
}
