#pragma once
// Facts about this host's network and hardware, read from the system through one provider
// interface so that tests can stand in their own addresses and network name.
//
// The system provider reads:
//   - IPv4 interface addresses with getifaddrs, in the order the system lists them, each with
//     its kind from /sys/class/net/IF (a "device" link: physical; "bridge": physical when a port
//     is; point-to-point, no ARP or not Ethernet: virtual) and whether its link is running;
//   - the default-route interface from /proc/net/route;
//   - an interface's hardware address from /sys/class/net/IF/address;
//   - the machine model from /sys/class/dmi/id/product_name;
//   - the Wi-Fi network name from NetworkManager over D-Bus (empty when there is no bus, no
//     NetworkManager or no active Wi-Fi access point);
//   - the name of the connection active on an interface (a wired one too), from NetworkManager
//     likewise (empty when there is none or NetworkManager does not manage the interface).
// A reading that fails (getifaddrs or /proc refused for want of a descriptor, a bus call without
// an answer) is an empty one from the single readings, and nothing from readNetwork().
// Every read may run on any thread.
#include <QByteArray>
#include <QString>

#include <memory>
#include <optional>
#include <vector>

namespace kelvra {

// What kind of network an interface leads to, as far as the system tells.
enum class InterfaceKind {
    Unknown,       // not told (a provider that does not look)
    Virtual,       // a tunnel or point-to-point link (VPN), or a bridge without a physical port
                   // (a container or virtual-machine bridge such as docker0 or virbr0)
    EthernetLike,  // broadcast-capable Ethernet framing without a device of its own (veth, tap,
                   // macvlan, VLAN): a container's or namespace's own network
    Physical,      // a network device (Ethernet, Wi-Fi), or a bridge with one as its port
};

struct InterfaceAddress {
    QString interfaceName;  // "eth0", "en0", "lo", ...
    QString address;        // dotted IPv4 text
    bool loopback = false;  // the interface is a loopback interface
    InterfaceKind kind = InterfaceKind::Unknown;
    bool running = true;  // the link is up (carrier), not only switched on
};

// The Wi-Fi network the host is joined to, as NetworkManager reports it.
struct WifiNetwork {
    QString name;           // the network name (SSID), empty when none
    QString interfaceName;  // the Wi-Fi interface, empty when none
};

// One reading of the host's network as a whole.
struct NetworkReading {
    WifiNetwork wifi;
    std::vector<InterfaceAddress> addresses;
    QString defaultRouteInterface;
};

class HostInfoProvider {
public:
    virtual ~HostInfoProvider() = default;
    // The Wi-Fi network, the addresses and the default route read at once; nothing when the
    // system could not be read (no descriptor left, a bus that does not answer, an error), which
    // says nothing about the network. This default gathers the three readings below and never
    // fails.
    virtual std::optional<NetworkReading> readNetwork();
    virtual WifiNetwork wifiNetwork() = 0;
    // Every IPv4 address of every interface that is up, in the order the system lists them.
    virtual std::vector<InterfaceAddress> ipv4Addresses() = 0;
    // The interface of the default IPv4 route, or the empty text when there is none.
    virtual QString defaultRouteInterface() = 0;
    // The raw text the system gives for the interface's hardware address ("aa:bb:cc:dd:ee:ff"),
    // or the empty text when it cannot be read.
    virtual QString hardwareAddressText(const QString& interfaceName) = 0;
    // The machine's model name, or the empty text when it cannot be read.
    virtual QString machineModel() = 0;
    // The name of the connection active on `interfaceName` ("Wired connection 1"), or the empty
    // text when none is known.
    virtual QString connectionName(const QString& interfaceName) {
        (void)interfaceName;
        return QString();
    }
};

// The provider in use: the system one unless a test set another.
std::shared_ptr<HostInfoProvider> hostInfoProvider();
// Puts `provider` in place of the system provider; null brings the system provider back (tests).
void setHostInfoProvider(std::shared_ptr<HostInfoProvider> provider);

// A system provider. `dbusAddress` names the bus that NetworkManager is asked on; empty means the
// system bus (tests give a private bus with their own NetworkManager stand-in).
std::shared_ptr<HostInfoProvider> makeSystemHostInfoProvider(
    const QString& dbusAddress = QString());

// The interface of the first default route that is up in the text of /proc/net/route, or the
// empty text.
QString parseDefaultRouteInterface(const QByteArray& procNetRoute);

}  // namespace kelvra
