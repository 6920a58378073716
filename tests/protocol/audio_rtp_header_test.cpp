/*
 * Checks the 12-byte header put before each audio unit, the packer that numbers the datagrams, and
 * the millisecond clock. The packer writes a header with its next sequence number and the caller's
 * timestamp, then appends the unit. Its only state seen here is that number, which moves on just
 * when a datagram is produced, so the tests call it in a fixed order and read the number back from
 * bytes 2 and 3.
 */
#include <gtest/gtest.h>

#include <time.h>

#include <vector>

#include "Audio/AudioRtpHeader.h"

using namespace kelvra;

namespace {
// QByteArray holds plain char, which may be signed; the copy to uint8_t lets bytes such as 0xde
// compare equal to the expected values.
std::vector<uint8_t> bytesOf(const QByteArray& a) { return {a.begin(), a.end()}; }
}  // namespace

TEST(AudioRtpHeader, SerializesTheTwelveBytesBigEndian) {
    struct Case {
        uint16_t seq;
        uint32_t ts;
        std::array<uint8_t, 12> expected;
    };
    // The sequence number occupies bytes 2 and 3 and the timestamp bytes 4 to 7. The third case
    // has a different value in each of these bytes, so any swap of order shows.
    const Case cases[] = {
        {0, 0, {0x80, 0x60, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00}},
        {1, 1, {0x80, 0x60, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x01, 0x00, 0x00, 0x00}},
        {0x1234,
         0x89abcdef,
         {0x80, 0x60, 0x12, 0x34, 0x89, 0xab, 0xcd, 0xef, 0x01, 0x00, 0x00, 0x00}},
        {0xffff,
         0xffffffff,
         {0x80, 0x60, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01, 0x00, 0x00, 0x00}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(AudioRtpHeader({c.seq, c.ts}).bytes(), c.expected) << c.seq;
}

TEST(AudioRtpPacker, NumbersDatagramsFromZeroAndWrapsAfter65535) {
    AudioRtpPacker packer;
    const uint8_t unit[] = {0xde, 0xad, 0xbe};
    EXPECT_EQ(bytesOf(packer.pack(unit, 3, 0x01020304)),
              (std::vector<uint8_t>{0x80, 0x60, 0x00, 0x00, 0x01, 0x02, 0x03, 0x04, 0x01, 0x00,
                                    0x00, 0x00, 0xde, 0xad, 0xbe}));
    // The first call took number 0 and this loop takes 1 to 65534, which leaves 65535 for the next
    // datagram and 0 for the one after.
    for (int i = 1; i < 65535; ++i) packer.pack(unit, 3, 0);
    const QByteArray last = packer.pack(unit, 3, 0);
    EXPECT_EQ(uint8_t(last[2]), 0xff);
    EXPECT_EQ(uint8_t(last[3]), 0xff);
    const QByteArray wrapped = packer.pack(unit, 3, 0);
    EXPECT_EQ(uint8_t(wrapped[2]), 0x00);
    EXPECT_EQ(uint8_t(wrapped[3]), 0x00);
}

TEST(AudioRtpPacker, DropsUnitsOutsideOneTo2036BytesWithoutTakingASequenceNumber) {
    AudioRtpPacker packer;
    const std::vector<uint8_t> big(2037, 0x55);
    EXPECT_TRUE(packer.pack(big.data(), big.size(), 7).isEmpty());
    EXPECT_TRUE(packer.pack(big.data(), 0, 7).isEmpty());
    EXPECT_TRUE(packer.pack(nullptr, 5, 7).isEmpty());
    // A dropped unit must not use up a number, since a receiver would take the gap for a lost
    // datagram.
    EXPECT_EQ(packer.nextSequenceNumber(), 0);

    const QByteArray largest = packer.pack(big.data(), 2036, 7);
    ASSERT_EQ(largest.size(), 12 + 2036);
    EXPECT_EQ(uint8_t(largest[3]), 0x00);
    EXPECT_EQ(uint8_t(largest[12 + 2035]), 0x55);
    EXPECT_EQ(packer.nextSequenceNumber(), 1);
}

TEST(AudioRtpHeader, TimestampIsMonotonicUptimeInMilliseconds) {
    timespec before{}, after{};
    clock_gettime(CLOCK_MONOTONIC, &before);
    const uint32_t ms = monotonicUptimeMilliseconds();
    clock_gettime(CLOCK_MONOTONIC, &after);
    const auto toMs = [](const timespec& t) {
        // Both readings are cut to whole milliseconds and to 32 bits in the same way as the value
        // they enclose, so the bounds hold even when all three fall in the same millisecond.
        return static_cast<uint32_t>(uint64_t(t.tv_sec) * 1000u + uint64_t(t.tv_nsec) / 1000000u);
    };
    EXPECT_LE(toMs(before), ms);
    EXPECT_GE(toMs(after), ms);
}
