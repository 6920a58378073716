// The H.264 encoder: output decodes (libavcodec) at the encode size, key frames come only when
// forced and are IDR, the parameter sets come apart from the frames, and a new configuration
// gives new parameter sets and frames of the new size.
#include "Mirror/H264Packet.h"
#include "Platform/H264Encoder.h"
#include "support/H264TestDecoder.h"

#include <gtest/gtest.h>

#include <sched.h>

#include <cstring>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <thread>
#include <vector>

using namespace kelvra;
using kelvra::test::H264TestDecoder;
using kelvra::test::nalUnitTypes;

namespace {

// A picture with four coloured quadrants and a white square that moves with `frame`;
// `noise` adds a random texture that is hard to compress.
struct TestPicture {
    int width, height;
    std::vector<uint8_t> pixels;

    // The white square moves 8 pixels right a frame, and `rowsDown` rows down.
    TestPicture(int w, int h, int frame, bool noise = false, int rowsDown = 0)
        : width(w), height(h), pixels(size_t(w) * h * 4) {
        uint32_t seed = 12345u + uint32_t(frame) * 7919u;
        for (int y = 0; y < h; ++y) {
            for (int x = 0; x < w; ++x) {
                uint8_t* p = &pixels[(size_t(y) * w + x) * 4];
                const bool right = x >= w / 2, bottom = y >= h / 2;
                uint32_t rgb = !right && !bottom  ? 0xff0000
                               : right && !bottom ? 0x00ff00
                               : !right           ? 0x0000ff
                                                  : 0x808080;
                const int sx = (frame * 8) % (w / 2), sy = h / 4 + frame * rowsDown;
                if (x >= sx && x < sx + w / 8 && y >= sy && y < sy + h / 8) rgb = 0xffffff;
                p[0] = uint8_t(rgb), p[1] = uint8_t(rgb >> 8), p[2] = uint8_t(rgb >> 16),
                p[3] = 255;
                if (noise) {
                    seed = seed * 1103515245u + 12345u;
                    p[0] ^= uint8_t(seed >> 16), p[1] ^= uint8_t(seed >> 8),
                        p[2] ^= uint8_t(seed >> 24);
                }
            }
        }
    }
    BgraImage image() const { return {pixels.data(), width, height, width * 4}; }
};

H264EncoderSettings settingsFor(int w, int h, int64_t bitrate = 2000000) {
    H264EncoderSettings s;
    s.width = w;
    s.height = h;
    s.fps = 20;
    s.averageBitRate = bitrate;
    s.dataRateLimitBytes = 1048576;
    s.dataRateLimitSeconds = 1;
    s.threads = 1;
    return s;
}

bool contains(const std::vector<int>& v, int x) {
    return std::find(v.begin(), v.end(), x) != v.end();
}

// Sends the codec data of `sample`, then the frame, as a sender does before a key frame.
void decodeWithCodecData(H264TestDecoder& decoder, const H264Sample& sample) {
    decoder.decode(H264Packet::packetizeSPS_PPS(sample).data);
    decoder.decode(H264Packet::initWithSample(sample).data);
}

}  // namespace

