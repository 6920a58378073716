/*
 * Builds each datagram by writing a fixed 12-byte header and copying the access unit behind it.
 * The packer owns the sequence counter; the caller supplies the timestamp.
 */
#include "Audio/AudioRtpHeader.h"

#include <time.h>

#include <cstring>

namespace kelvra {

std::array<uint8_t, AudioRtpHeader::kSize> AudioRtpHeader::bytes() const {
    // Shifting writes the high byte first on any host: sequence number 0x1234 becomes 0x12, 0x34.
    return {0x80,
            0x60,
            static_cast<uint8_t>(sequenceNumber >> 8),
            static_cast<uint8_t>(sequenceNumber),
            static_cast<uint8_t>(timestamp >> 24),
            static_cast<uint8_t>(timestamp >> 16),
            static_cast<uint8_t>(timestamp >> 8),
            static_cast<uint8_t>(timestamp),
            0x01,
            0x00,
            0x00,
            0x00};
}

uint32_t monotonicUptimeMilliseconds() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    const uint64_t ms =
        static_cast<uint64_t>(now.tv_sec) * 1000u + static_cast<uint64_t>(now.tv_nsec) / 1000000u;
    // Keeping the low 32 bits makes the value wrap to 0 after about 49.7 days of uptime.
    return static_cast<uint32_t>(ms);
}

QByteArray AudioRtpPacker::pack(const uint8_t* unit, size_t size, uint32_t timestampMs) {
    if (!unit || size == 0 || size > AudioRtpHeader::kMaxPayload) return {};
    // The number is taken only after the size check, so a refused unit leaves no gap in the
    // sequence.
    const AudioRtpHeader header{seqno_++, timestampMs};
    const auto head = header.bytes();
    QByteArray datagram(static_cast<qsizetype>(AudioRtpHeader::kSize + size), Qt::Uninitialized);
    std::memcpy(datagram.data(), head.data(), head.size());
    std::memcpy(datagram.data() + AudioRtpHeader::kSize, unit, size);
    return datagram;
}

}  // namespace kelvra
