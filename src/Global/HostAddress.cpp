/*
 * Answers questions about the local host by asking the current HostInfoProvider and passing what
 * it returns through the checks functions. Nothing is cached, so each answer is a fresh read and
 * can differ from the one before. mineIPv4Interface is the shared step: the wired network name,
 * the own address and the hardware address all start from the interface it picks. readNetworkState
 * applies the same choice to a single reading instead.
 */
#include "Global/HostAddress.h"

#include <QDir>
#include <QStandardPaths>

#include "Global/InputChecks.h"
#include "Platform/Log.h"

namespace kelvra::host {

QString bundleIdentifier() { return QStringLiteral("com.kelvra.Kelvra"); }

QString appCachePath() {
    const QStringList caches =
        QStandardPaths::standardLocations(QStandardPaths::GenericCacheLocation);
    // The first entry is the user's cache folder, which applications share, so the bundle
    // identifier is appended. The path is only composed here, not created.
    const QString base = caches.isEmpty() ? QDir::tempPath() : caches.first();
    const QString path = QDir(base).filePath(bundleIdentifier());
    KCONSOLE("cachePath:{}", path.toStdString());
    return path;
}

QString getCurrentSSID() { return hostInfoProvider()->wifiNetwork().name; }

QString currentNetworkName() {
    const QString ssid = getCurrentSSID();
    if (!ssid.isEmpty()) return ssid;
    const std::optional<InterfaceAddress> own = mineIPv4Interface();
    if (!own || !checks::isValidIPAddress(own->address)) return QString();
    // A connection without a name still yields a text: the interface's own, such as "eth0".
    const QString connection = hostInfoProvider()->connectionName(own->interfaceName);
    return connection.isEmpty() ? own->interfaceName : connection;
}

bool isConnectWIFI() {
    // Many Linux hosts are wired: a network counts as usable when the host has a valid own
    // IPv4 address, whatever NetworkManager says about Wi-Fi.
    if (!getCurrentSSID().isEmpty()) return true;
    const std::optional<InterfaceAddress> own = mineIPv4Interface();
    return own && checks::isValidIPAddress(own->address);
}

std::optional<InterfaceAddress> mineIPv4Interface() {
    // Holding one provider makes both arguments come from the same source, even if a test swaps it
    // between the calls.
    const std::shared_ptr<HostInfoProvider> host = hostInfoProvider();
    return checks::chooseMineIPv4(host->ipv4Addresses(), host->defaultRouteInterface());
}

std::optional<NetworkState> readNetworkState() {
    const std::optional<NetworkReading> r = hostInfoProvider()->readNetwork();
    if (!r) return std::nullopt;
    NetworkState state;
    state.wifi = r->wifi;
    state.own = checks::chooseMineIPv4(r->addresses, r->defaultRouteInterface);
    // Same rule as isConnectWIFI, but judged on this one reading; change both together.
    state.usable = !state.wifi.name.isEmpty() ||
                   (state.own && checks::isValidIPAddress(state.own->address));
    return state;
}

QString getMineIPAddress() {
    const std::optional<InterfaceAddress> own = mineIPv4Interface();
    const QString address = own ? own->address : QString();
    KCONSOLE("mine ipaddress = {}", own ? address.toStdString() : std::string("(null)"));
    return address;
}

QString getMineMacAddress() {
    const std::optional<InterfaceAddress> own = mineIPv4Interface();
    if (!own) {
        KCONSOLE("GetMACAddress: no interface with an own address");
        return QString();
    }
    const QString digits =
        checks::hardwareAddressDigits(hostInfoProvider()->hardwareAddressText(own->interfaceName));
    if (digits.isEmpty())
        KCONSOLE("GetMACAddress: no hardware address for {}", own->interfaceName.toStdString());
    return digits;
}

QString machineModel() {
    const QString model = hostInfoProvider()->machineModel();
    return model.isEmpty() ? QStringLiteral("Just an Apple Computer") : model;
}

}  // namespace kelvra::host
