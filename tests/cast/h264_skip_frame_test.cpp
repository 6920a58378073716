// Skip pictures for a still screen: they decode (libavcodec) as exact copies of the picture
// before, the encoder's frames around them decode exactly as they would without them (key frames,
// new pictures and pictures encoded again), with one slice or several, and streams a skip picture
// cannot go into are recognised.
#include "Mirror/H264Packet.h"
#include "Mirror/H264SkipFrame.h"
#include "Platform/H264Encoder.h"
#include "support/H264TestDecoder.h"

#include <gtest/gtest.h>

#include <vector>

using namespace kelvra;
using kelvra::test::H264TestDecoder;

namespace {

// Coloured bands with a square that moves with `frame`, on a fine texture.
std::vector<uint8_t> picture(int w, int h, int frame) {
    std::vector<uint8_t> pixels(size_t(w) * h * 4);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            uint8_t* p = &pixels[(size_t(y) * w + x) * 4];
            p[0] = uint8_t(x * 255 / w), p[1] = uint8_t(y * 255 / h), p[2] = uint8_t((x ^ y) * 7);
            p[3] = 255;
            const int sx = (frame * 24) % (w - w / 6), sy = h / 3;
            if (x >= sx && x < sx + w / 6 && y >= sy && y < sy + h / 6) p[0] = p[1] = p[2] = 250;
        }
    }
    return pixels;
}

H264EncoderSettings settings(int w, int h, int threads, const char* preset = "ultrafast") {
    H264EncoderSettings s;
    s.width = w;
    s.height = h;
    s.fps = 20;
    s.averageBitRate = 1000000;
    s.dataRateLimitBytes = 1048576;
    s.threads = threads;
    s.preset = preset;
    return s;
}

}  // namespace

// Steps: 'N' a new picture, 'A' the picture encoded again, 'K' the picture again as a forced key
// frame, 'S' a skip picture. Two receivers: one gets the stream with the skip pictures (the
// encoder's frames renumbered), one the encoder's frames alone. After every encoder frame both
// show the same picture; after every skip picture the first shows the picture it showed before.
TEST(H264SkipFrame, SkipPicturesRepeatAndTheEncoderFramesAroundThemDecodeUnchanged) {
    const struct {
        int width, height, threads;
        const char* steps;
    } cases[] = {
        {320, 240, 1, "SSNSSNNSSSAASSKSSNS"},
        {1920, 1080, 2, "SNSSAKSNS"},  // two slices per encoder frame
        {64, 64, 1, "NKNSSSSKKSNNNSN"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << " " << c.steps);
        H264Encoder encoder;
        ASSERT_TRUE(encoder.configure(settings(c.width, c.height, c.threads)));
        H264SkipFrame skips;
        ASSERT_TRUE(skips.reset(encoder.parameterSets()->sps, encoder.parameterSets()->pps));
        EXPECT_FALSE(skips.canRepeat());  // nothing to repeat before a key frame
        EXPECT_TRUE(skips.repeat().data.empty());

        H264TestDecoder withSkips, encoderOnly;
        H264Packet codecData;
        codecData.data =
            H264Packet::packetizeSPS_PPS(H264Sample{{}, encoder.parameterSets(), false, 0}).data;
        withSkips.decode(codecData.data);
        encoderOnly.decode(codecData.data);

        int frame = 0, pictures = 0;
        auto pixels = picture(c.width, c.height, frame);
        H264Sample sample;
        ASSERT_TRUE(encoder.encode({pixels.data(), c.width, c.height, c.width * 4}, true, sample));
        H264Packet first = H264Packet::initWithSample(sample);
        encoderOnly.decode(first.data);
        skips.pass(first);
        withSkips.decode(first.data);
        ++pictures;
        for (const char* step = c.steps; *step; ++step) {
            SCOPED_TRACE(testing::Message() << "step " << (step - c.steps) << " " << *step);
            if (*step == 'S') {
                const std::vector<uint8_t> before = withSkips.lastPictureBgra();
                const H264Packet skip = skips.repeat();
                EXPECT_LE(skip.data.size(), 16u);
                EXPECT_EQ(withSkips.decode(skip.data), 1);
                EXPECT_TRUE(withSkips.lastPictureBgra() == before);
            } else {
                bool encoded = false;
                if (*step == 'N') {
                    pixels = picture(c.width, c.height, ++frame);
                    encoded = encoder.encode({pixels.data(), c.width, c.height, c.width * 4}, false,
                                             sample);
                } else {
                    encoded = encoder.encodeAgain(*step == 'K', sample);
                }
                ASSERT_TRUE(encoded);
                EXPECT_EQ(sample.keyFrame, *step == 'K');
                H264Packet packet = H264Packet::initWithSample(sample);
                EXPECT_EQ(encoderOnly.decode(packet.data), 1);
                skips.pass(packet);
                EXPECT_EQ(withSkips.decode(packet.data), 1);
                EXPECT_TRUE(withSkips.lastPictureBgra() == encoderOnly.lastPictureBgra());
            }
            ++pictures;
        }
        EXPECT_EQ(withSkips.pictures(), pictures);
        EXPECT_EQ(withSkips.errors(), 0);
        EXPECT_EQ(encoderOnly.errors(), 0);
        EXPECT_EQ(skips.pictureWidthInMbs() * 16, (c.width + 15) / 16 * 16);
    }
}

