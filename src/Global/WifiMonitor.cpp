/*
 * Watches the network and tells a delegate when a reading differs from the last one. start() takes
 * a first reading and subscribes to NetworkManager's D-Bus signals; without a subscription a timer
 * polls instead. Signals pass through a settle timer, polls do not, and both end in check(), which
 * reads again, compares with last_ and calls the delegate. The timers need a running event loop in
 * the monitor's thread.
 */
#include "Global/WifiMonitor.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QUuid>

#include "Global/KelvraGlobal.h"
#include "Platform/Log.h"

namespace kelvra {

namespace {
const QString kNmService = QStringLiteral("org.freedesktop.NetworkManager");
constexpr int kSettleMs = 300;  // NetworkManager sends bursts of signals; read once they settle
}  // namespace

// Never deleted, so its destructor does not run at exit. The timers belong to the thread that
// makes the first call.
WifiMonitor& WifiMonitor::shared() {
    // Started by its user (start-up), which reads the network and asks the bus once.
    static WifiMonitor* monitor = new WifiMonitor();
    return *monitor;
}

WifiMonitor::WifiMonitor(const QString& dbusAddress, double pollSeconds, QObject* parent)
    : QObject(parent), dbusAddress_(dbusAddress) {
    settle_.setSingleShot(true);
    settle_.setInterval(kSettleMs);
    connect(&settle_, &QTimer::timeout, this, &WifiMonitor::check);
    // 2.5 seconds become 2500 ms; below 1 ms the interval is 0 and the timer fires whenever the
    // event loop is idle.
    poll_.setInterval(static_cast<int>(pollSeconds * 1000));
    connect(&poll_, &QTimer::timeout, this, &WifiMonitor::check);
}

WifiMonitor::~WifiMonitor() {
    stop();
    if (!connectionName_.isEmpty()) QDBusConnection::disconnectFromBus(connectionName_);
}

void WifiMonitor::setDelegate(std::weak_ptr<WifiEventDelegate> delegate) {
    delegate_ = std::move(delegate);
}

std::optional<WifiMonitor::Reading> WifiMonitor::read() {
    const std::optional<host::NetworkState> state = KelvraGlobal::readNetworkState();
    if (!state) return std::nullopt;
    Reading r;
    r.networkName = state->wifi.name;
    if (state->own) r.address = state->own->address;
    // The Wi-Fi interface is preferred; without one the name comes from state->own, and is empty
    // when that is missing too.
    r.interfaceName = !state->wifi.interfaceName.isEmpty()
                          ? state->wifi.interfaceName
                          : (state->own ? state->own->interfaceName : QString());
    return r;
}

bool WifiMonitor::start() {
    // Clears the timers and watching_, which the fallback below needs to be false unless a
    // subscription succeeds.
    stop();
    last_ = read();
    QDBusConnection bus = QDBusConnection::systemBus();
    if (!dbusAddress_.isEmpty()) {
        // A later start() finds the name set and uses the same connection again.
        if (connectionName_.isEmpty()) {
            connectionName_ = QStringLiteral("kelvra-wifimonitor-") +
                              QUuid::createUuid().toString(QUuid::WithoutBraces);
            QDBusConnection::connectToBus(dbusAddress_, connectionName_);
        }
        bus = QDBusConnection(connectionName_);
    }
    const bool nmPresent =
        bus.isConnected() && bus.interface() && bus.interface()->isServiceRegistered(kNmService);
    if (nmPresent) {
        // Any property change of any NetworkManager object, and its overall state.
        const bool a =
            bus.connect(kNmService, QString(), QStringLiteral("org.freedesktop.DBus.Properties"),
                        QStringLiteral("PropertiesChanged"), this, SLOT(networkManagerSignal()));
        const bool b =
            bus.connect(kNmService, QString(), QStringLiteral("org.freedesktop.NetworkManager"),
                        QStringLiteral("StateChanged"), this, SLOT(networkManagerSignal()));
        watching_ = a || b;
    }
    if (!watching_) {
        KLOG_INFO("network monitor: NetworkManager not reachable, reading the network every {} ms",
                  poll_.interval());
        poll_.start();
    }
    return watching_;
}

void WifiMonitor::stop() {
    poll_.stop();
    settle_.stop();
    if (watching_) {
        QDBusConnection bus = connectionName_.isEmpty() ? QDBusConnection::systemBus()
                                                        : QDBusConnection(connectionName_);
        // The arguments must match those given to connect() for the subscription to be removed.
        bus.disconnect(kNmService, QString(), QStringLiteral("org.freedesktop.DBus.Properties"),
                       QStringLiteral("PropertiesChanged"), this, SLOT(networkManagerSignal()));
        bus.disconnect(kNmService, QString(), QStringLiteral("org.freedesktop.NetworkManager"),
                       QStringLiteral("StateChanged"), this, SLOT(networkManagerSignal()));
        watching_ = false;
    }
}

// Each signal restarts the wait: signals at 0, 100 and 250 ms give one reading at about 550 ms.
void WifiMonitor::networkManagerSignal() { settle_.start(); }

void WifiMonitor::check() {
    const std::optional<Reading> now = read();
    if (!now) {
        if (!unreadable_) KLOG_WARN("network monitor: the network could not be read; no change");
        unreadable_ = true;
        // last_ stays as it was, so a change during the outage is still noticed once reading works
        // again.
        return;
    }
    if (unreadable_) KLOG_INFO("network monitor: the network can be read again");
    unreadable_ = false;
    // The reading in start() failed, so this one becomes the baseline and is not reported.
    if (!last_) {
        last_ = now;
        return;
    }
    if (*now == *last_) return;
    last_ = now;
    // An expired delegate is skipped; lock() keeps a live one in being through the call.
    if (auto d = delegate_.lock()) d->ssidDidChangeForWiFiInterfaceWithName(now->interfaceName);
}

}  // namespace kelvra
