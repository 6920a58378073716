#pragma once
// Encoded video as it travels to the receiver: Annex B, every NAL unit behind the start code
// 00 00 00 01. A codec-data payload is start code, SPS, start code, PPS; a frame payload is the
// frame's units in order.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace kelvra {

struct H264Sample;

struct H264Packet {
    std::vector<uint8_t> data;

    // The coded frame of an encoded sample (units behind 4-byte big-endian lengths), as Annex B.
    static H264Packet initWithSample(const H264Sample& sample);
    // The parameter sets of an encoded sample; empty when the sample has no SPS or no PPS.
    static H264Packet packetizeSPS_PPS(const H264Sample& sample);

    // Appends each unit of `bytes` (a sequence of 4-byte big-endian lengths, each followed by
    // that many bytes) behind a start code. The walk goes on while a length fits in the remaining
    // bytes and stops at a unit longer than what remains; when it does not end exactly at the end
    // of the bytes, the offset reached and the total are written to the console.
    void packetizeAVC(const uint8_t* bytes, size_t size);
};

}  // namespace kelvra
