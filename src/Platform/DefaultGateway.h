#pragma once
// The IPv4 default routes of this host's network namespace and the gateways they lead through,
// read from the kernel's routing table (/proc/net/route).
//
// /proc/net/route, one route a line after a line of column names; fields are separated by white
// space, addresses are the kernel's 32-bit values in network byte order printed as hexadecimal of
// the host's own reading of them (on a little-endian host 192.168.1.1 reads "0101A8C0"):
//
//   Iface  Destination  Gateway   Flags  RefCnt  Use  Metric  Mask      MTU  Window  IRTT
//   wlan0  00000000     0101A8C0  0003   0       0    100     00000000  0    0       0
//   [0]    [1] hex      [2] hex   [3] hex               [6] dec [7] hex
//
// A default route has destination and mask 0; flag 0x1 (up) says it is in use, flag 0x2
// (gateway) that it leads through the router named in the Gateway field; without that flag the
// route is on-link and has no gateway.
//
// Every function may run on any thread.
#include <QByteArray>
#include <QString>
#include <QStringList>

#include <optional>
#include <vector>

namespace kelvra {

struct DefaultRoute {
    QString interfaceName;
    QString gateway;  // dotted IPv4 text; empty for an on-link route
    qulonglong metric = 0;
};

// Every default route that is up in the text of /proc/net/route, in the table's order. Lines that
// do not parse are skipped.
std::vector<DefaultRoute> parseDefaultRoutes(const QByteArray& procNetRoute);

// The text of /proc/net/route; nothing when it could not be read (no descriptor left).
std::optional<QByteArray> readRouteTable();

// The name of the interface with index `interfaceIndex`; empty for 0 or an index no interface has.
QString interfaceNameOfIndex(unsigned interfaceIndex);

// The gateways of the default routes on the interface with index `interfaceIndex` (as a received
// datagram tells it), in the table's order, possibly none. Nothing when the interface is not
// known (index 0, or no interface has it any more) or the table could not be read.
std::optional<QStringList> defaultGatewaysOfInterface(unsigned interfaceIndex);

}  // namespace kelvra
