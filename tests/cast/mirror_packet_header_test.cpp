// The 128-byte header in front of each video payload: exact bytes for a table of cases, and the
// parser reading them back.
#include "Mirror/H264Packet.h"
#include "Mirror/MirrorPacketHeader.h"
#include "Platform/H264Encoder.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace kelvra;

namespace {

// Two digits make one byte, in text order: "78563412" gives 78 56 34 12. An empty text gives no
// bytes, an odd last digit is dropped, and std::stoi throws on a pair that does not start with a
// hex digit.
std::vector<uint8_t> hex(const std::string& text) {
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 1 < text.size(); i += 2)
        out.push_back(uint8_t(std::stoi(text.substr(i, 2), nullptr, 16)));
    return out;
}

struct HeaderCase {
    const char* name;
    uint32_t length;
    uint16_t type;
    uint64_t uptimeMs;
    const char* first16;  // bytes 0..15 in hex; 16..127 are zero
};

// Every field is little-endian: length, type, two zero bytes, fraction, seconds. The fraction is
// the milliseconds within the second times 2^32 / 1000, truncated. For 1001 ms that is 1 s and
// 4294967 (0x00418937), written 37 89 41 00; for 1500 ms it is 0x80000000.
const HeaderCase kCases[] = {
    {"zero time, codec data", 0, MirrorPayloadCodecData, 0,
     "00000000"
     "0001"
     "0000"
     "00000000"
     "00000000"},
    {"half a second", 0x12345678, MirrorPayloadCodedFrame, 1500,
     "78563412"
     "0101"
     "0000"
     "00000080"
     "01000000"},
    {"one millisecond", 27, MirrorPayloadCodedFrame, 1001,
     "1b000000"
     "0101"
     "0000"
     "37894100"
     "01000000"},
    {"last millisecond of a second", 1, MirrorPayloadCodecData, 86399999,
     "01000000"
     "0001"
     "0000"
     "c876beff"
     "7f510100"},
    // Seconds keep their low 32 bits: 2^32 s + 123 ms.
    {"seconds wrap", 0xffffffff, MirrorPayloadCodedFrame, 4294967296000ull + 123,
     "ffffffff"
     "0101"
     "0000"
     "91ed7c1f"
     "00000000"},
};

}  // namespace

TEST(MirrorPacketHeader, SerializesExactBytes) {
    for (const HeaderCase& c : kCases) {
        SCOPED_TRACE(c.name);
        const auto bytes = MirrorPacketHeader::make(c.length, c.type, c.uptimeMs).serialize();
        std::vector<uint8_t> expected = hex(c.first16);
        // Padding with zeros to the full size makes the comparison cover the header's length and
        // its whole tail too.
        expected.resize(MirrorPacketHeader::kSize, 0);
        EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.end()), expected);
        EXPECT_TRUE(MirrorPacketHeader::reservedBytesAreZero(bytes.data()));
    }
}

TEST(MirrorPacketHeader, ParsesWhatItWrites) {
    for (const HeaderCase& c : kCases) {
        SCOPED_TRACE(c.name);
        const MirrorPacketHeader h = MirrorPacketHeader::make(c.length, c.type, c.uptimeMs);
        const auto bytes = h.serialize();
        const auto parsed = MirrorPacketHeader::parse(bytes.data(), bytes.size());
        ASSERT_TRUE(parsed);
        // Equality alone would miss a value that make() had already stored wrongly, so length and
        // type are also compared with the inputs.
        EXPECT_EQ(*parsed, h);
        EXPECT_EQ(parsed->payloadLength, c.length);
        EXPECT_EQ(parsed->payloadType, c.type);
    }
}

TEST(MirrorPacketHeader, ParserNeedsAllBytesAndReportsReservedBytes) {
    std::vector<uint8_t> bytes(MirrorPacketHeader::kSize, 0);
    // One byte short must be refused, and so must a null pointer, even with a sufficient length.
    // The all-zero header is accepted, so parse() does not check the type.
    EXPECT_FALSE(MirrorPacketHeader::parse(bytes.data(), 127));
    EXPECT_FALSE(MirrorPacketHeader::parse(nullptr, 128));
    EXPECT_TRUE(MirrorPacketHeader::parse(bytes.data(), 128));
    // Bytes 6 and 7 are the gap between type and fraction; 16 and 127 are the two ends of the
    // tail. The buffer is cleared each round, so a single byte has to be enough.
    for (size_t at : {size_t(6), size_t(7), size_t(16), size_t(127)}) {
        bytes.assign(MirrorPacketHeader::kSize, 0);
        bytes[at] = 1;
        EXPECT_FALSE(MirrorPacketHeader::reservedBytesAreZero(bytes.data())) << at;
    }
}