TEST(H264Encoder, FramesDecodeAtTheEncodeSizeAndKeyFramesComeOnlyWhenForced) {
    H264Encoder encoder;
    ASSERT_TRUE(encoder.configure(settingsFor(640, 360)));
    EXPECT_EQ(encoder.profileName(), "Constrained Baseline");  // what ultrafast gives
    EXPECT_GE(encoder.activeThreads(), 1);

    H264TestDecoder decoder;
    H264Sample sample;
    // The source is larger than the encode size: the encoder scales.
    for (int i = 0; i < 12; ++i) {
        SCOPED_TRACE(i);
        const bool force = i == 0 || i == 7;
        // Zero frame delay: every picture comes out of its own call.
        ASSERT_TRUE(encoder.encode(TestPicture(1280, 720, i).image(), force, sample));
        const std::vector<int> types = nalUnitTypes(H264Packet::initWithSample(sample).data);
        EXPECT_FALSE(contains(types, 7));  // parameter sets are not repeated in the frames
        EXPECT_FALSE(contains(types, 8));
        EXPECT_EQ(sample.keyFrame, force);
        EXPECT_EQ(contains(types, 5), force);  // IDR slices exactly when forced
        if (force)
            decodeWithCodecData(decoder, sample);
        else
            decoder.decode(H264Packet::initWithSample(sample).data);
    }
    EXPECT_EQ(decoder.pictures(), 12);
    EXPECT_EQ(decoder.errors(), 0);
    EXPECT_EQ(decoder.width(), 640);
    EXPECT_EQ(decoder.height(), 360);

    // The codec data is start code, SPS, start code, PPS.
    const std::vector<uint8_t> codecData = H264Packet::packetizeSPS_PPS(sample).data;
    EXPECT_EQ(nalUnitTypes(codecData), (std::vector<int>{7, 8}));
    ASSERT_TRUE(codecData.size() > 4);
    EXPECT_EQ(std::vector<uint8_t>(codecData.begin(), codecData.begin() + 4),
              (std::vector<uint8_t>{0, 0, 0, 1}));
}

TEST(H264Encoder, DecodedColoursMatchTheSource) {
    // Catches swapped channels and a wrong conversion range; with two threads (two slices, the
    // picture converted in two halves at once) also a lower half converted to the wrong place.
    for (const int threads : {1, 2}) {
        SCOPED_TRACE(testing::Message() << threads << " thread(s)");
        H264Encoder encoder;
        H264EncoderSettings settings = settingsFor(320, 240, 4000000);
        settings.threads = threads;
        ASSERT_TRUE(encoder.configure(settings));
        EXPECT_EQ(encoder.activeThreads(), threads);
        EXPECT_EQ(encoder.profileName(), "Constrained Baseline");
        H264Sample sample;
        H264TestDecoder decoder;
        for (int i = 0; i < 3; ++i) {
            ASSERT_TRUE(encoder.encode(TestPicture(320, 240, 0).image(), i == 0, sample));
            if (i == 0)
                decodeWithCodecData(decoder, sample);
            else
                decoder.decode(H264Packet::initWithSample(sample).data);
        }
        EXPECT_EQ(decoder.errors(), 0);
        const std::vector<uint8_t> bgra = decoder.lastPictureBgra();
        ASSERT_EQ(bgra.size(), size_t(320 * 240 * 4));
        struct Probe {
            int x, y;
            uint32_t rgb;
        } probes[] = {{40, 40, 0xff0000},   {280, 40, 0x00ff00}, {40, 200, 0x0000ff},
                      {280, 200, 0x808080}, {40, 116, 0xff0000}, {40, 124, 0x0000ff}};
        for (const Probe& p : probes) {
            SCOPED_TRACE(testing::Message() << p.x << "," << p.y);
            const uint8_t* px = &bgra[(size_t(p.y) * 320 + p.x) * 4];
            EXPECT_NEAR(px[2], int((p.rgb >> 16) & 0xff), 12);
            EXPECT_NEAR(px[1], int((p.rgb >> 8) & 0xff), 12);
            EXPECT_NEAR(px[0], int(p.rgb & 0xff), 12);
        }
    }
}

