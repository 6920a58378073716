/*
 * Reads the host's network state and model name from getifaddrs, sysfs, the kernel route table and
 * NetworkManager over D-Bus. A full reading goes through addresses, then routes, then Wi-Fi, and
 * stops at the first source that fails, so it is either complete or absent. Failures that say
 * nothing about the network are kept apart from the answer that there is no Wi-Fi, while the
 * single-value getters fold both into empty results. Bus calls block the calling thread. One
 * process-wide provider sits behind a mutex, is created on first use and can be replaced.
 */
#include "Platform/HostInfo.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QUuid>

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "Platform/DefaultGateway.h"
#include "Platform/DescriptorShortage.h"

namespace kelvra {

namespace {

const QString kNmService = QStringLiteral("org.freedesktop.NetworkManager");
const QString kNmPath = QStringLiteral("/org/freedesktop/NetworkManager");
const QString kNmInterface = QStringLiteral("org.freedesktop.NetworkManager");
const QString kNmDevice = QStringLiteral("org.freedesktop.NetworkManager.Device");
const QString kNmWireless = QStringLiteral("org.freedesktop.NetworkManager.Device.Wireless");
const QString kNmAccessPoint = QStringLiteral("org.freedesktop.NetworkManager.AccessPoint");
const QString kNmActive = QStringLiteral("org.freedesktop.NetworkManager.Connection.Active");
constexpr uint kNmDeviceTypeWifi = 2;
// Applies to each call, not to a whole reading: readWifi makes several calls in a row, so their
// waits can add up.
constexpr int kDbusTimeoutMs = 1000;

// At most 64 KiB is read. A file that can't be opened gives the same empty result as an empty
// file.
QByteArray readSmallFile(const QString& path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) return QByteArray();
    return f.read(64 * 1024);
}

// D-Bus errors that say nothing about the network: no answer, the bus gone, out of resources.
bool isTransientBusError(const QString& name) {
    // Errors outside this list, such as an unknown service, count as an answer: NetworkManager is
    // not there, so there is no Wi-Fi.
    static const QStringList transient = {
        QStringLiteral("org.freedesktop.DBus.Error.NoReply"),
        QStringLiteral("org.freedesktop.DBus.Error.Timeout"),
        QStringLiteral("org.freedesktop.DBus.Error.TimedOut"),
        QStringLiteral("org.freedesktop.DBus.Error.Disconnected"),
        QStringLiteral("org.freedesktop.DBus.Error.NoServer"),
        QStringLiteral("org.freedesktop.DBus.Error.NoMemory"),
        QStringLiteral("org.freedesktop.DBus.Error.LimitsExceeded"),
    };
    return transient.contains(name);
}

bool pathExists(const QString& path) { return QFileInfo::exists(path); }

// The kind of an interface from what /sys/class/net tells about it and its flags.
InterfaceKind interfaceKind(const QString& name, unsigned flags) {
    // The name becomes part of a sysfs path, so one that could lead out of /sys/class/net, or name
    // that directory itself, is refused.
    if (name.isEmpty() || name.contains(QLatin1Char('/')) || name.startsWith(QLatin1Char('.')))
        return InterfaceKind::Unknown;
    const QString dir = QStringLiteral("/sys/class/net/") + name;
    // Tested before the flags, so an interface backed by a device stays Physical even when it is
    // point-to-point or does no ARP.
    if (pathExists(dir + QStringLiteral("/device"))) return InterfaceKind::Physical;
    if (pathExists(dir + QStringLiteral("/bridge"))) {
        // A bridge has no device of its own, so its ports decide: with ports eth0 (has a device)
        // and tap0 (has none) it is Physical, with tap0 alone or no port it is Virtual. Only
        // direct ports are looked at.
        const QStringList ports =
            QDir(dir + QStringLiteral("/brif")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
        for (const QString& port : ports)
            if (pathExists(QStringLiteral("/sys/class/net/%1/device").arg(port)))
                return InterfaceKind::Physical;
        return InterfaceKind::Virtual;
    }
    if ((flags & (IFF_POINTOPOINT | IFF_NOARP)) || !(flags & IFF_BROADCAST))
        return InterfaceKind::Virtual;
    bool ok = false;
    // The file holds the ARPHRD number as text, for example "1" and a newline for Ethernet. When
    // it can't be read or parsed, ok stays false and the interface passes as EthernetLike.
    const int type = readSmallFile(dir + QStringLiteral("/type")).trimmed().toInt(&ok);
    if (ok && type != ARPHRD_ETHER) return InterfaceKind::Virtual;
    return InterfaceKind::EthernetLike;
}

class SystemHostInfo final : public HostInfoProvider {
public:
    explicit SystemHostInfo(QString dbusAddress) : dbusAddress_(std::move(dbusAddress)) {}

    WifiNetwork wifiNetwork() override { return readWifi().value_or(WifiNetwork{}); }

    // All or nothing: one failed source voids the reading, so a caller never takes a gap for a
    // change of network. The local sources come first, so their failure saves the wait for the
    // bus.
    std::optional<NetworkReading> readNetwork() override {
        NetworkReading r;
        std::optional<std::vector<InterfaceAddress>> addresses = readAddresses();
        if (!addresses) return std::nullopt;
        r.addresses = std::move(*addresses);
        const std::optional<QByteArray> route = readRouteTable();
        if (!route) return std::nullopt;
        r.defaultRouteInterface = parseDefaultRouteInterface(*route);
        std::optional<WifiNetwork> wifi = readWifi();
        if (!wifi) return std::nullopt;
        r.wifi = std::move(*wifi);
        return r;
    }

    // The Wi-Fi network; nothing when the bus failed to answer (no bus or no NetworkManager at
    // all is a reading: no Wi-Fi).
    std::optional<WifiNetwork> readWifi() {
        QDBusConnection bus = connection();
        if (!bus.isConnected()) return WifiNetwork{};
        // Shared by the calls below, which only ever set it to true. It has to be checked after
        // each call, before an empty value is taken as an answer.
        bool unknown = false;
        const QVariant devices =
            call(bus, kNmPath, kNmInterface, QStringLiteral("GetDevices"), {}, &unknown);
        if (unknown) return std::nullopt;
        if (!devices.isValid()) return WifiNetwork{};
        QList<QDBusObjectPath> paths;
        // The list can arrive still marshalled or already as a typed list, so both forms are
        // handled.
        if (devices.canConvert<QDBusArgument>()) {
            paths = qdbus_cast<QList<QDBusObjectPath>>(devices.value<QDBusArgument>());
        } else {
            paths = devices.value<QList<QDBusObjectPath>>();
        }
        for (const QDBusObjectPath& device : paths) {
            if (property(bus, device.path(), kNmDevice, QStringLiteral("DeviceType"), &unknown)
                    .toUInt() != kNmDeviceTypeWifi) {
                // A failed call yields an invalid value, which reads as type 0 and lands in this
                // branch too. Only a transient error ends the reading; a device that vanished
                // since GetDevices is just skipped.
                if (unknown) return std::nullopt;
                continue;
            }
            const QVariant ap = property(bus, device.path(), kNmWireless,
                                         QStringLiteral("ActiveAccessPoint"), &unknown);
            const QString apPath = ap.value<QDBusObjectPath>().path();
            if (unknown) return std::nullopt;
            // NetworkManager uses the path "/" for no object, here a Wi-Fi device that is not
            // connected. A later device may still be.
            if (apPath.isEmpty() || apPath == QLatin1String("/")) continue;
            const QByteArray ssid =
                property(bus, apPath, kNmAccessPoint, QStringLiteral("Ssid"), &unknown)
                    .toByteArray();
            if (unknown) return std::nullopt;
            if (ssid.isEmpty()) continue;
            WifiNetwork net;
            // An SSID is raw bytes, not necessarily text; bytes that are not valid UTF-8 become
            // replacement characters.
            net.name = QString::fromUtf8(ssid);
            net.interfaceName = property(bus, device.path(), kNmDevice,
                                         QStringLiteral("Interface"), &unknown)
                                    .toString();
            if (unknown) return std::nullopt;
            return net;
        }
        return WifiNetwork{};
    }

    std::vector<InterfaceAddress> ipv4Addresses() override {
        return readAddresses().value_or(std::vector<InterfaceAddress>{});
    }

    // Nothing when getifaddrs failed.
    std::optional<std::vector<InterfaceAddress>> readAddresses() {
        std::vector<InterfaceAddress> out;
        struct ifaddrs* list = nullptr;
        if (getifaddrs(&list) != 0) {
            // errno is passed on before any other call can overwrite it.
            noteDescriptorShortage("network reading", errno);
            return std::nullopt;
        }
        for (struct ifaddrs* it = list; it; it = it->ifa_next) {
            // ifa_addr can be null for an interface without an address. The list has one entry per
            // address, so an interface with two IPv4 addresses appears twice in the result.
            if (!it->ifa_addr || it->ifa_addr->sa_family != AF_INET) continue;
            if (!(it->ifa_flags & IFF_UP)) continue;
            char text[INET_ADDRSTRLEN] = {};
            const auto* sin = reinterpret_cast<const struct sockaddr_in*>(it->ifa_addr);
            if (!inet_ntop(AF_INET, &sin->sin_addr, text, sizeof text)) continue;
            InterfaceAddress entry;
            entry.interfaceName = QString::fromUtf8(it->ifa_name);
            entry.address = QString::fromLatin1(text);
            entry.loopback = (it->ifa_flags & IFF_LOOPBACK) != 0;
            // Loopback skips the sysfs checks and keeps Unknown; the loopback field identifies it.
            entry.kind = entry.loopback ? InterfaceKind::Unknown
                                        : interfaceKind(entry.interfaceName, it->ifa_flags);
            // Recorded rather than filtered on: an interface that is up but has no carrier stays
            // in the result with running false.
            entry.running = (it->ifa_flags & IFF_RUNNING) != 0;
            out.push_back(std::move(entry));
        }
        // The entries hold their own copies of names and addresses, so the list can go before they
        // are returned.
        freeifaddrs(list);
        return out;
    }

    QString defaultRouteInterface() override {
        return parseDefaultRouteInterface(readRouteTable().value_or(QByteArray()));
    }

    QString hardwareAddressText(const QString& interfaceName) override {
        // An interface name never holds a path separator; refuse one rather than read elsewhere.
        if (interfaceName.isEmpty() || interfaceName.contains(QLatin1Char('/')) ||
            interfaceName.startsWith('.'))
            return QString();
        return QString::fromLatin1(
                   readSmallFile(QStringLiteral("/sys/class/net/%1/address").arg(interfaceName)))
            .trimmed();
    }

    QString machineModel() override {
        return QString::fromUtf8(readSmallFile(QStringLiteral("/sys/class/dmi/id/product_name")))
            .trimmed();
    }

    // Takes two steps, from interface name to device and from device to its active connection,
    // whose Id is the result. No unknown flag is passed, so a bus failure and an interface without
    // a connection both give an empty string.
    QString connectionName(const QString& interfaceName) override {
        if (interfaceName.isEmpty()) return QString();
        QDBusConnection bus = connection();
        if (!bus.isConnected()) return QString();
        const QString device =
            call(bus, kNmPath, kNmInterface, QStringLiteral("GetDeviceByIpIface"), {interfaceName})
                .value<QDBusObjectPath>()
                .path();
        if (device.isEmpty()) return QString();
        const QString active =
            property(bus, device, kNmDevice, QStringLiteral("ActiveConnection"))
                .value<QDBusObjectPath>()
                .path();
        if (active.isEmpty() || active == QLatin1String("/")) return QString();
        return property(bus, active, kNmActive, QStringLiteral("Id")).toString();
    }

private:
    // Without an address this is the system bus connection Qt shares across the process. With one,
    // the first call connects under a unique name, so two providers never share a connection, and
    // later calls look it up by that name.
    QDBusConnection connection() {
        if (dbusAddress_.isEmpty()) return QDBusConnection::systemBus();
        std::lock_guard<std::mutex> lock(mutex_);
        if (connectionName_.isEmpty()) {
            connectionName_ = QStringLiteral("kelvra-hostinfo-") +
                              QUuid::createUuid().toString(QUuid::WithoutBraces);
            QDBusConnection::connectToBus(dbusAddress_, connectionName_);
        }
        return QDBusConnection(connectionName_);
    }

    // Properties.Get wraps its value in a D-Bus variant while GetDevices returns its list bare;
    // removing one layer lets callers treat both alike. The exact type check keeps values that are
    // merely convertible from being unwrapped.
    static QVariant unwrap(const QVariant& v) {
        if (v.canConvert<QDBusVariant>() && v.userType() == qMetaTypeId<QDBusVariant>())
            return v.value<QDBusVariant>().variant();
        return v;
    }

    // `*unknown` is set when the call failed in a way that says nothing about the network.
    static QVariant call(QDBusConnection& bus, const QString& path, const QString& interface,
                         const QString& method, const QVariantList& args = {},
                         bool* unknown = nullptr) {
        QDBusMessage msg = QDBusMessage::createMethodCall(kNmService, path, interface, method);
        msg.setArguments(args);
        const QDBusMessage reply = bus.call(msg, QDBus::Block, kDbusTimeoutMs);
        // The flag is never cleared here, so the caller must start it at false. Any error also
        // returns an invalid value, which converts to 0 or an empty string.
        if (reply.type() == QDBusMessage::ErrorMessage && unknown &&
            isTransientBusError(reply.errorName()))
            *unknown = true;
        if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
            return QVariant();
        return unwrap(reply.arguments().first());
    }

    static QVariant property(QDBusConnection& bus, const QString& path, const QString& interface,
                             const QString& name, bool* unknown = nullptr) {
        return call(bus, path, QStringLiteral("org.freedesktop.DBus.Properties"),
                    QStringLiteral("Get"), {interface, name}, unknown);
    }

    QString dbusAddress_;
    // Guards connectionName_, which connection() fills on first use; dbusAddress_ is not changed
    // after construction and is read without the lock.
    std::mutex mutex_;
    QString connectionName_;
};

struct ProviderSlot {
    std::mutex mutex;
    std::shared_ptr<HostInfoProvider> provider;
};

ProviderSlot& slot() {
    // Never deleted, so the slot can still be used while other static objects are destroyed at
    // exit.
    static ProviderSlot* s = new ProviderSlot();
    return *s;
}

}  // namespace

// The fallback for providers that only implement the single getters. Those can't report a failure,
// so this always returns a reading, with empty fields where a getter had nothing.
std::optional<NetworkReading> HostInfoProvider::readNetwork() {
    NetworkReading r;
    r.wifi = wifiNetwork();
    r.addresses = ipv4Addresses();
    r.defaultRouteInterface = defaultRouteInterface();
    return r;
}

std::shared_ptr<HostInfoProvider> makeSystemHostInfoProvider(const QString& dbusAddress) {
    return std::make_shared<SystemHostInfo>(dbusAddress);
}

std::shared_ptr<HostInfoProvider> hostInfoProvider() {
    std::lock_guard<std::mutex> lock(slot().mutex);
    if (!slot().provider) slot().provider = makeSystemHostInfoProvider();
    // Returns a shared reference, so a caller can keep using its provider after
    // setHostInfoProvider has put another in place.
    return slot().provider;
}

// Passing null empties the slot, and the next hostInfoProvider call then creates a system provider
// again.
void setHostInfoProvider(std::shared_ptr<HostInfoProvider> provider) {
    std::lock_guard<std::mutex> lock(slot().mutex);
    slot().provider = std::move(provider);
}

QString parseDefaultRouteInterface(const QByteArray& procNetRoute) {
    const DefaultRoute* best = nullptr;
    const std::vector<DefaultRoute> routes = parseDefaultRoutes(procNetRoute);
    // The lowest metric wins and the strict comparison keeps the first of equals: with metrics
    // 600, 100, 100 the second route is taken. best points into routes, which must stay unchanged
    // until the name is copied out.
    for (const DefaultRoute& route : routes)
        if (!best || route.metric < best->metric) best = &route;
    return best ? best->interfaceName : QString();
}

}  // namespace kelvra
