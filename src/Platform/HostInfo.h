#pragma once
// Facts about this host's network and hardware, read from the system through one provider
// interface so that tests can stand in their own addresses and network name.
//
// The system provider reads:
//   - IPv4 interface addresses with getifaddrs, in the order the system lists them;
//   - the default-route interface from /proc/net/route;
//   - an interface's hardware address from /sys/class/net/IF/address;
//   - the machine model from /sys/class/dmi/id/product_name;
//   - the Wi-Fi network name from NetworkManager over D-Bus (empty when there is no bus, no
//     NetworkManager or no active Wi-Fi access point).
// Every read may run on any thread.
#include <QByteArray>
#include <QString>

#include <memory>
#include <vector>

namespace kelvra {

struct InterfaceAddress {
    QString interfaceName;  // "eth0", "en0", "lo", ...
    QString address;        // dotted IPv4 text
    bool loopback = false;  // the interface is a loopback interface
};

// The Wi-Fi network the host is joined to, as NetworkManager reports it.
struct WifiNetwork {
    QString name;           // the network name (SSID), empty when none
    QString interfaceName;  // the Wi-Fi interface, empty when none
};

class HostInfoProvider {
public:
    virtual ~HostInfoProvider() = default;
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
