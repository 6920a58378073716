// The senders' conversion stage hands out its converters' pictures as leases: a converter is not
// written while a lease on it lives, so a picture the encode stage still reads never changes under
// it; a repeat of the picture converted last shares its converter.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include "Mirror/VideoConvertStage.h"

using namespace kelvra;

namespace {

std::vector<uint8_t> solid(int width, int height, uint8_t grey) {
    std::vector<uint8_t> pixels(size_t(width) * size_t(height) * 4, grey);
    return pixels;
}

}  // namespace

TEST(VideoConvertStage, AConverterIsNotWrittenWhileALeaseOnItLives) {
    constexpr int kWidth = 32, kHeight = 32;
    VideoConvertStage stage;
    ASSERT_TRUE(stage.configure(kWidth, kHeight, false, false, true));
    const std::vector<uint8_t> dark = solid(kWidth, kHeight, 0x20),
                               light = solid(kWidth, kHeight, 0xe0);
    const BgraImage darkImage{dark.data(), kWidth, kHeight, kWidth * 4};
    const BgraImage lightImage{light.data(), kWidth, kHeight, kWidth * 4};

    ConvertedPicture first = stage.convert(darkImage, 1, false);
    ASSERT_TRUE(first.isValid());
    const uint8_t firstLuma = first.picture().plane[0][0];
    // A repeat of the same picture shares its converter.
    ConvertedPicture repeat = stage.convert(darkImage, 1, true);
    EXPECT_EQ(repeat.picture().plane[0], first.picture().plane[0]);
    repeat = {};

    // The next picture goes into the other converter, whatever the first lease does.
    stage.noteChanged({{0, 0, kWidth, kHeight}});
    ConvertedPicture second = stage.convert(lightImage, 2, false);
    ASSERT_TRUE(second.isValid());
    EXPECT_NE(second.picture().plane[0], first.picture().plane[0]);

    // The one after it would write the first converter again: it waits until that lease ends (on
    // another thread, as the encode stage ends its job), and the leased picture stays unchanged
    // until then.
    stage.noteChanged({{0, 0, kWidth, kHeight}});
    std::atomic<bool> converted{false};
    ConvertedPicture third;
    std::thread converting([&] {
        third = stage.convert(lightImage, 3, false);
        converted = true;
    });
    for (int i = 0; i < 50 && !converted; ++i) std::this_thread::yield();
    EXPECT_FALSE(converted);
    EXPECT_EQ(first.picture().plane[0][0], firstLuma);
    first = {};
    converting.join();
    ASSERT_TRUE(third.isValid());
    EXPECT_GT(third.picture().plane[0][0], firstLuma);
}
