// 20,000 search replies from 2,000 addresses, each with a name of its own, handed to the search in
// under a second (200 every 10 ms) while the device list shows in a main window. Prints the
// longest gap of a 5 ms heartbeat timer on the main thread (how long it did not answer), the
// table rebuilds, the receivers listed, and the process's peak resident memory.
#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QListWidget>
#include <QMainWindow>
#include <QTimer>

#include <algorithm>
#include <cstdio>

#include "Discovery/DevicesManager.h"
#include "Global/KelvraGlobal.h"
#include "Global/RuntimeConfig.h"
#include "Kelvra/MainWindowContent.h"
#include "Platform/Settings.h"
#include "SearchDevicesView/SearchDeviceViewController.h"
#include "ShowDevicesView/ShowDeviceViewController.h"
#include "support/TestUtil.h"

using namespace kelvra;

namespace {

long peakRssKiB() {
    QFile status("/proc/self/status");
    if (!status.open(QIODevice::ReadOnly)) return -1;
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith("VmHWM:")) return line.mid(6).trimmed().split(' ').value(0).toLong();
    return -1;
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
    const long rssBefore = peakRssKiB();

    constexpr int kReplies = 20000, kAddresses = 2000, kPerTick = 200;
    QElapsedTimer sinceBeat, clock;
    qint64 longestGap = 0;
    QTimer heartbeat;
    heartbeat.setTimerType(Qt::PreciseTimer);
    QObject::connect(&heartbeat, &QTimer::timeout, [&] {
        if (sinceBeat.isValid()) longestGap = std::max(longestGap, sinceBeat.elapsed());
        sinceBeat.restart();
    });
    int sent = 0;
    QTimer feeder;
    QObject::connect(&feeder, &QTimer::timeout, [&] {
        DevicesManager* manager = DevicesManager::defaultManager();
        for (int n = 0; n < kPerTick && sent < kReplies; ++n, ++sent) {
            const int a = sent % kAddresses;
            manager->didReceiveDatagram(
                QStringLiteral("x:Flood-%1:8121:x:x:100:1e").arg(sent).toUtf8(),
                QStringLiteral("10.9.%1.%2").arg(a / 250).arg(a % 250 + 1));
        }
        if (sent >= kReplies) feeder.stop();
    });
    const int reloadsBefore = list->reloadCount();
    clock.start();
    heartbeat.start(5);
    feeder.start(10);
    // Until every reply went in and the held-back rebuild ran, then a second more.
    while (feeder.isActive() || clock.elapsed() < 3000)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);

    std::printf("search flood: %d replies from %d addresses in %lld ms\n", kReplies, kAddresses,
                static_cast<long long>(clock.elapsed()));
    std::printf("  main thread longest gap: %lld ms (heartbeat every 5 ms)\n",
                static_cast<long long>(longestGap));
    std::printf("  table rebuilds: %d, receivers listed: %zu, rows: %d\n",
                list->reloadCount() - reloadsBefore, list->liveList().devices().size(),
                list->showDevice_listTableView()->count());
    std::printf("  peak resident memory: %ld MiB (before the flood %ld MiB)\n", peakRssKiB() / 1024,
                rssBefore / 1024);
    list->stopDeviceSearch();
    delete window;
    return 0;
}
