/*
 * Puts a mirror header in front of each payload and queues both on the socket, as one tagged write
 * or as two.
 */
#include "Mirror/VideoPacketWriter.h"

#include <cstring>

#include "Mirror/MirrorPacketHeader.h"
#include "Platform/Log.h"

namespace kelvra {

int VideoPacketWriter::socketWriteQueueCount() const {
    // No socket counts as an empty queue.
    const int count = socket_ ? socket_->queuedWriteCount() : 0;
    if (count != 0) KCONSOLE("writeQueue count = {}", count);
    return count;
}

void VideoPacketWriter::sendBytes(uint16_t type, const std::vector<uint8_t>& payload) {
    const auto header =
        MirrorPacketHeader::make(uint32_t(payload.size()), type, uptimeMilliseconds()).serialize();
    if (onePacketOneWrite_) {
        QByteArray bytes(qsizetype(header.size() + payload.size()), Qt::Uninitialized);
        std::memcpy(bytes.data(), header.data(), header.size());
        // An empty vector may have a null data pointer, which memcpy must not be given even for
        // zero bytes.
        if (!payload.empty())
            std::memcpy(bytes.data() + header.size(), payload.data(), payload.size());
        const long tag = ++currentSockTag_;
        socket_->writeData(bytes, -1, tag);
    } else {
        // The header goes first, as the receiver reads it before the payload. QByteArray copies
        // the bytes, so the caller's buffer may change afterwards.
        socket_->writeData(
            QByteArray(reinterpret_cast<const char*>(header.data()), qsizetype(header.size())), -1,
            0);
        socket_->writeData(
            QByteArray(reinterpret_cast<const char*>(payload.data()), qsizetype(payload.size())),
            -1, 0);
    }
}

}  // namespace kelvra