// With the parts that changed, only the bands of rows they touch are converted again: the
// encoder's output is the same as with the whole picture converted, byte for byte.
// The converter's planes: studio-range BT.601 values for plain colours, luma kept pixel-sharp
// (1-pixel lines stay 1 pixel wide), the same picture from one thread and from two at any even
// height, and a scaled picture at the output size.
TEST(I420Converter, StudioRangeSharpLumaAndSplitsThatAgree) {
    const auto bgra = [](int w, int h, auto colourAt) {
        std::vector<uint8_t> pixels(size_t(w) * size_t(h) * 4);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                const uint32_t rgb = colourAt(x, y);
                uint8_t* p = &pixels[(size_t(y) * size_t(w) + size_t(x)) * 4];
                p[0] = uint8_t(rgb), p[1] = uint8_t(rgb >> 8), p[2] = uint8_t(rgb >> 16), p[3] = 0;
            }
        return pixels;
    };
    const struct {
        uint32_t rgb;
        int y, u, v;
    } colours[] = {{0x000000, 16, 128, 128},
                   {0xffffff, 235, 128, 128},
                   {0xff0000, 82, 90, 240},
                   {0x00ff00, 145, 54, 34},
                   {0x0000ff, 41, 240, 110}};
    for (const auto& c : colours) {
        SCOPED_TRACE(testing::Message() << std::hex << c.rgb);
        const auto pixels = bgra(64, 4, [&](int, int) { return c.rgb; });
        I420Converter converter;
        ASSERT_TRUE(converter.configure(64, 4, false));
        ASSERT_TRUE(converter.convert({pixels.data(), 64, 4, 64 * 4}));
        const I420Picture p = converter.picture();
        EXPECT_NEAR(p.plane[0][p.stride[0] * 3 + 63], c.y, 1);
        EXPECT_NEAR(p.plane[1][p.stride[1] + 31], c.u, 1);
        EXPECT_NEAR(p.plane[2][p.stride[2] + 31], c.v, 1);
    }

    // Black and white columns one pixel wide, on pictures whose halves are of odd row pairs.
    for (int height : {2, 6, 10, 30}) {
        SCOPED_TRACE(height);
        const auto pixels =
            bgra(64, height, [](int x, int y) { return (x + y / 2) % 2 ? 0xffffffu : 0u; });
        const BgraImage image{pixels.data(), 64, height, 64 * 4};
        I420Converter one, two;
        ASSERT_TRUE(one.configure(64, height, false));
        ASSERT_TRUE(two.configure(64, height, true));
        ASSERT_TRUE(one.convert(image));
        ASSERT_TRUE(two.convert(image));
        const I420Picture a = one.picture(), b = two.picture();
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < 64; ++x) {
                ASSERT_EQ(a.plane[0][a.stride[0] * y + x], (x + y / 2) % 2 ? 235 : 16)
                    << x << "," << y;
                ASSERT_EQ(b.plane[0][b.stride[0] * y + x], a.plane[0][a.stride[0] * y + x]);
            }
        for (int i = 1; i < 3; ++i)
            for (int y = 0; y < height / 2; ++y)
                for (int x = 0; x < 32; ++x)
                    ASSERT_EQ(b.plane[i][b.stride[i] * y + x], a.plane[i][a.stride[i] * y + x]);
    }

    // Another size is scaled to the output size.
    const auto red = bgra(128, 80, [](int, int) { return 0xff0000u; });
    I420Converter scaling;
    ASSERT_TRUE(scaling.configure(64, 40, true));
    ASSERT_TRUE(scaling.convert({red.data(), 128, 80, 128 * 4}));
    EXPECT_EQ(scaling.picture().width, 64);
    EXPECT_EQ(scaling.picture().height, 40);
    EXPECT_NEAR(scaling.picture().plane[0][scaling.picture().stride[0] * 39 + 63], 82, 2);
    EXPECT_FALSE(scaling.convert({}));
    EXPECT_FALSE(scaling.hasPicture());
}

