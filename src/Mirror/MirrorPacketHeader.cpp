/*
 * Builds and reads the fixed-size header that precedes each payload, and supplies the monotonic
 * clock value its time fields are made from. make() fills the fields, serialize() lays them out,
 * and parse() reverses that from the same offsets.
 */
#include "Mirror/MirrorPacketHeader.h"

#include <ctime>

namespace kelvra {

namespace {

void putU16(uint8_t* p, uint16_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}

void putU32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}

// Values are put together byte by byte, so neither the host's byte order nor the alignment of p
// matters.
uint16_t getU16(const uint8_t* p) { return uint16_t(p[0] | (p[1] << 8)); }

uint32_t getU32(const uint8_t* p) {
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

}  // namespace

uint32_t MirrorPacketHeader::secondsOf(uint64_t uptimeMs) { return uint32_t(uptimeMs / 1000); }

uint32_t MirrorPacketHeader::fractionOf(uint64_t uptimeMs) {
    // (ms mod 1000) * 1000 microseconds, scaled by 2^32 / 10^6. The largest product,
    // 999000 * 2^32, stays below 2^52, so 64 bits hold it exactly.
    const uint64_t micros = (uptimeMs % 1000) * 1000;
    // For 1500 ms, micros is 500000 and the result is 2^31, half a second. The quotient stays
    // below 2^32, so the cast loses nothing.
    return uint32_t((micros << 32) / 1000000);
}

MirrorPacketHeader MirrorPacketHeader::make(uint32_t payloadLength, uint16_t payloadType,
                                            uint64_t uptimeMs) {
    MirrorPacketHeader h;
    h.payloadLength = payloadLength;
    h.payloadType = payloadType;
    h.fraction = fractionOf(uptimeMs);
    h.seconds = secondsOf(uptimeMs);
    return h;
}

std::array<uint8_t, MirrorPacketHeader::kSize> MirrorPacketHeader::serialize() const {
    // Zero-filled here, which is what makes the reserved bytes zero, as no put call touches them.
    std::array<uint8_t, kSize> out{};
    putU32(out.data() + 0, payloadLength);
    putU16(out.data() + 4, payloadType);
    putU32(out.data() + 8, fraction);
    putU32(out.data() + 12, seconds);
    return out;
}

std::optional<MirrorPacketHeader> MirrorPacketHeader::parse(const uint8_t* bytes, size_t size) {
    // Checked up front, so the fixed offsets below stay inside the input.
    if (!bytes || size < kSize) return std::nullopt;
    MirrorPacketHeader h;
    h.payloadLength = getU32(bytes + 0);
    h.payloadType = getU16(bytes + 4);
    h.fraction = getU32(bytes + 8);
    h.seconds = getU32(bytes + 12);
    return h;
}

bool MirrorPacketHeader::reservedBytesAreZero(const uint8_t* bytes) {
    if (bytes[6] != 0 || bytes[7] != 0) return false;
    for (size_t i = 16; i < kSize; ++i)
        if (bytes[i] != 0) return false;
    return true;
}

uint64_t uptimeMilliseconds() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1000 + uint64_t(ts.tv_nsec) / 1000000;
}

}  // namespace kelvra