TEST(MirrorPacketHeader, FractionIsExactFixedPointOfTheMilliseconds) {
    // Bytes 8..15 read as one 64-bit value with 32 fraction bits give the time in seconds, to the
    // millisecond, truncated.
    for (uint64_t ms = 0; ms < 3000; ++ms) {
        const MirrorPacketHeader h = MirrorPacketHeader::make(0, 256, ms);
        // 128 bits leave room for multiplying a 64-bit fixed-point value by a million.
        const unsigned __int128 fixed =
            (unsigned __int128)((uint64_t(h.seconds) << 32) | h.fraction);
        const uint64_t backToMicros = uint64_t((fixed * 1000000) >> 32);
        // 1 ms has the fraction 4294967, which gives back 999 microseconds, a loss of 1. The
        // subtraction is unsigned, so a result above the true time wraps to a huge number and
        // fails as well.
        ASSERT_LE(ms * 1000 - backToMicros, 1u) << ms;  // truncation loses less than a microsecond
        ASSERT_EQ(h.fraction, uint32_t((((ms % 1000) * 1000) << 32) / 1000000)) << ms;
    }
}

TEST(MirrorPacketHeader, UptimeIsMonotonicMilliseconds) {
    const uint64_t a = uptimeMilliseconds();
    const uint64_t b = uptimeMilliseconds();
    // Both calls may fall in the same millisecond, so equal values are allowed.
    EXPECT_LE(a, b);
    EXPECT_GT(a, 0u);
}

// H264Packet: length-prefixed units (an encoded sample) to Annex B.
TEST(H264Packet, ConvertsLengthPrefixedUnitsToStartCodes) {
    // Sample lengths are four bytes, big-endian, and each is replaced by a four-byte start code,
    // so whole units keep their total size. An empty unit still leaves its start code. In the
    // overlong case 9 bytes are announced and 2 remain: that unit is dropped, and the one before
    // it stays.
    struct Case {
        const char* name;
        const char* sample;  // hex
        const char* annexB;  // hex
    } cases[] = {
        {"one unit",
         "00000003"
         "650102",
         "00000001"
         "650102"},
        {"two units",
         "00000002"
         "6501"
         "00000001"
         "41",
         "00000001"
         "6501"
         "00000001"
         "41"},
        {"empty unit",
         "00000000"
         "00000001"
         "41",
         "00000001"
         "00000001"
         "41"},
        {"unit longer than the rest ends the walk",
         "00000001"
         "41"
         "00000009"
         "0102",
         "00000001"
         "41"},
        {"trailing bytes shorter than a length",
         "00000001"
         "41"
         "0000",
         "00000001"
         "41"},
        {"nothing", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        H264Sample sample;
        sample.data = hex(c.sample);
        EXPECT_EQ(H264Packet::initWithSample(sample).data, hex(c.annexB));
    }
}

TEST(H264Packet, CodecDataNeedsBothParameterSets) {
    H264Sample sample;
    EXPECT_TRUE(H264Packet::packetizeSPS_PPS(sample).data.empty());
    auto sets = std::make_shared<H264ParameterSets>();
    sets->sps = hex("6742c028");
    // The sample shares this object, so the PPS set below through `sets` is seen by the last call
    // without another assignment. Before that, a missing object and an SPS alone must both give
    // empty data.
    sample.parameterSets = sets;
    EXPECT_TRUE(H264Packet::packetizeSPS_PPS(sample).data.empty());
    sets->pps = hex("68ce3c80");
    EXPECT_EQ(H264Packet::packetizeSPS_PPS(sample).data, hex("00000001"
                                                             "6742c028"
                                                             "00000001"
                                                             "68ce3c80"));
}
