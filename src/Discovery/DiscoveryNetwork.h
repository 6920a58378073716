#pragma once
// The ports and the broadcast target of the receiver search. The application uses the defaults,
// which are the system's own. This one place exists for tests: they give a loopback target and
// ephemeral ports here before any search starts, so that nothing is broadcast on the host's
// network. (The receivers' control port lives with the control sockets, KelvraGlobal::controlPorts.)
//
// Tests of the real executable, which cannot call setForTesting, set the test-only environment
// variable KELVRA_TEST_SEARCH_TARGET=HOST:PORT: the search then goes to HOST:PORT only, from a
// socket bound to HOST on a free port.
#include <QString>

namespace kelvra {

struct DiscoveryNetwork {
    // The search socket: shared by every search of the process.
    QString searchBindAddress;  // empty: every IPv4 address
    quint16 searchBindPort = 48689;
    // Where the search datagram goes.
    QString searchTarget = QStringLiteral("255.255.255.255");
    quint16 searchTargetPort = 48689;

    // The values in use.
    static DiscoveryNetwork current();
    // Tests: puts other values in place (read by sockets made afterwards).
    static void setForTesting(const DiscoveryNetwork& values);
    // Tests: the system's values again.
    static void resetForTesting();
};

}  // namespace kelvra
