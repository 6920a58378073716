// The AAC-ELD encoder, checked through libavcodec's AAC decoder.
#include "support/AacEldOracle.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <random>

using namespace kelvra;
using namespace kelvra::aactest;

namespace {

// Each unit stands for 480 samples per channel, so the playing time is units * 480 / kRate
// seconds. At 44100 Hz, 192000 bit/s comes to about 261 bytes a unit. The list must not be empty:
// zero units would give 0 / 0, which is NaN and fails every bound it is compared with.
double meanBitRate(const std::vector<std::vector<uint8_t>>& units) {
    double bytes = 0;
    for (const auto& u : units) bytes += static_cast<double>(u.size());
    return bytes * 8.0 / (static_cast<double>(units.size()) * 480.0 / kRate);
}

// An empty list gives 0, which would pass an upper bound, so callers that need units to exist
// check their number separately.
size_t largestUnit(const std::vector<std::vector<uint8_t>>& units) {
    size_t m = 0;
    for (const auto& u : units) m = std::max(m, u.size());
    return m;
}

}  // namespace

// Twenty frames in must give twenty units out, with nothing extra for the encoder's delay. The
// samples are compared with exactly 0.0f, so even the faintest coding noise in a silent input
// fails here.
TEST(AacEldEncoder, SilenceDecodesToSilence) {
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

// The set-up the sound sender performs, the values it reads back, and what is refused.
TEST(AacEldEncoderApi, SetUpInfoAndRefusals) {
    // The handle starts null so that the refused open with one channel can be seen to leave it
    // untouched. The open with two channels must then fill it.
    HANDLE_AACENCODER h = nullptr;
    EXPECT_EQ(aacEncOpen(&h, 0, 1), AACENC_INVALID_CONFIG);
    EXPECT_EQ(h, nullptr);
    ASSERT_EQ(aacEncOpen(&h, 0, 2), AACENC_OK);
    ASSERT_NE(h, nullptr);

    AACENC_InfoStruct info{};
    // Opening alone does not make the encoder usable. Both the info query and an encode call
    // report AACENC_INIT_ERROR until the parameters are set and the all-null encode call further
    // down has run.
    EXPECT_EQ(aacEncInfo(h, &info), AACENC_INIT_ERROR);
    AACENC_OutArgs outArgs{};
    std::vector<int16_t> pcm(960, 0);
    std::vector<uint8_t> out(4096);
    EXPECT_EQ(encodeCall(h, pcm.data(), 960, out.data(), 4096, outArgs), AACENC_INIT_ERROR);

    struct Case {
        AACENC_PARAM param;
        unsigned good;
        unsigned bad;
    };
    // The refused value is tried before the accepted one, so when the loop ends each parameter
    // holds its good value. The initialising call after the loop depends on that.
    const Case cases[] = {{AACENC_AOT, 39, 2},
                          {AACENC_GRANULE_LENGTH, 480, 512},
                          {AACENC_SAMPLERATE, 44100, 48000},
                          {AACENC_CHANNELMODE, 2, 1},
                          {AACENC_CHANNELORDER, 1, 0},
                          {AACENC_BITRATE, 192000, 128000},
                          {AACENC_TRANSMUX, 0, 2}};
    for (const Case& c : cases) {
        EXPECT_EQ(aacEncoder_SetParam(h, c.param, c.bad), AACENC_INVALID_CONFIG) << c.param;
        EXPECT_EQ(aacEncoder_SetParam(h, c.param, c.good), AACENC_OK) << c.param;
        EXPECT_EQ(aacEncoder_GetParam(h, c.param), c.good);
    }
    // An unknown parameter id has its own error code, apart from the one for a known parameter
    // with a bad value. A null handle is told apart from both.
    EXPECT_EQ(aacEncoder_SetParam(h, static_cast<AACENC_PARAM>(0x0102), 1),
              AACENC_UNSUPPORTED_PARAMETER);
    EXPECT_EQ(aacEncoder_SetParam(nullptr, AACENC_AOT, 39), AACENC_INVALID_HANDLE);

    // A call with all descriptors null encodes nothing; it applies the parameters set above. From
    // here on aacEncInfo and encoding succeed.
    ASSERT_EQ(aacEncEncode(h, nullptr, nullptr, nullptr, nullptr), AACENC_OK);
    ASSERT_EQ(aacEncInfo(h, &info), AACENC_OK);
    EXPECT_EQ(info.confSize, 4u);
    EXPECT_EQ(std::vector<uint8_t>(info.confBuf, info.confBuf + 4),
              (std::vector<uint8_t>{0xF8, 0xE8, 0x50, 0x00}));
    EXPECT_EQ(info.frameLength, 480u);
    EXPECT_EQ(info.inputChannels, 2u);
    // The delay is counted per channel. The round-trip tests below look for the same 240 samples
    // between input and decoded output.
    EXPECT_EQ(info.nDelay, 240u);
    // This is also the smallest output buffer accepted when a frame completes: 1535 bytes are
    // refused below.
    EXPECT_EQ(info.maxOutBufBytes, 1536u);
    // The fill level counts samples of both channels together, so a full frame is 2 * 480 = 960.
    EXPECT_EQ(info.inBufFillLevel, 0u);

    // Part of a frame is held; no access unit yet.
    ASSERT_EQ(encodeCall(h, pcm.data(), 500, out.data(), 4096, outArgs), AACENC_OK);
    EXPECT_EQ(outArgs.numInSamples, 500);
    EXPECT_EQ(outArgs.numOutBytes, 0);
    ASSERT_EQ(aacEncInfo(h, &info), AACENC_OK);
    EXPECT_EQ(info.inBufFillLevel, 500u);
    // Completing the frame with too small an output buffer is refused and takes nothing.
    EXPECT_EQ(encodeCall(h, pcm.data(), 960, out.data(), 1535, outArgs), AACENC_ENCODE_ERROR);
    ASSERT_EQ(aacEncInfo(h, &info), AACENC_OK);
    // The level must still be 500. Had the refused call consumed anything, a caller repeating it
    // with a larger buffer would lose sound.
    EXPECT_EQ(info.inBufFillLevel, 500u);
    // More than the frame needs: only the rest of the frame is taken.
    ASSERT_EQ(encodeCall(h, pcm.data(), 960, out.data(), 4096, outArgs), AACENC_OK);
    // 500 samples were held, so 960 - 500 = 460 complete the frame. The other 500 offered stay
    // with the caller, who has to pass them again; numInSamples is the only sign of that.
    EXPECT_EQ(outArgs.numInSamples, 460);
    EXPECT_GT(outArgs.numOutBytes, 0);
    // A sample count beyond the input buffer's size, and ancillary data, are refused.
    {
        void* inPtr = pcm.data();
        // 100 bytes at 2 bytes a sample hold 50 samples, so the 51 asked for below are one too
        // many. The descriptor keeps pointers to these locals, which is why a later change to inEl
        // reaches the next call without rebuilding it.
        int inId = IN_AUDIO_DATA, inSize = 100, inEl = 2;
        AACENC_BufDesc in{1, &inPtr, &inId, &inSize, &inEl};
        void* outPtr = out.data();
        int outId = OUT_BITSTREAM_DATA, outSize = 4096, outEl = 1;
        AACENC_BufDesc o{1, &outPtr, &outId, &outSize, &outEl};
        AACENC_InArgs args{51, 0};
        EXPECT_EQ(aacEncEncode(h, &in, &o, &args, &outArgs), AACENC_ENCODE_ERROR);
        // 50 samples fit the buffer, so only the one ancillary byte can cause this refusal.
        args = {50, 1};
        EXPECT_EQ(aacEncEncode(h, &in, &o, &args, &outArgs), AACENC_ENCODE_ERROR);
        // With 4-byte elements the count of 50 no longer matches the 100-byte buffer or the 16-bit
        // input, and the call must fail although no ancillary data is passed.
        inEl = 4;
        args = {50, 0};
        EXPECT_EQ(aacEncEncode(h, &in, &o, &args, &outArgs), AACENC_ENCODE_ERROR);
    }
    // Closing takes the handle's address so that it can set it to null. That makes a second close
    // harmless, and it must return AACENC_OK.
    EXPECT_EQ(aacEncClose(&h), AACENC_OK);
    EXPECT_EQ(h, nullptr);
    EXPECT_EQ(aacEncClose(&h), AACENC_OK);
}

TEST(AacEldEncoder, CleanSinesRoundTrip) {
    auto pcm = sines(kLeft, kRight, 0.0);
    auto units = encodeAll(pcm);
    auto d = decodeAll(units);
    EXPECT_EQ(d.errors, 0);
    double snrL = snrDb(pcm, 0, d.left, kDelay, 0, k30s);
    double snrR = snrDb(pcm, 1, d.right, kDelay, 0, k30s);
    std::printf("clean: SNR L %.2f dB R %.2f dB, mean %.0f bit/s, max AU %zu bytes\n", snrL, snrR,
                meanBitRate(units), largestUnit(units));
    // Without noise the signal is a few steady tones, which are cheap to code, so the floor is 15
    // dB higher than in the noisy test.
    EXPECT_GE(snrL, 35.0);
    EXPECT_GE(snrR, 35.0);
}

// The measuring signal: sines plus white noise. Also checks that the delay is 240 samples at the
// start, the middle and the end, with the polarity kept.
TEST(AacEldEncoder, NoisySinesRoundTripWithConstantDelay) {
    auto pcm = sines(kLeft, kRight, 0.03);
    auto units = encodeAll(pcm);
    auto d = decodeAll(units);
    EXPECT_EQ(d.errors, 0);
    // The decoded length equals the input length although the output runs 240 samples late. The
    // last 240 input samples therefore never appear, and the ranges measured below end at k30s -
    // kDelay.
    ASSERT_EQ(d.left.size(), k30s);

    // Each window is 4000 samples long and is searched over lags from 0 to 600. The last starts
    // 6000 samples before the end, so even at the largest lag it reads 1400 samples short of the
    // end.
    for (size_t from : {size_t(2000), k30s / 2, k30s - 6000}) {
        for (int ch = 0; ch < 2; ++ch) {
            double corr = 0;
            int lag =
                bestLag(pcm, ch, ch == 0 ? d.left : d.right, from, from + 4000, 0, 600, &corr);
            // The exact lag is demanded in all three windows, so a single sample lost or added on
            // the way through the 30 s shows up as a different lag in a later window.
            EXPECT_EQ(lag, kDelay) << "channel " << ch << " at " << from;
            EXPECT_GT(corr, 0.9) << "channel " << ch << " at " << from;
        }
    }

    double snrL = snrDb(pcm, 0, d.left, kDelay, 0, k30s - kDelay);
    double snrR = snrDb(pcm, 1, d.right, kDelay, 0, k30s - kDelay);
    std::printf("noisy: SNR L %.2f dB R %.2f dB, mean %.0f bit/s, max AU %zu bytes\n", snrL, snrR,
                meanBitRate(units), largestUnit(units));
    EXPECT_GE(snrL, 20.0);
    EXPECT_GE(snrR, 20.0);
    // 5 % either way allows 182400 to 201600 bit/s. The lower bound matters too: noise gives the
    // encoder enough to spend its bits on, so a lower rate would mean quality left unused.
    EXPECT_NEAR(meanBitRate(units), 192000.0, 0.05 * 192000.0);
}

// Every sine keeps its amplitude within 5 %, with and without the noise.
TEST(AacEldEncoder, SineAmplitudesKept) {
    for (double sigma : {0.0, 0.03}) {
        auto pcm = sines(kLeft, kRight, sigma);
        auto d = decodeAll(encodeAll(pcm));
        EXPECT_EQ(d.errors, 0);
        for (int ch = 0; ch < 2; ++ch) {
            const auto& decoded = ch == 0 ? d.left : d.right;
            for (Sine s : ch == 0 ? kLeft : kRight) {
                // decoded[t] carries input t - 240: fit over the decoded timeline and shift the phase.
                std::vector<float> aligned(decoded.begin() + kDelay, decoded.end());
                // With the first 240 samples cut off, index 0 is input sample 0 and the fit can
                // run to the end of what remains.
                double a = amplitudeAt(aligned, s.hz, 0, aligned.size());
                std::printf("sigma %.2f ch %d %6.0f Hz: amplitude %.5f of %.2f (%+.2f %%)\n", sigma,
                            ch, s.hz, a, s.amplitude, 100.0 * (a / s.amplitude - 1.0));
                EXPECT_NEAR(a, s.amplitude, 0.05 * s.amplitude) << s.hz << " Hz, sigma " << sigma;
            }
        }
    }
}

// Inputs that stress the rate control and the quantiser's range. Each is 30 s.
TEST(AacEldEncoder, HardInputsStayInBounds) {
    struct Case {
        const char* name;
        // Called once per sample in rising t. It must write both channels, because the caller
        // passes them in uninitialised.
        std::function<void(size_t, double&, double&, std::mt19937&)> sample;
        bool mayUseLess;  // too simple to need the whole bit rate
    };
    // The sweep frequency is 20 * exp(sweepRate * time). With ln(1000) / 30, about 0.23 per
    // second, it grows a thousandfold in 30 s, from 20 Hz to 20 kHz.
    const double sweepRate = std::log(20000.0 / 20.0) / 30.0;
    const Case cases[] = {
        {"silence", [](size_t, double& l, double& r, std::mt19937&) { l = r = 0; }, true},
        {"full-scale squares",
         [](size_t t, double& l, double& r, std::mt19937&) {
             // The sign flips every 50 samples, so one period is 100 samples. The right channel
             // flips every 441, so the two channels' edges fall in different places within the
             // frames.
             l = (t / 50) % 2 ? 1.0 : -1.0;   // 441 Hz
             r = (t / 441) % 2 ? 1.0 : -1.0;  // 50 Hz
         },
         false},
        {"full-scale white noise",
         [](size_t, double& l, double& r, std::mt19937& rng) {
             // The integers cover the whole 16-bit range, and dividing by 32768 maps them to -1.0
             // up to just under 1.0.
             std::uniform_int_distribution<int> u(-32768, 32767);
             l = u(rng) / 32768.0;
             r = u(rng) / 32768.0;
         },
         false},
        {"DC offset",
         [](size_t, double& l, double& r, std::mt19937&) {
             l = 0.5;
             r = -0.25;
         },
         true},
        {"sweep 20 Hz - 20 kHz",
         [sweepRate](size_t t, double& l, double& r, std::mt19937&) {
             double time = double(t) / kRate;
             // The phase is the integral of the rising frequency over time. Using 2 * pi *
             // frequency * time instead would sweep faster than intended and run past 20 kHz.
             double phase = 2 * M_PI * 20.0 * (std::exp(sweepRate * time) - 1.0) / sweepRate;
             l = 0.5 * std::sin(phase);
             r = 0.5 * std::cos(phase);
         },
         false},
        {"single click",
         [](size_t t, double& l, double& r, std::mt19937&) { l = r = t == k30s / 2 ? 1.0 : 0.0; },
         true},
    };
    for (const Case& c : cases) {
        // Each case starts from the same seed, so adding or reordering cases does not change the
        // noise that another one gets.
        std::mt19937 rng(11);
        std::vector<int16_t> pcm(2 * k30s);
        for (size_t t = 0; t < k30s; ++t) {
            double l, r;
            c.sample(t, l, r, rng);
            pcm[2 * t] = toPcm(l);
            pcm[2 * t + 1] = toPcm(r);
        }
        auto units = encodeAll(pcm);
        auto d = decodeAll(units);
        double rate = meanBitRate(units);
        std::printf("%-24s mean %6.0f bit/s, max AU %4zu bytes, SNR L %.1f dB R %.1f dB\n", c.name,
                    rate, largestUnit(units), snrDb(pcm, 0, d.left, kDelay, 0, k30s - kDelay),
                    snrDb(pcm, 1, d.right, kDelay, 0, k30s - kDelay));
        EXPECT_EQ(d.errors, 0) << c.name;
        EXPECT_EQ(units.size(), k30s / 480) << c.name;
        // 1536 bytes is the bound the encoder reports in maxOutBufBytes; no input, however hard,
        // may push a unit past it.
        EXPECT_LE(largestUnit(units), 1536u) << c.name;
        EXPECT_LE(rate, 1.05 * 192000.0) << c.name;
        // The upper rate bound of 201600 bit/s holds for every case, but the lower one of 182400
        // only where the content needs the bits. Silence, a constant level and one click may fall
        // far below it.
        if (!c.mayUseLess) {
            EXPECT_GE(rate, 0.95 * 192000.0) << c.name;
        }
    }
}

// Random call sizes (odd ones included), random PCM and random output buffers: every call either succeeds
// or is refused, nothing is written outside [0, numOutBytes), and whatever came out decodes.
TEST(AacEldEncoder, FuzzedCallsNeverOverrun) {
    // The fixed seed makes each run repeat the same calls, so a failure can be reproduced.
    std::mt19937 rng(1234);
    HANDLE_AACENCODER h = openEncoder();
    // The guard bytes lie behind the size told to the encoder but inside the vector. A write past
    // the end lands there and is found by the fill value instead of damaging other memory.
    constexpr int kGuard = 64;
    constexpr uint8_t kFill = 0xA5;
    Decoder dec;
    std::vector<float> left, right;
    std::vector<int16_t> pcm(4096);
    size_t units = 0, samplesTaken = 0;
    int decodeErrors = 0;
    for (int call = 0; call < 6000; ++call) {
        // The kind of signal is drawn anew for each call while the encoder keeps its held samples,
        // so one frame can begin as noise and end as silence or extremes.
        int kind = static_cast<int>(rng() % 4);
        for (auto& s : pcm) {
            if (kind == 0)
                s = static_cast<int16_t>(rng());  // full-range noise
            else if (kind == 1)
                s = static_cast<int16_t>(rng() % 2 ? 32767 : -32768);  // extremes
            else if (kind == 2)
                s = static_cast<int16_t>(static_cast<int>(rng() % 64) - 32);  // near silence
            else
                s = 0;
        }
        // 0 to 2999 samples, always within the 4096 of the buffer. An odd count splits a
        // left/right pair between two calls.
        int samples = static_cast<int>(rng() % 3000);
        // About one call in eight gets a buffer of 0 to 1599 bytes, mostly too small for a frame.
        // The others get at least 1536 and must never be refused.
        int outSize =
            rng() % 8 == 0 ? static_cast<int>(rng() % 1600) : 1536 + static_cast<int>(rng() % 3000);
        std::vector<uint8_t> out(static_cast<size_t>(outSize + kGuard), kFill);
        AACENC_OutArgs outArgs{};
        AACENC_ERROR rc = encodeCall(h, pcm.data(), samples, out.data(), outSize, outArgs);
        // Too small a buffer is the only permitted reason for a refusal, and a refused call must
        // leave the output untouched. A small buffer may still succeed when the samples do not
        // complete a frame.
        if (rc != AACENC_OK) {
            ASSERT_EQ(rc, AACENC_ENCODE_ERROR);
            ASSERT_LT(outSize, 1536);
            for (uint8_t b : out) ASSERT_EQ(b, kFill);
            continue;
        }
        ASSERT_GE(outArgs.numInSamples, 0);
        ASSERT_LE(outArgs.numInSamples, samples);
        ASSERT_LE(outArgs.numOutBytes, std::min(outSize, 1536));
        // The check starts right behind the reported unit and runs through the guard. For a
        // 200-byte unit in a 1600-byte buffer it covers bytes 200 to 1663.
        for (size_t i = static_cast<size_t>(outArgs.numOutBytes); i < out.size(); ++i)
            ASSERT_EQ(out[i], kFill)
                << "byte " << i << " of a " << outArgs.numOutBytes << "-byte unit";
        samplesTaken += static_cast<size_t>(outArgs.numInSamples);
        if (outArgs.numOutBytes > 0) {
            ++units;
            if (!dec.decode(out.data(), static_cast<size_t>(outArgs.numOutBytes), left, right))
                ++decodeErrors;
        }
    }
    // Each unit uses up 960 samples, and the division drops the part of a frame still held at the
    // end. For example, 2500 samples taken give 2 units with 580 held.
    EXPECT_EQ(units, samplesTaken / 960);
    // Keeps the test from passing emptily if most calls were refused or produced nothing.
    EXPECT_GT(units, 1000u);
    EXPECT_EQ(decodeErrors, 0);
    aacEncClose(&h);
}

// Castanet-like clicks over a soft tone: the noise of each onset must not be heard before it (TNS and the
// bits the reservoir gives the onset's frame), and the TNS data must decode cleanly.
TEST(AacEldEncoder, ClickTrainKeepsNoiseBehindOnsets) {
    // Rounded down to whole frames: 3 s are 132300 samples, which gives 275 frames or 132000
    // samples. The length check after decoding relies on this.
    const size_t frames = 3 * kRate / 480 * 480;
    std::mt19937 rng(3);
    std::normal_distribution<double> noise(0.0, 1.0);
    std::vector<double> x(frames);
    for (size_t t = 0; t < frames; ++t) x[t] = 0.01 * std::sin(2 * M_PI * 220 * double(t) / kRate);
    std::vector<size_t> onsets;
    // The step of 9923 is not a multiple of 480, so the onsets fall at different places in their
    // frames: the first at offset 227, the next at 70. The margin of 2000 keeps each 1764-sample
    // burst inside the signal.
    for (size_t t0 = 4410 + 137; t0 + 2000 < frames; t0 += 9923) {
        onsets.push_back(t0);
        for (size_t i = 0; i < 1764; ++i) {
            double time = double(i) / kRate;
            double v = 0.15 * noise(rng) * std::exp(-time / 0.0008) +
                       0.6 * std::exp(-time / 0.004) * std::sin(2 * M_PI * 3900 * time);
            // The click rises over its first 8 samples and adds nothing at i = 0, so the signal
            // before and at t0 is the soft tone alone.
            x[t0 + i] += v * std::min(1.0, double(i) / 8.0);
        }
    }
    std::vector<int16_t> pcm(2 * frames);
    for (size_t t = 0; t < frames; ++t) pcm[2 * t] = pcm[2 * t + 1] = toPcm(x[t]);
    auto units = encodeAll(pcm);
    auto d = decodeAll(units);
    ASSERT_EQ(d.errors, 0);
    ASSERT_EQ(d.left.size(), frames);
    // The starting value equals the lowest level the formula below can give, 10 * log10(1e-30).
    double worst = -300;
    for (size_t t0 : onsets) {
        double e = 0;
        // These are the 220 samples, about 5 ms, before the onset. The previous burst ended long
        // before, so any difference from the input here is coding noise spread ahead of the click.
        for (size_t t = t0 - 220; t < t0; ++t) {
            double diff = d.left[t + kDelay] - pcm[2 * t] / 32768.0;
            e += diff * diff;
        }
        // The mean square error in dB relative to full scale; the limit of -50 means 1e-5. The
        // tiny term keeps the logarithm finite when the error is exactly zero.
        worst = std::max(worst, 10 * std::log10(e / 220 + 1e-30));
    }
    double snr = snrDb(pcm, 0, d.left, kDelay, 0, frames - kDelay);
    std::printf("clicks: pre-echo worst %.1f dBFS, SNR %.2f dB, max AU %zu bytes\n", worst, snr,
                largestUnit(units));
    EXPECT_LE(worst, -50.0);
    EXPECT_GE(snr, 28.0);
    EXPECT_LE(largestUnit(units), 1400u);
}

// A quiet channel beside a loud one keeps its own signal-to-noise ratio.
TEST(AacEldEncoder, QuietChannelBesideLoudOneKeepsItsQuality) {
    std::mt19937 rng(5);
    std::normal_distribution<double> noise(0.0, 0.01);
    // Counts both channels together, so this is a third of the 30 s signal: about 10 s per
    // channel.
    std::vector<int16_t> pcm(2 * k30s / 3);
    for (size_t t = 0; t < pcm.size() / 2; ++t) {
        double l = noise(rng), r = noise(rng);
        for (auto s : kLeft) l += 1.6 * s.amplitude * std::sin(2 * M_PI * s.hz * double(t) / kRate);
        for (auto s : kRight)
            r += 1.6 * s.amplitude * std::sin(2 * M_PI * s.hz * double(t) / kRate);
        pcm[2 * t] = toPcm(l);
        // A factor of 0.0316 puts the right channel 30 dB lower. Reaching 30 dB there means its
        // noise lies about 60 dB below the level it had before scaling, so noise shared out evenly
        // with the loud channel would fail.
        pcm[2 * t + 1] = toPcm(0.0316 * r);
    }
    auto d = decodeAll(encodeAll(pcm));
    ASSERT_EQ(d.errors, 0);
    double snrL = snrDb(pcm, 0, d.left, kDelay, 0, pcm.size() / 2 - kDelay);
    double snrR = snrDb(pcm, 1, d.right, kDelay, 0, pcm.size() / 2 - kDelay);
    std::printf("loud/quiet: SNR L %.2f dB R %.2f dB\n", snrL, snrR);
    EXPECT_GE(snrR, 30.0);
    EXPECT_GE(snrL, 30.0);
}

// Above 16 kHz only what stands out from the octave below is coded: an 18 kHz tone far below the
// 4-16.5 kHz content is dropped, one above it is kept, and so is one in noise that runs on to the top.
TEST(AacEldEncoder, BandwidthFollowsTheContent) {
    struct Case {
        double tone;  // amplitude at 18 kHz
        bool wide;    // white noise up to 22 kHz in place of dense sines up to 16.5 kHz
        bool kept;
    };
    // Each dense sine has amplitude 0.003. The first tone is 20 dB below that and must vanish, the
    // second about 16 dB above it and must stay. The third only equals it, but the noise around it
    // reaches to the top of the band.
    const Case cases[] = {{0.0003, false, false}, {0.02, false, true}, {0.003, true, true}};
    const size_t frames = 2 * kRate / 480 * 480;
    for (const Case& c : cases) {
        // Reseeded for each case, so all three use the same phases and differ only in the tone and
        // the background.
        std::mt19937 rng(9);
        std::normal_distribution<double> noise(0.0, 0.01);
        std::uniform_real_distribution<double> phase(0.0, 2 * M_PI);
        // 120 sines spaced 105 Hz apart run from 4000 to 16495 Hz. Random phases keep their peaks
        // from adding up at one instant.
        std::vector<double> phases(120);
        for (auto& p : phases) p = phase(rng);
        std::vector<int16_t> pcm(2 * frames);
        for (size_t t = 0; t < frames; ++t) {
            double time = double(t) / kRate;
            double x =
                0.3 * std::sin(2 * M_PI * 1000 * time) + c.tone * std::sin(2 * M_PI * 18000 * time);
            if (c.wide)
                x += noise(rng);
            else
                for (size_t i = 0; i < phases.size(); ++i)
                    x += 0.003 * std::sin(2 * M_PI * (4000 + 105.0 * double(i)) * time + phases[i]);
            pcm[2 * t] = pcm[2 * t + 1] = toPcm(x);
        }
        auto d = decodeAll(encodeAll(pcm));
        ASSERT_EQ(d.errors, 0);
        std::vector<float> aligned(d.left.begin() + kDelay, d.left.end());
        // The fit skips the first 4000 samples, so the start of the signal does not affect the
        // measured level.
        double a = amplitudeAt(aligned, 18000, 4000, aligned.size());
        std::printf("18 kHz at %.4f%s: decoded %.5f\n", c.tone, c.wide ? " in white noise" : "", a);
        // A kept tone may be off by 20 %, so 0.02 must decode to between 0.016 and 0.024. A
        // dropped one must lose at least nine tenths of its amplitude.
        if (c.kept)
            EXPECT_NEAR(a, c.tone, 0.2 * c.tone) << c.tone;
        else
            EXPECT_LT(a, 0.1 * c.tone) << c.tone;
    }
}
