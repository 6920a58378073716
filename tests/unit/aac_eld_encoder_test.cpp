// The AAC-ELD encoder, checked through libavcodec's AAC decoder.
#include "support/AacEldOracle.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <random>

using namespace kelvra;
using namespace kelvra::aactest;

namespace {

// Encodes generated stereo PCM, decodes the units and compares the result with the input, exactly
// for silence and by signal-to-noise ratio for sines. Samples are interleaved left, right, and one
// unit covers 480 frames. The length here is cut to whole units by integer division: a rate of
// 44100 would give 2756 units, or 1322880 frames.
constexpr size_t k30s = 30 * kRate / 480 * 480;

// Clamps before narrowing, because 1.0 scales to 32768, one more than int16_t holds, and must
// become 32767.
int16_t toPcm(double x)
{
    return static_cast<int16_t>(std::clamp(std::lround(x * 32768.0), -32768L, 32767L));
}

struct Sine {
    double amplitude;
    double hz;
};

// 30 s of stereo: the given sines on each channel plus white noise of the given sigma.
std::vector<int16_t> sines(const std::vector<Sine> &left, const std::vector<Sine> &right, double sigma,
                           size_t frames = k30s)
{
    std::mt19937 rng(7);
    // The distribution requires a positive deviation, so a sigma of 0 gets a placeholder of 1.0
    // that is never drawn from.
    std::normal_distribution<double> noise(0.0, sigma > 0 ? sigma : 1.0);
    std::vector<int16_t> pcm(2 * frames);
    for (size_t t = 0; t < frames; ++t) {
        double l = 0, r = 0;
        for (auto s : left)
            l += s.amplitude * std::sin(2 * M_PI * s.hz * double(t) / kRate);
        for (auto s : right)
            r += s.amplitude * std::sin(2 * M_PI * s.hz * double(t) / kRate);
        if (sigma > 0) {
            l += noise(rng);
            r += noise(rng);
        }
        pcm[2 * t] = toPcm(l);
        pcm[2 * t + 1] = toPcm(r);
    }
    return pcm;
}

// No frequency is shared between the channels, so swapped channels would fail the SNR check. The
// amplitudes sum to 0.47 and 0.40, which keeps clean input clear of the clamp.
const std::vector<Sine> kLeft{{0.30, 440}, {0.12, 3150}, {0.05, 9800}};
const std::vector<Sine> kRight{{0.25, 660}, {0.10, 1875}, {0.05, 12500}};

// Divides by playing time, so the list must not be empty: 100 units of 200 bytes at 48000 Hz last
// 1 s and give 160000 bit/s.
double meanBitRate(const std::vector<std::vector<uint8_t>> &units)
{
    double bytes = 0;
    for (const auto &u : units)
        bytes += static_cast<double>(u.size());
    return bytes * 8.0 / (static_cast<double>(units.size()) * 480.0 / kRate);
}

size_t largestUnit(const std::vector<std::vector<uint8_t>> &units)
{
    size_t m = 0;
    for (const auto &u : units)
        m = std::max(m, u.size());
    return m;
}

} // namespace

TEST(AacEldEncoder, SilenceDecodesToSilence)
{
    std::vector<int16_t> pcm(2 * 480 * 20, 0);
    auto units = encodeAll(pcm);
    ASSERT_EQ(units.size(), 20u);
    auto d = decodeAll(units);
    EXPECT_EQ(d.errors, 0);
    ASSERT_EQ(d.left.size(), 480u * 20);
    for (size_t i = 0; i < d.left.size(); ++i) {
        ASSERT_EQ(d.left[i], 0.0f);
        ASSERT_EQ(d.right[i], 0.0f);
    }
}

TEST(AacEldEncoder, CleanSinesRoundTrip)
{
    auto pcm = sines(kLeft, kRight, 0.0);
    auto units = encodeAll(pcm);
    auto d = decodeAll(units);
    EXPECT_EQ(d.errors, 0);
    double snrL = snrDb(pcm, 0, d.left, kDelay, 0, k30s);
    double snrR = snrDb(pcm, 1, d.right, kDelay, 0, k30s);
    std::printf("clean: SNR L %.2f dB R %.2f dB, mean %.0f bit/s, max AU %zu bytes\n", snrL, snrR,
                meanBitRate(units), largestUnit(units));
    EXPECT_GE(snrL, 35.0);
    EXPECT_GE(snrR, 35.0);
}
