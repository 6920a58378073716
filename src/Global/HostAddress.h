#pragma once
// What the program knows of its own host: the network it is on, its own IPv4 address and hardware
// address, the machine's model and the cache folder. Read through hostInfoProvider()
// (Platform/HostInfo.h), which tests replace. Callable from any thread.
#include <QString>

#include <optional>

#include "Platform/HostInfo.h"

namespace kelvra::host {

// The Wi-Fi network name from NetworkManager; the empty text when there is none.
QString getCurrentSSID();
// The network the "Current network:" line names: the Wi-Fi network name; on a wired connection the
// name of the connection active on the own address's interface, or that interface's name; the
// empty text without a network.
QString currentNetworkName();
// A network is usable when a Wi-Fi network name is readable or the host has a valid own IPv4
// address (wired hosts count).
bool isConnectWIFI();
// The own IPv4 address (see checks::chooseMineIPv4), or a null text; writes "mine ipaddress = ..."
// to the console.
QString getMineIPAddress();
// The own address and its interface, without console output.
std::optional<InterfaceAddress> mineIPv4Interface();

// One reading of the network: its Wi-Fi name, the own address, and whether a network is usable
// (as isConnectWIFI says).
struct NetworkState {
    WifiNetwork wifi;
    std::optional<InterfaceAddress> own;
    bool usable = false;
};
// Nothing when the network could not be read (no descriptor left, an error): that is no news
// about the network, neither a change nor its loss.
std::optional<NetworkState> readNetworkState();
// The hardware address of the own address's interface as 12 lower-case hexadecimal digits, or the
// empty text when it cannot be read.
QString getMineMacAddress();
// The machine's model name; "Just an Apple Computer" when it cannot be read.
QString machineModel();
// The application's bundle identifier, which names its cache folder.
QString bundleIdentifier();
// The user's cache folder with the bundle identifier appended; writes "cachePath:..." to the
// console.
QString appCachePath();

}  // namespace kelvra::host
