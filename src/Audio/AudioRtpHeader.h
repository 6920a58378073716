#pragma once
// The RTP framing of the cast's sound: one datagram per AAC-ELD access unit.
//
//    0        1        2        3
//   +--------+--------+--------+--------+
//   |  0x80  |  0x60  | sequence number |   version 2, no padding/extension/CSRC; no marker, type 96
//   +--------+--------+--------+--------+
//   |       timestamp (milliseconds)    |   monotonic uptime, low 32 bits, big-endian
//   +--------+--------+--------+--------+
//   |  0x01  |  0x00  |  0x00  |  0x00  |   synchronisation source
//   +--------+--------+--------+--------+
//   |   one raw access unit, 1..2036 bytes (no ADTS or LATM framing)
//   +-----------------------------------
#include <QByteArray>

#include <array>
#include <cstddef>
#include <cstdint>

namespace kelvra {

struct AudioRtpHeader {
    static constexpr size_t kSize = 12;
    static constexpr size_t kMaxPayload = 2036;

    uint16_t sequenceNumber = 0;
    uint32_t timestamp = 0;  // milliseconds

    std::array<uint8_t, kSize> bytes() const;
};

// Milliseconds of monotonic uptime (CLOCK_MONOTONIC), low 32 bits: the datagrams' timestamp.
uint32_t monotonicUptimeMilliseconds();

// Frames access units one after the other: sequence numbers from 0, +1 per datagram, wrapping
// after 65535. Not thread-safe: used on one queue.
class AudioRtpPacker {
public:
    // The datagram carrying `unit` at `timestampMs`; empty (taking no sequence number) when the
    // unit is empty or longer than AudioRtpHeader::kMaxPayload.
    QByteArray pack(const uint8_t* unit, size_t size, uint32_t timestampMs);

    uint16_t nextSequenceNumber() const { return seqno_; }

private:
    uint16_t seqno_ = 0;
};

}  // namespace kelvra
