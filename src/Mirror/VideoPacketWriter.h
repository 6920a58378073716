#pragma once
// The video connection as the senders' stages write to it: one packet at a time, each the
// 128-byte header (MirrorPacketHeader) and its payload, and the count of writes still queued,
// which the drop rules read.
//
//   +--------------------------+----------------------------+
//   | MirrorPacketHeader (128) | payload (Annex B, length)  |
//   +--------------------------+----------------------------+
//
// The capture-session sender writes header and payload apart with tag 0; the display-stream
// sender writes them together, each packet with the next tag (the first after start() has tag
// 1). Nothing waits for the writes.
//
// Threads. The socket is set once at creation, before any stage runs, and is used from any
// thread (AsyncSocket's own contract); the tag counter is an atomic. Packets are written by one
// stage at a time (the encode stage), so a header and its payload are never split by another
// packet.
#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "Platform/AsyncSocket.h"

namespace kelvra {

class VideoPacketWriter {
public:
    explicit VideoPacketWriter(bool onePacketOneWrite) : onePacketOneWrite_(onePacketOneWrite) {}

    // Once, at creation.
    void setSocket(std::shared_ptr<AsyncSocket> socket) { socket_ = std::move(socket); }
    AsyncSocket* socket() const { return socket_.get(); }

    // Starts the tags over (a new connection).
    void startTags() { currentSockTag_ = 0; }
    long currentSockTag() const { return currentSockTag_; }

    // The number of writes queued (0 without a socket); logged to the console when not 0.
    int socketWriteQueueCount() const;
    // One packet of `type` with `payload`.
    void sendBytes(uint16_t type, const std::vector<uint8_t>& payload);

private:
    const bool onePacketOneWrite_;
    std::shared_ptr<AsyncSocket> socket_;
    std::atomic<long> currentSockTag_{0};
};

}  // namespace kelvra
