/*
 * Rewrites length-prefixed NAL units as Annex B, appending each one to a packet's own data behind
 * a start code. A frame is walked unit by unit in packetizeAVC, while parameter sets arrive
 * already split and go straight to appendUnit, SPS first.
 */
#include "Mirror/H264Packet.h"

#include "Platform/H264Encoder.h"
#include "Platform/Log.h"

namespace kelvra {

namespace {

constexpr uint8_t kStartCode[4] = {0, 0, 0, 1};

void appendUnit(std::vector<uint8_t>& out, const uint8_t* unit, size_t size) {
    out.insert(out.end(), kStartCode, kStartCode + 4);
    out.insert(out.end(), unit, unit + size);
}

}  // namespace

void H264Packet::packetizeAVC(const uint8_t* bytes, size_t size) {
    if (!bytes) return;
    // Length prefix and start code are both 4 bytes, so whole units take exactly as much room as
    // they did.
    data.reserve(data.size() + size);
    size_t offset = 0;
    while (offset + 4 <= size) {
        const size_t length = (size_t(bytes[offset]) << 24) | (size_t(bytes[offset + 1]) << 16) |
                              (size_t(bytes[offset + 2]) << 8) | size_t(bytes[offset + 3]);
        // The loop condition keeps this subtraction from going below zero, and comparing this way
        // avoids a sum that a huge length could wrap.
        if (length > size - offset - 4) break;
        appendUnit(data, bytes + offset + 4, length);
        offset += 4 + length;
    }
    if (offset != size) KCONSOLE("bufferoffset ==== {}  totalLen {}", offset, size);
}

H264Packet H264Packet::initWithSample(const H264Sample& sample) {
    H264Packet packet;
    packet.packetizeAVC(sample.data.data(), sample.data.size());
    return packet;
}

H264Packet H264Packet::packetizeSPS_PPS(const H264Sample& sample) {
    H264Packet packet;
    const auto& sets = sample.parameterSets;
    if (!sets || sets->sps.empty() || sets->pps.empty()) return packet;
    packet.data.reserve(8 + sets->sps.size() + sets->pps.size());
    appendUnit(packet.data, sets->sps.data(), sets->sps.size());
    appendUnit(packet.data, sets->pps.data(), sets->pps.size());
    return packet;
}

}  // namespace kelvra
