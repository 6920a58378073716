#pragma once
// What the system reports about a TCP connection's sending side (TCP_INFO), for rules that keep
// a stream from running ahead of its peer. Threads: a plain function of a descriptor; any thread.
#include <cstdint>
#include <optional>

namespace kelvra {

struct TcpSendInfo {
    int64_t notSentBytes = 0;  // handed to the system and not yet sent
    // The peer's receive window as its last acknowledgement gave it (bytes, scaled), and the
    // bytes acknowledged so far: together the right edge of what the peer lets us send. Not
    // reported by systems before Linux 5.19 (hasPeerWindow false).
    bool hasPeerWindow = false;
    int64_t peerWindow = 0;
    uint64_t bytesAcked = 0;
    int64_t msSinceLastAck = 0;  // since the last acknowledgement arrived
    // Time so far, in microseconds, that data waited to be sent because the peer's window was
    // full: the peer, not the path, held the connection back. Not reported by systems before
    // Linux 4.10 (hasWindowLimited false).
    bool hasWindowLimited = false;
    uint64_t windowLimitedUs = 0;
};

// TCP_INFO of the connected TCP socket `fd`; none when the system does not give it.
std::optional<TcpSendInfo> readTcpSendInfo(int fd);

}  // namespace kelvra
