// The sound sender's encoder front: 1920-byte steps, what is left over, console texts, and a broken
// encoder that must not hoard PCM.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "Audio/FdkAACEncoder.h"

using namespace kelvra;

namespace {

struct Units : FdkAACEncoderDelegate {
    std::vector<QByteArray> got;
    void gotAACEncodedData(const QByteArray& data) override { got.push_back(data); }
};

// `frames` stereo frames of a 440 Hz tone.
QByteArray pcm(int frames) {
    QByteArray bytes(frames * 4, Qt::Uninitialized);
    auto* s = reinterpret_cast<int16_t*>(bytes.data());
    for (int i = 0; i < frames; ++i)
        s[2 * i] = s[2 * i + 1] = int16_t(8000 * std::sin(2 * M_PI * 440 * i / 44100.0));
    return bytes;
}

}  // namespace

TEST(FdkAACEncoder, SetsUpAacEldAndSaysSo) {
    testing::internal::CaptureStderr();
    FdkAACEncoder encoder;
    const std::string console = testing::internal::GetCapturedStderr();
    EXPECT_NE(console.find("fdkaac encoder init successfully\n"), std::string::npos) << console;
    ASSERT_TRUE(encoder.isOpen());
    const AACENC_InfoStruct& info = encoder.encoderInfo();
    EXPECT_EQ(info.frameLength, 480u);
    ASSERT_EQ(info.confSize, 4u);
    EXPECT_EQ(QByteArray(reinterpret_cast<const char*>(info.confBuf), 4),
              QByteArray::fromHex("f8e85000"));
}

TEST(FdkAACEncoder, EncodesWhole1920ByteStepsAndKeepsTheRestForTheNextBuffer) {
    FdkAACEncoder encoder;
    Units units;
    encoder.setDelegate(&units);

    encoder.encode(pcm(1000));  // 4000 bytes: two steps, 160 bytes left
    EXPECT_EQ(units.got.size(), 2u);
    EXPECT_EQ(encoder.pendingBytes(), 160);
    encoder.encode(pcm(440));  // 160 + 1760 = one more step
    EXPECT_EQ(units.got.size(), 3u);
    EXPECT_EQ(encoder.pendingBytes(), 0);
    encoder.encode(pcm(100));  // less than a step: held, nothing encoded
    EXPECT_EQ(units.got.size(), 3u);
    EXPECT_EQ(encoder.pendingBytes(), 400);
    for (const QByteArray& unit : units.got) {
        EXPECT_GE(unit.size(), 1);
        EXPECT_LE(unit.size(), 2036);
    }
}

TEST(FdkAACEncoder, ABrokenEncoderDropsWhatItCannotEncode) {
    FdkAACEncoder encoder;
    Units units;
    encoder.setDelegate(&units);
    encoder.finish();  // every later encode call fails
    EXPECT_FALSE(encoder.isOpen());

    testing::internal::CaptureStderr();
    for (int i = 0; i < 50; ++i) encoder.encode(pcm(1000));
    const std::string console = testing::internal::GetCapturedStderr();
    EXPECT_NE(console.find("aacEncEncode error \n"), std::string::npos) << console;
    EXPECT_LT(encoder.pendingBytes(), FdkAACEncoder::kChunkBytes);
    EXPECT_TRUE(units.got.empty());

    // Set up again, it encodes from the next buffer on.
    ASSERT_TRUE(encoder.initEncoder());
    encoder.encode(pcm(480));
    EXPECT_EQ(units.got.size(), 1u);
    EXPECT_EQ(encoder.pendingBytes(), 0);
}