// Pictures of another size, by either way of scaling (BGRA first from exactly twice the output
// size each way, the planes otherwise): the output size, plain colours in place to the last
// chroma row and column, odd sizes, rows with padding, and the same planes from one thread and
// from two.
TEST(I420Converter, ScaledPicturesKeepTheirColoursOnEitherWay) {
    const struct {
        int sourceWidth, sourceHeight, padding;  // padding: bytes after each row, 0xff
    } cases[] = {
        {128, 80, 0},    // twice each way
        {256, 160, 16},  // four times
        {129, 81, 8},    // just over twice
        {97, 61, 12},    // odd, a smaller step
        {200, 60, 0},    // twice across only
        {60, 38, 4},     // larger
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.sourceWidth << "x" << c.sourceHeight);
        // Red above, blue below.
        const int stride = c.sourceWidth * 4 + c.padding;
        std::vector<uint8_t> pixels(size_t(stride) * size_t(c.sourceHeight), 0xff);
        for (int y = 0; y < c.sourceHeight; ++y)
            for (int x = 0; x < c.sourceWidth; ++x) {
                uint8_t* p = &pixels[size_t(y) * size_t(stride) + size_t(x) * 4];
                const bool red = y < c.sourceHeight / 2;
                p[0] = red ? 0 : 255, p[1] = 0, p[2] = red ? 255 : 0, p[3] = 0;
            }
        const BgraImage image{pixels.data(), c.sourceWidth, c.sourceHeight, stride};
        I420Converter one, two;
        ASSERT_TRUE(one.configure(64, 40, false));
        ASSERT_TRUE(two.configure(64, 40, true));
        for (int round = 0; round < 2; ++round) {  // the second with the scaling's buffers kept
            ASSERT_TRUE(one.convert(image));
            ASSERT_TRUE(two.convert(image));
        }
        const I420Picture a = one.picture(), b = two.picture();
        ASSERT_EQ(a.width, 64);
        ASSERT_EQ(a.height, 40);
        const auto at = [&](int i, int x, int y) { return int(a.plane[i][a.stride[i] * y + x]); };
        EXPECT_NEAR(at(0, 0, 0), 82, 2);
        EXPECT_NEAR(at(1, 0, 0), 90, 2);
        EXPECT_NEAR(at(2, 0, 0), 240, 2);
        EXPECT_NEAR(at(0, 63, 39), 41, 2);
        EXPECT_NEAR(at(1, 31, 19), 240, 2);
        EXPECT_NEAR(at(2, 31, 19), 110, 2);
        for (int i = 0; i < 3; ++i)
            for (int y = 0; y < (i ? 20 : 40); ++y)
                for (int x = 0; x < (i ? 32 : 64); ++x)
                    ASSERT_EQ(b.plane[i][b.stride[i] * y + x], at(i, x, y))
                        << i << ": " << x << "," << y;
    }
}

TEST(H264Encoder, ChangedPartsGiveTheSameFramesAsWholePictures) {
    const struct {
        int width, height, threads;
        bool allRows;  // parts over every band: the whole picture is converted
    } cases[] = {
        {320, 240, 1, false},
        {320, 248, 2, false},  // a last band of 8 rows; two threads
        {320, 240, 1, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << ", " << c.threads);
        H264EncoderSettings settings = settingsFor(c.width, c.height, 4000000);
        settings.threads = c.threads;
        H264Encoder partly, whole, alternating;
        ASSERT_TRUE(partly.configure(settings));
        ASSERT_TRUE(whole.configure(settings));
        ASSERT_TRUE(alternating.configure(settings));
        // Two converters taking the pictures in turn (as the sender's two stages do), each given
        // the parts changed since its own last conversion.
        I420Converter converters[2];
        std::vector<ScreenRect> unconverted[2];
        for (I420Converter& converter : converters)
            ASSERT_TRUE(converter.configure(c.width, c.height, c.threads > 1));
        H264Sample a, b, d;
        for (int frame = 0; frame < 6; ++frame) {
            SCOPED_TRACE(frame);
            // The square moves into other bands of rows each frame.
            const int down = 16;
            const TestPicture picture(c.width, c.height, frame, false, down);
            // The square's old and new places.
            const int w = c.width / 8, h = c.height / 8, y = c.height / 4;
            std::vector<ScreenRect> parts = {
                {((frame - 1) * 8) % (c.width / 2), y + (frame - 1) * down, w, h},
                {(frame * 8) % (c.width / 2), y + frame * down, w, h}};
            if (c.allRows) parts.push_back({0, 0, 4, c.height});
            ASSERT_TRUE(partly.encode(picture.image(), frame == 0, a, &parts));
            ASSERT_TRUE(whole.encode(picture.image(), frame == 0, b));
            EXPECT_TRUE(a.data == b.data);

            for (auto& list : unconverted) list.insert(list.end(), parts.begin(), parts.end());
            I420Converter& converter = converters[frame % 2];
            ASSERT_TRUE(
                converter.convert(picture.image(), frame < 2 ? nullptr : &unconverted[frame % 2]));
            unconverted[frame % 2].clear();
            ASSERT_TRUE(alternating.encode(converter.picture(), frame == 0, d));
            EXPECT_TRUE(d.data == b.data);
        }
    }
}

