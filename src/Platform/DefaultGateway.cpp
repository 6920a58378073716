/*
 * Finds the routers that an interface's IPv4 default routes lead through. The interface index is
 * first turned into a name, because the table identifies interfaces by name; the table is then
 * read whole, parsed, and filtered by that name. Nothing is kept between calls, so each answer
 * comes from a fresh read. An unknown interface or a table that cannot be opened gives no value,
 * which callers must tell apart from an empty list.
 */
#include "Platform/DefaultGateway.h"

#include <fcntl.h>
#include <net/if.h>
#include <unistd.h>

#include <cerrno>

#include "Platform/DescriptorShortage.h"
#include "Platform/SocketAddress.h"

namespace kelvra {

namespace {
constexpr qulonglong kRouteUp = 0x1;
constexpr qulonglong kRouteGateway = 0x2;
// Tested before each read, so the text can run past this by less than one 4096-byte buffer.
constexpr qsizetype kMaxTableBytes = 64 * 1024;
}  // namespace

std::vector<DefaultRoute> parseDefaultRoutes(const QByteArray& procNetRoute) {
    std::vector<DefaultRoute> routes;
    const QList<QByteArray> lines = procNetRoute.split('\n');
    for (qsizetype i = 1; i < lines.size(); ++i) {  // the first line names the columns
        const QList<QByteArray> f = lines[i].simplified().split(' ');
        // simplified() folds runs of white space, so each column is one entry. The mask at index 7
        // is the last one used; the empty piece after the final newline is dropped here too.
        if (f.size() < 8) continue;
        bool okDest = false, okGateway = false, okFlags = false, okMetric = false, okMask = false;
        const qulonglong dest = f[1].toULongLong(&okDest, 16);
        const qulonglong gateway = f[2].toULongLong(&okGateway, 16);
        const qulonglong flags = f[3].toULongLong(&okFlags, 16);
        const qulonglong metric = f[6].toULongLong(&okMetric, 10);
        const qulonglong mask = f[7].toULongLong(&okMask, 16);
        if (!okDest || !okGateway || !okFlags || !okMetric || !okMask) continue;
        if (dest != 0 || mask != 0 || !(flags & kRouteUp) || gateway > 0xFFFFFFFFull) continue;
        DefaultRoute route;
        route.interfaceName = QString::fromUtf8(f[0]);
        route.metric = metric;
        // The field is the address's 32 bits as this host reads them from memory: stored back
        // as they are, they are the address in network byte order again.
        if ((flags & kRouteGateway) && gateway != 0)
            route.gateway = ipv4Text(static_cast<quint32>(gateway));
        routes.push_back(std::move(route));
    }
    return routes;
}

std::optional<QByteArray> readRouteTable() {
    const int fd = ::open("/proc/net/route", O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        noteDescriptorShortage("network reading", errno);
        return std::nullopt;
    }
    QByteArray out;
    char buf[4096];
    ssize_t n;
    while (out.size() < kMaxTableBytes && (n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, n);
    ::close(fd);
    return out;
}

QString interfaceNameOfIndex(unsigned interfaceIndex) {
    char name[IF_NAMESIZE] = {};
    if (interfaceIndex == 0 || !if_indextoname(interfaceIndex, name)) return QString();
    return QString::fromUtf8(name);
}

std::optional<QStringList> defaultGatewaysOfInterface(unsigned interfaceIndex) {
    const QString interfaceName = interfaceNameOfIndex(interfaceIndex);
    if (interfaceName.isEmpty()) return std::nullopt;
    const std::optional<QByteArray> table = readRouteTable();
    if (!table) return std::nullopt;
    QStringList gateways;
    // On-link routes drop out for want of a gateway. Repeats stay: two default routes through one
    // router list it twice.
    for (const DefaultRoute& route : parseDefaultRoutes(*table))
        if (route.interfaceName == interfaceName && !route.gateway.isEmpty())
            gateways << route.gateway;
    return gateways;
}

}  // namespace kelvra
