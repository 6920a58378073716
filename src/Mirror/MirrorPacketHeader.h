#pragma once
// The 128-byte header in front of every payload on the video connection (TCP 51030).
//
// Byte layout, all fields little-endian:
//
//    0               4       6       8               12              16                        128
//   +---------------+-------+-------+---------------+---------------+-------- ... ------------+
//   | payload length| type  | 0 0   | fraction of   | whole seconds |   zero (112 bytes)       |
//   | u32           | u16   |       | second u32    | u32           |                          |
//   +---------------+-------+-------+---------------+---------------+-------- ... ------------+
//
// type: 256 codec data (SPS and PPS), 257 a coded frame.
// Bytes 8..15 read together as one 64-bit fixed-point time with 32 fraction bits: the sender's
// monotonic uptime in whole milliseconds, seconds = ms / 1000 (low 32 bits) and
// fraction = (ms mod 1000) * 1000 * 2^32 / 10^6, truncated, computed in 64-bit integers.
// The payload (Annex B H.264) follows the header directly.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace kelvra {

enum MirrorPayloadType : uint16_t {
    MirrorPayloadCodecData = 256,   // start code, SPS, start code, PPS
    MirrorPayloadCodedFrame = 257,  // the frame's NAL units, each behind a start code
};

struct MirrorPacketHeader {
    static constexpr size_t kSize = 128;

    uint32_t payloadLength = 0;
    uint16_t payloadType = 0;
    uint32_t fraction = 0;  // of the current second, in units of 1/2^32 s
    uint32_t seconds = 0;

    // A header for a payload sent at `uptimeMs` (monotonic milliseconds).
    static MirrorPacketHeader make(uint32_t payloadLength, uint16_t payloadType, uint64_t uptimeMs);
    // The time fields for `uptimeMs`.
    static uint32_t secondsOf(uint64_t uptimeMs);
    static uint32_t fractionOf(uint64_t uptimeMs);

    std::array<uint8_t, kSize> serialize() const;
    // Reads the first 128 bytes; none when fewer are given. The reserved bytes are not checked
    // (a reader of the stream uses only the length and the type); see reservedBytesAreZero.
    static std::optional<MirrorPacketHeader> parse(const uint8_t* bytes, size_t size);
    // True when bytes 6..7 and 16..127 are all zero (`bytes` holds at least 128 bytes).
    static bool reservedBytesAreZero(const uint8_t* bytes);

    bool operator==(const MirrorPacketHeader&) const = default;
};

// The host's monotonic uptime in whole milliseconds (does not move with the wall clock).
uint64_t uptimeMilliseconds();

}  // namespace kelvra