TEST(H264Encoder, NewConfigurationGivesNewParameterSetsAndSize) {
    H264Encoder encoder;
    ASSERT_TRUE(encoder.configure(settingsFor(640, 360)));
    const auto firstSets = encoder.parameterSets();
    ASSERT_TRUE(firstSets);
    EXPECT_FALSE(firstSets->sps.empty());
    EXPECT_FALSE(firstSets->pps.empty());

    // The same settings keep the running encoder.
    ASSERT_TRUE(encoder.configure(settingsFor(640, 360)));
    EXPECT_EQ(encoder.parameterSets(), firstSets);

    H264TestDecoder decoder;
    H264Sample sample;
    ASSERT_TRUE(encoder.encode(TestPicture(640, 360, 0).image(), true, sample));
    decodeWithCodecData(decoder, sample);
    ASSERT_TRUE(encoder.encode(TestPicture(640, 360, 1).image(), false, sample));
    decoder.decode(H264Packet::initWithSample(sample).data);
    EXPECT_EQ(decoder.width(), 640);

    struct Step {
        int w, h;
    } steps[] = {{320, 180}, {1152, 720}, {16, 10}};
    for (const Step& s : steps) {
        SCOPED_TRACE(testing::Message() << s.w << "x" << s.h);
        const auto before = encoder.parameterSets();
        ASSERT_TRUE(encoder.configure(settingsFor(s.w, s.h)));
        ASSERT_TRUE(encoder.parameterSets());
        EXPECT_NE(encoder.parameterSets()->sps, before->sps);
        // The first frame of a new configuration is a key frame, even unforced; the sender sends
        // the new codec data before it.
        ASSERT_TRUE(encoder.encode(TestPicture(1920, 1080, 2).image(), false, sample));
        EXPECT_TRUE(sample.keyFrame);
        EXPECT_EQ(sample.parameterSets, encoder.parameterSets());
        decodeWithCodecData(decoder, sample);
        for (int i = 3; i < 6; ++i) {
            ASSERT_TRUE(encoder.encode(TestPicture(1920, 1080, i).image(), false, sample));
            EXPECT_FALSE(sample.keyFrame);
            decoder.decode(H264Packet::initWithSample(sample).data);
        }
        EXPECT_EQ(decoder.width(), s.w);
        EXPECT_EQ(decoder.height(), s.h);
    }
    EXPECT_EQ(decoder.errors(), 0);
}

TEST(H264Encoder, AverageBitRateIsHonoured) {
    // Noise at 20 fps for 2 s: the stream's size follows the bit rate asked for.
    auto bytesAt = [](int64_t bitrate) {
        H264Encoder encoder;
        H264EncoderSettings s = settingsFor(320, 240, bitrate);
        s.dataRateLimitBytes = 0;
        EXPECT_TRUE(encoder.configure(s));
        H264Sample sample;
        size_t total = 0;
        for (int i = 0; i < 40; ++i)
            if (encoder.encode(TestPicture(320, 240, i, true).image(), i == 0, sample))
                total += sample.data.size();
        return total;
    };
    // 2 s at 200 kbit/s is 50 kB, at 2 Mbit/s 500 kB; on pure noise the fastest preset
    // overshoots the low rate (about 100 kB measured), so the bounds are loose.
    const size_t low = bytesAt(200000);
    const size_t high = bytesAt(2000000);
    EXPECT_LT(low, size_t(160000));
    EXPECT_GT(high, low * 4);
}

