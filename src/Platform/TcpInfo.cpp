#include "Platform/TcpInfo.h"

// The kernel's struct tcp_info (glibc's <netinet/tcp.h> carries an older, shorter one).
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>

namespace kelvra {

std::optional<TcpSendInfo> readTcpSendInfo(int fd) {
    tcp_info info{};
    socklen_t length = sizeof info;
    if (fd < 0 || ::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) return std::nullopt;
    // An older system fills a shorter structure: a field counts only when it lies within it.
    const auto has = [length](size_t offset, size_t size) { return offset + size <= length; };
    if (!has(offsetof(tcp_info, tcpi_notsent_bytes), sizeof info.tcpi_notsent_bytes))
        return std::nullopt;
    TcpSendInfo out;
    out.notSentBytes = info.tcpi_notsent_bytes;
    out.msSinceLastAck = info.tcpi_last_ack_recv;
    out.hasPeerWindow = has(offsetof(tcp_info, tcpi_snd_wnd), sizeof info.tcpi_snd_wnd);
    if (out.hasPeerWindow) {
        out.peerWindow = info.tcpi_snd_wnd;
        out.bytesAcked = info.tcpi_bytes_acked;
    }
    out.hasWindowLimited =
        has(offsetof(tcp_info, tcpi_rwnd_limited), sizeof info.tcpi_rwnd_limited);
    if (out.hasWindowLimited) out.windowLimitedUs = info.tcpi_rwnd_limited;
    return out;
}

}  // namespace kelvra
