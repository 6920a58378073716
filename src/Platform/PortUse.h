#pragma once
// Who uses a TCP port on this machine's network stack: whether any socket has it as its local or
// remote port, and whether one of those sockets belongs to this process. Read from /proc/net/tcp,
// /proc/net/tcp6 and this process's descriptors, so it sees the network namespace of the process.
//
// A plain function; safe from any thread.
#include <cstdint>
#include <string>

namespace kelvra {

struct TcpPortUse {
    bool used = false;           // any socket has the port at one of its ends
    bool byThisProcess = false;  // one of them is a descriptor of this process
};

TcpPortUse tcpPortUse(uint16_t port);

// The same from the text of /proc/net/tcp or tcp6 and the socket inodes of this process (tests).
TcpPortUse tcpPortUseFromTable(const std::string& table, uint16_t port,
                               const std::string& ownInodes);

}  // namespace kelvra