TEST(H264Encoder, DataRateLimitCapsTheRate) {
    // An average far above the limit is held to the limit: 64 KiB per second, so about 128 KiB
    // for 40 frames at 20 fps (160 kB measured; 15 MB without the limit).
    H264Encoder encoder;
    H264EncoderSettings s = settingsFor(640, 480, 50000000);
    s.dataRateLimitBytes = 65536;
    ASSERT_TRUE(encoder.configure(s));
    H264Sample sample;
    size_t total = 0;
    for (int i = 0; i < 40; ++i)
        if (encoder.encode(TestPicture(640, 480, i, true).image(), i == 0, sample))
            total += sample.data.size();
    EXPECT_LT(total, size_t(3 * 65536));
}

// The rate changes between frames of one stream: no key frame, no new parameter sets, and the
// frames after the change keep to the new buffer, one by one (the buffer bounds a frame's size);
// back at the configured rate they grow again. With one thread and with two (slices).
TEST(H264Encoder, RateChangesBetweenFramesWithoutAKeyFrame) {
    for (int threads : {1, 2}) {
        SCOPED_TRACE(testing::Message() << threads << " thread(s)");
        H264Encoder encoder;
        H264EncoderSettings s = settingsFor(640, 480, 4000000);
        s.threads = threads;
        ASSERT_TRUE(encoder.configure(s));
        EXPECT_EQ(encoder.rate(), (H264Rate{4000000, 8389000, 8389000}))
            << "the configured rate as the library holds it";
        const auto sets = encoder.parameterSets();
        H264TestDecoder decoder;
        H264Sample sample;
        int frame = 0;
        // Mean and largest frame of `count` noisy frames.
        auto run = [&](int count, size_t* largest) {
            size_t total = 0;
            *largest = 0;
            for (int i = 0; i < count; ++i, ++frame) {
                EXPECT_TRUE(encoder.encode(TestPicture(640, 480, frame, true).image(), frame == 0,
                                           sample));
                if (frame == 0) {
                    decodeWithCodecData(decoder, sample);
                    continue;
                }
                EXPECT_FALSE(sample.keyFrame) << "frame " << frame;
                EXPECT_EQ(sample.parameterSets, sets);
                decoder.decode(H264Packet::initWithSample(sample).data);
                total += sample.data.size();
                *largest = std::max(*largest, sample.data.size());
            }
            return total / size_t(count);
        };
        size_t largest = 0;
        run(10, &largest);
        const size_t configured = run(20, &largest);

        // 25 kB/s at most, a buffer of 4 kB: about 1.25 kB a frame, none above the buffer.
        const H264Rate low{200000, 200000, 32000};
        ASSERT_TRUE(encoder.setRate(low));
        EXPECT_EQ(encoder.rate(), low);
        run(5, &largest);  // the buffer drains
        const size_t slow = run(40, &largest);
        EXPECT_LT(slow, configured / 5);
        EXPECT_LE(largest, size_t(4000 * 1.1)) << "a frame beyond the buffer";

        ASSERT_TRUE(encoder.setRate({4000000, 8388608, 8388608}));
        run(5, &largest);
        EXPECT_GT(run(20, &largest), slow * 5);
        EXPECT_EQ(decoder.errors(), 0);
        EXPECT_EQ(decoder.pictures(), frame);
    }
    // Without a data-rate limit, or with a rate of nothing, the rate stays.
    H264Encoder encoder;
    H264EncoderSettings s = settingsFor(320, 240);
    EXPECT_FALSE(encoder.setRate({200000, 200000, 32000})) << "closed";
    s.dataRateLimitBytes = 0;
    ASSERT_TRUE(encoder.configure(s));
    EXPECT_FALSE(encoder.setRate({200000, 200000, 32000}));
    EXPECT_EQ(encoder.rate().averageBitRate, 2000000);
    s.dataRateLimitBytes = 1048576;
    ASSERT_TRUE(encoder.configure(s));
    EXPECT_FALSE(encoder.setRate({200000, 0, 32000}));
    EXPECT_EQ(encoder.rate().averageBitRate, 2000000);
}