// frame_num counts modulo a power of two: a long still screen runs through the wrap.
TEST(H264SkipFrame, FrameNumbersWrapAroundOnALongStillScreen) {
    H264Encoder encoder;
    ASSERT_TRUE(encoder.configure(settings(32, 32, 1)));
    H264SkipFrame skips;
    ASSERT_TRUE(skips.reset(encoder.parameterSets()->sps, encoder.parameterSets()->pps));
    H264TestDecoder withSkips, encoderOnly;
    const auto pixels0 = picture(32, 32, 0), pixels1 = picture(32, 32, 1);
    H264Sample sample;
    ASSERT_TRUE(encoder.encode({pixels0.data(), 32, 32, 128}, true, sample));
    H264Packet packet = H264Packet::initWithSample(sample);
    std::vector<uint8_t> sets = H264Packet::packetizeSPS_PPS(sample).data;
    encoderOnly.decode(sets);
    encoderOnly.decode(packet.data);
    skips.pass(packet);
    withSkips.decode(sets);
    withSkips.decode(packet.data);
    // The encoder's frame_num field is 4 to 16 bits wide: 70000 pictures wrap it.
    for (int i = 0; i < 70000; ++i) withSkips.decode(skips.repeat().data);
    ASSERT_TRUE(encoder.encode({pixels1.data(), 32, 32, 128}, false, sample));
    packet = H264Packet::initWithSample(sample);
    encoderOnly.decode(packet.data);
    skips.pass(packet);
    withSkips.decode(packet.data);
    EXPECT_EQ(withSkips.pictures(), 70002);
    EXPECT_EQ(withSkips.errors(), 0);
    EXPECT_TRUE(withSkips.lastPictureBgra() == encoderOnly.lastPictureBgra());
}

TEST(H264SkipFrame, StreamsWithoutSkipPictures) {
    // CABAC and several reference frames.
    H264Encoder encoder;
    ASSERT_TRUE(encoder.configure(settings(320, 240, 1, "veryfast")));
    H264SkipFrame skips;
    EXPECT_FALSE(skips.reset(encoder.parameterSets()->sps, encoder.parameterSets()->pps));
    EXPECT_FALSE(skips.supported());
    // Cut short.
    const auto sps = encoder.parameterSets()->sps;
    EXPECT_FALSE(skips.reset({sps.begin(), sps.begin() + 5}, encoder.parameterSets()->pps));
    EXPECT_FALSE(skips.reset({}, {}));
    // A stream that is not supported is passed through untouched and gets no repeats.
    H264Packet frame;
    frame.data = {0, 0, 0, 1, 0x41, 0x9a, 0x02, 0x80};
    const auto before = frame.data;
    skips.pass(frame);
    EXPECT_EQ(frame.data, before);
    EXPECT_FALSE(skips.canRepeat());
}
