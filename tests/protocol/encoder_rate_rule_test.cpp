// The encoder's rate while the receiver reads slower than the encoder writes, fed with looks at
// the receiver as the drop rule sees it.
#include "Mirror/EncoderRateRule.h"

#include <gtest/gtest.h>

#include <vector>

using kelvra::video::EncoderRateChoice;
using kelvra::video::EncoderRateRule;

namespace {

// The display-stream sender's rate up to 1080 rows: 3,355,443 bit/s, at most 1 MiB a second.
constexpr EncoderRateChoice kConfigured{3355443, 8388608, 8388608, false};

// What the encoder works to behind a receiver reading `bytesPerSecond`: 80 % of it, and a
// buffer of what it reads in 150 ms.
EncoderRateChoice following(double bytesPerSecond) {
    const int64_t rate = int64_t(bytesPerSecond * 8 * 0.8);
    return {rate, rate, int64_t(bytesPerSecond * 8 * 0.15), true};
}

void expectNear(const EncoderRateChoice& actual, const EncoderRateChoice& expected) {
    EXPECT_EQ(actual.followsReceiver, expected.followsReceiver);
    EXPECT_NEAR(double(actual.averageBitRate), double(expected.averageBitRate),
                double(expected.averageBitRate) * 0.002 + 8);
    EXPECT_NEAR(double(actual.maxBitRate), double(expected.maxBitRate),
                double(expected.maxBitRate) * 0.002 + 8);
    EXPECT_NEAR(double(actual.bufferBits), double(expected.bufferBits),
                double(expected.bufferBits) * 0.002 + 8);
}

}  // namespace

TEST(EncoderRateRule, RateFollowsASlowReaderAndComesBackWhenItReadsFastEnough) {
    // Looks every `step` s for `seconds` at a receiver reading `readRate` bytes/s that held the
    // connection back for `share` of the time; then the choice.
    struct Span {
        double seconds, step, readRate, share;
        EncoderRateChoice then;
    };
    struct Case {
        const char* what;
        EncoderRateChoice configured;
        int fps;
        std::vector<Span> spans;
    };
    const EncoderRateChoice noLimit{3355443, 0, 0, false};
    const Case cases[] = {
        {"a receiver that keeps up, however little it reads (a still screen)", kConfigured, 20,
         {{5, 0.05, 20000, 0, kConfigured}}},
        {"held back for a moment only (a key frame)", kConfigured, 20,
         {{0.1, 0.05, 250000, 1, kConfigured}, {2, 0.05, 250000, 0, kConfigured}}},
        {"a slow reader: rate and buffer follow it once there is half a second of looks",
         kConfigured, 20,
         {{0.4, 0.05, 250000, 1, kConfigured}, {0.2, 0.05, 250000, 1, following(250000)}}},
        {"a slow reader behind a small buffer holds the connection back part of the time",
         kConfigured, 20,
         {{1, 0.05, 250000, 0.3, following(250000)}}},
        {"held back, but reading faster than the configured average", kConfigured, 20,
         {{2, 0.05, 500000, 1, kConfigured}}},
        {"held back with no read rate known says nothing", kConfigured, 20,
         {{2, 0.05, 0, 1, kConfigured}}},
        {"no data-rate limit: the encoder keeps its rate", noLimit, 20,
         {{2, 0.05, 250000, 1, noLimit}}},
        {"looks too far apart say nothing", kConfigured, 20,
         {{3, 0.5, 250000, 1, kConfigured}}},
        {"a low frame rate: the buffer holds at least one frame", kConfigured, 5,
         {{1, 0.05, 250000, 1, {1600000, 1600000, 320000, true}}}},
        {"the receiver speeds up: after the quiet time the rate climbs back, with hysteresis",
         kConfigured, 20,
         {{1, 0.05, 250000, 1, following(250000)},
          {1.9, 0.05, 250000, 0, following(250000)},  // quiet for 0.95 s once the share fell
          {0.2, 0.05, 250000, 0, following(375000)},  // a step of 1.5 after 1 s
          {0.5, 0.05, 250000, 0, kConfigured}}},      // 80 % of 562 kB/s is above the average
        {"fallen to a few kbit/s: the configured rate within 5 s of keeping up", kConfigured, 20,
         {{1, 0.05, 375, 1, following(375)},
          {4.4, 0.05, 375, 0, following(375 * 1.5 * 1.5 * 1.5 * 1.5 * 1.5)},
          {0.1, 0.05, 375, 0, kConfigured}}},
        {"still slow: climbing, it falls behind again and is measured again", kConfigured, 20,
         {{1, 0.05, 250000, 1, following(250000)},
          {2.2, 0.05, 250000, 0, following(375000)},
          {0.5, 0.05, 240000, 1, following(240000)},
          {1.9, 0.05, 240000, 0, following(240000)}}},  // quiet counts from the start again
        {"small changes of the read rate wait, larger ones count", kConfigured, 20,
         {{1, 0.05, 250000, 1, following(250000)},
          {1, 0.05, 260000, 1, following(250000)},
          {1, 0.05, 300000, 1, following(300000)},
          {1, 0.05, 100000, 1, following(100000)}}},
        {"nothing sent for a while (looks far apart) is not quiet", kConfigured, 20,
         {{1, 0.05, 250000, 1, following(250000)},
          {10, 1.0, 250000, 0, following(250000)},
          {0.9, 0.05, 250000, 0, following(250000)}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EncoderRateRule rule(c.configured, c.fps);
        EXPECT_EQ(rule.choice(), c.configured);
        double at = 100;
        for (size_t i = 0; i < c.spans.size(); ++i) {
            SCOPED_TRACE(testing::Message() << "span " << i);
            const Span& span = c.spans[i];
            const EncoderRateChoice before = rule.choice();
            int changes = 0;
            const int looks = int(span.seconds / span.step + 0.5);
            for (int k = 0; k < looks; ++k) {
                at += span.step;
                changes += rule.observe(at, span.readRate, span.share * span.step);
            }
            expectNear(rule.choice(), span.then);
            if (rule.choice() == before) {
                EXPECT_EQ(changes, 0);
            }
        }
    }
}

TEST(EncoderRateRule, ANewConfigurationKeepsWhatWasLearntOfTheReceiver) {
    EncoderRateRule rule(kConfigured, 20);
    double at = 0;
    for (int k = 0; k < 20; ++k) rule.observe(at += 0.05, 250000, 0.05);
    expectNear(rule.choice(), following(250000));
    EXPECT_DOUBLE_EQ(rule.followedReadRate(), 250000);

    // A larger picture at twice the rate: the receiver reads no faster.
    const EncoderRateChoice larger{6710886, 16777216, 16777216, false};
    rule.setConfigured(larger, 20);
    expectNear(rule.choice(), following(250000));
    // A configuration the encoder cannot change at run time ends the following.
    rule.setConfigured({6710886, 0, 0, false}, 20);
    EXPECT_EQ(rule.choice(), (EncoderRateChoice{6710886, 0, 0, false}));
    EXPECT_FALSE(rule.observe(at += 0.05, 250000, 0.05));
}