TEST(H264Encoder, InvalidSettingsAndPicturesAreRefused) {
    H264Encoder encoder;
    struct Case {
        const char* name;
        H264EncoderSettings settings;
    } cases[] = {
        {"odd width", settingsFor(641, 360)},       {"zero height", settingsFor(640, 0)},
        {"negative size", settingsFor(-640, -360)}, {"too large", settingsFor(16384, 360)},
        {"no rate", settingsFor(640, 360, 0)},
    };
    H264EncoderSettings noFps = settingsFor(640, 360);
    noFps.fps = 0;
    H264EncoderSettings badPreset = settingsFor(640, 360);
    badPreset.preset = "warp";
    H264Sample sample;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(encoder.configure(c.settings));
        EXPECT_FALSE(encoder.isOpen());
        EXPECT_FALSE(encoder.encode(TestPicture(64, 64, 0).image(), true, sample));
    }
    EXPECT_FALSE(encoder.configure(noFps));
    EXPECT_FALSE(encoder.configure(badPreset));

    ASSERT_TRUE(encoder.configure(settingsFor(64, 64)));
    EXPECT_FALSE(encoder.encode(BgraImage{}, true, sample));
    TestPicture p(64, 64, 0);
    EXPECT_FALSE(
        encoder.encode(BgraImage{p.pixels.data(), 64, 64, 100}, true, sample));  // stride too small
    encoder.close();
    EXPECT_FALSE(encoder.isOpen());
    EXPECT_FALSE(encoder.encode(p.image(), true, sample));
}

// A still picture sent again and again, with a small change now and then (a clock, a blinking
// cursor): however far below the average rate the stream stays, the encoder stops refining once
// the picture is sharp, so the small changes stay small. Without a floor to its quantiser it
// spent the unused rate on finer and finer copies of the whole picture (tens of KB a change).
TEST(H264Encoder, AStillPictureStopsCostingOnceSharp) {
    H264Encoder encoder;
    ASSERT_TRUE(encoder.configure(settingsFor(320, 240, 2000000)));
    H264Sample sample;
    std::vector<size_t> sizes;
    // Textured, as a slide is; the other picture has a 2 x 16 cursor drawn in.
    const TestPicture still(320, 240, 0, true);
    TestPicture cursor = still;
    for (int y = 100; y < 116; ++y)
        for (int x = 60; x < 62; ++x) std::memset(&cursor.pixels[(size_t(y) * 320 + x) * 4], 0, 3);
    for (int i = 0; i < 120; ++i) {
        // The cursor shows for six frames, then is gone for six.
        const TestPicture& picture = (i / 6) % 2 == 1 ? cursor : still;
        ASSERT_TRUE(encoder.encode(picture.image(), i == 0, sample));
        sizes.push_back(sample.data.size());
    }
    size_t lastSecond = 0;
    for (size_t i = sizes.size() - 20; i < sizes.size(); ++i) lastSecond += sizes[i];
    EXPECT_LT(lastSecond, size_t(8000)) << "the last 20 frames";
}

// A fixed quantiser: every frame, the key frame too, at that quantiser whatever the rate fields
// say (the rate control holds a frame it is told to code finer to the size it planned for it);
// no rate to change at run time. The rate control's first key frame of the same picture, with
// little budget, comes out coarser.
TEST(H264Encoder, AFixedQuantiserCodesEveryFrameAtItWithoutRateControl) {
    const TestPicture textured(640, 480, 0, true);
    H264Encoder rated;
    ASSERT_TRUE(rated.configure(settingsFor(640, 480, 300000)));
    H264Sample sample;
    ASSERT_TRUE(rated.encode(textured.image(), true, sample));
    EXPECT_GT(sample.quantiser, 20);

    H264Encoder fixed;
    H264EncoderSettings s = settingsFor(640, 480, 300000);
    s.fixedQuantiser = 20;
    ASSERT_TRUE(fixed.configure(s));
    H264TestDecoder decoder;
    for (int i = 0; i < 4; ++i) {
        ASSERT_TRUE(fixed.encode(TestPicture(640, 480, i, true).image(), i == 0, sample));
        EXPECT_EQ(sample.quantiser, 20) << i;
        EXPECT_EQ(sample.keyFrame, i == 0) << i;
        if (i == 0) {
            // Far more than the rate's share of a frame: no limit holds it.
            EXPECT_GT(sample.data.size(), size_t(300000 / 8));
            decodeWithCodecData(decoder, sample);
        } else {
            decoder.decode(H264Packet::initWithSample(sample).data);
        }
    }
    EXPECT_EQ(decoder.pictures(), 4);
    EXPECT_EQ(decoder.errors(), 0);
    EXPECT_FALSE(fixed.setRate({1000000, 2000000, 2000000}));
    H264EncoderSettings invalid = s;
    invalid.fixedQuantiser = 52;
    EXPECT_FALSE(fixed.configure(invalid));
}

// The processor time of an encode (what the encoder threads rule judges) leaves out the time the
// encoder waited for a processor: with another thread spinning on the same processor, the wall
// time of the encodes grows, their processor time does not. A busier machine only widens the gap.
TEST(H264Encoder, TheProcessorTimeOfAnEncodeLeavesOutWaitingForAProcessor) {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
    int first = 0;
    while (!CPU_ISSET(first, &allowed)) ++first;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
    std::atomic<bool> stop{false};
    std::thread spinner([&] {
        sched_setaffinity(0, sizeof one, &one);
        while (!stop) {
        }
    });

    H264Encoder encoder;
    ASSERT_TRUE(encoder.configure(settingsFor(1280, 720, 8000000)));
    double wallMs = 0, cpuMs = 0;
    for (int frame = 0; frame < 40; ++frame) {
        const TestPicture picture(1280, 720, frame, true);
        H264Sample sample;
        ASSERT_TRUE(encoder.encode(picture.image(), frame == 0, sample));
        const H264Encoder::Timings t = encoder.lastTimings();
        EXPECT_TRUE(t.workerCpuMs.empty()) << "one thread: the encode runs on the caller's";
        EXPECT_LE(t.encodeCpuMs, t.encodeMs + 1.0);
        wallMs += t.encodeMs;
        cpuMs += t.encodeCpuMs;
    }
    stop = true;
    spinner.join();
    sched_setaffinity(0, sizeof allowed, &allowed);
    EXPECT_GT(cpuMs, 0.0);
    EXPECT_LT(cpuMs, 0.75 * wallMs) << "processor " << cpuMs << " ms, wall " << wallMs << " ms";
}

// With more than one thread the encoder's own threads do the slices: their processor time is
// measured too.
TEST(H264Encoder, TheEncodersOwnThreadsAreMeasured) {
    H264EncoderSettings settings = settingsFor(1280, 720, 8000000);
    settings.threads = 2;
    H264Encoder encoder;
    ASSERT_TRUE(encoder.configure(settings));
    double workers = 0;
    size_t count = 0;
    for (int frame = 0; frame < 10; ++frame) {
        const TestPicture picture(1280, 720, frame, true);
        H264Sample sample;
        ASSERT_TRUE(encoder.encode(picture.image(), frame == 0, sample));
        const H264Encoder::Timings t = encoder.lastTimings();
        count = t.workerCpuMs.size();
        for (double ms : t.workerCpuMs) workers += ms;
    }
    EXPECT_GE(count, 2u);
    EXPECT_GT(workers, 0.0);
}
