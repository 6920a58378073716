// The spare AAC-LC encoder: the ADTS header against its byte table, and a tone that goes through
// the encoder, gets an ADTS header before every packet and comes back out of libavcodec's decoder.
#include <gtest/gtest.h>

#include <cmath>
#include <mutex>

#include "Audio/AACEncoder.h"
#include "Platform/SerialQueue.h"
#include "support/AacEldOracle.h"
#include "support/TestUtil.h"

namespace kelvra {
namespace {

TEST(AdtsHeader, BytesFollowTheTable) {
    struct Case {
        int packetLength;
        std::array<uint8_t, 7> bytes;
    };
    // L = n + 7: byte 3 = 0x40 + (L >> 11), byte 4 = (L >> 3) & 0xFF, byte 5 = ((L & 7) << 5) | 0x1F.
    const Case cases[] = {
        {0, {0xFF, 0xF9, 0x50, 0x40, 0x00, 0xFF, 0xFC}},     // L = 7
        {1, {0xFF, 0xF9, 0x50, 0x40, 0x01, 0x1F, 0xFC}},     // L = 8
        {371, {0xFF, 0xF9, 0x50, 0x40, 0x2F, 0x5F, 0xFC}},   // L = 378
        {2041, {0xFF, 0xF9, 0x50, 0x41, 0x00, 0x1F, 0xFC}},  // L = 2048: first carry into byte 3
        {8184, {0xFF, 0xF9, 0x50, 0x43, 0xFF, 0xFF, 0xFC}},  // L = 8191: the largest frame
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.packetLength);
        const QByteArray h = AACEncoder::adtsDataForPacketLength(c.packetLength);
        ASSERT_EQ(h.size(), 7);
        for (int i = 0; i < 7; ++i) EXPECT_EQ(static_cast<uint8_t>(h[i]), c.bytes[i]) << i;
    }
    // Lengths the 13-bit frame length cannot carry give no header rather than a wrong one.
    EXPECT_TRUE(AACEncoder::adtsDataForPacketLength(8185).isEmpty());
    EXPECT_TRUE(AACEncoder::adtsDataForPacketLength(-1).isEmpty());
}

struct Collector : AACEncoderDelegate {
    void gotAACEncodedData(const QByteArray& data, double timestamp,
                           const std::optional<QString>& error) override {
        std::lock_guard lock(mutex);
        if (error)
            errors.push_back(*error);
        else
            packets.push_back({data, timestamp});
    }
    size_t count() {
        std::lock_guard lock(mutex);
        return packets.size() + errors.size();
    }
    std::mutex mutex;
    std::vector<std::pair<QByteArray, double>> packets;
    std::vector<QString> errors;
};

// Interleaved 16-bit PCM of a tone, `channels` channels.
QByteArray tone(double hz, int frames, int channels, int offset) {
    QByteArray pcm(frames * channels * 2, Qt::Uninitialized);
    auto* s = reinterpret_cast<int16_t*>(pcm.data());
    for (int i = 0; i < frames; ++i)
        for (int c = 0; c < channels; ++c)
            s[i * channels + c] = static_cast<int16_t>(
                std::lround(12000 * std::sin(2 * M_PI * hz * (offset + i) / 44100.0)));
    return pcm;
}

// Decodes ADTS-framed packets; returns the left channel, or nothing when the decoder refuses one.
std::optional<std::vector<float>> decodeAdts(const std::vector<QByteArray>& frames, int* channels) {
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_AAC);
    AVCodecContext* ctx = avcodec_alloc_context3(codec);
    AVFrame* frame = av_frame_alloc();
    AVPacket* packet = av_packet_alloc();
    std::vector<float> left;
    bool ok = avcodec_open2(ctx, codec, nullptr) == 0;
    for (const QByteArray& f : frames) {
        if (!ok) break;
        ok = av_new_packet(packet, static_cast<int>(f.size())) == 0;
        if (!ok) break;
        std::memcpy(packet->data, f.constData(), f.size());
        ok = avcodec_send_packet(ctx, packet) == 0;
        av_packet_unref(packet);
        while (ok && avcodec_receive_frame(ctx, frame) == 0) {
            *channels = frame->ch_layout.nb_channels;
            auto* l = reinterpret_cast<const float*>(frame->extended_data[0]);
            left.insert(left.end(), l, l + frame->nb_samples);
            av_frame_unref(frame);
        }
    }
    av_packet_free(&packet);
    av_frame_free(&frame);
    avcodec_free_context(&ctx);
    if (!ok) return std::nullopt;
    return left;
}

TEST(AACEncoder, ToneComesBackThroughAdtsAndTheDecoder) {
    for (int channels : {2, 1}) {
        SCOPED_TRACE(channels);
        auto collector = std::make_shared<Collector>();
        AACEncoder encoder;
        encoder.setDelegate(collector);
        // Buffers of 441 frames: packets complete in the middle of buffers, as from a capture.
        const int kBuffers = 200;  // 2 s
        for (int i = 0; i < kBuffers; ++i) {
            auto sample = std::make_shared<PcmSampleBuffer>();
            sample->pcm = tone(1000, 441, channels, i * 441);
            sample->channels = channels;
            sample->presentationTime = i * 0.01;
            encoder.encode(sample);
        }
        const size_t expected = kBuffers * 441 / 1024;  // whole packets of input
        ASSERT_TRUE(test::pumpUntil([&] { return collector->count() >= expected - 1; }, 20000));
        encoder.finish();
        test::pumpFor(100);
        std::lock_guard lock(collector->mutex);
        EXPECT_TRUE(collector->errors.empty()) << collector->errors.front().toStdString();
        // The encoder holds back one packet's worth of input at the start.
        EXPECT_GE(collector->packets.size(), expected - 1);
        EXPECT_LE(collector->packets.size(), expected);
        double lastTime = -1;
        std::vector<QByteArray> adts;
        for (const auto& [data, time] : collector->packets) {
            EXPECT_GE(time, lastTime);  // the buffers' own times, in order
            lastTime = time;
            ASSERT_FALSE(data.isEmpty());
            ASSERT_LE(data.size(), AACEncoder::kAacBufferSize);
            EXPECT_NE(static_cast<uint8_t>(data[0]), 0xFF);  // a raw packet, no header of its own
            adts.push_back(AACEncoder::adtsDataForPacketLength(data.size()) + data);
        }
        int decodedChannels = 0;
        const auto left = decodeAdts(adts, &decodedChannels);
        ASSERT_TRUE(left.has_value());
        EXPECT_EQ(left->size(), adts.size() * 1024);
        // Past the encoder's start-up, the tone is there at its level (12000 / 32768).
        EXPECT_NEAR(aactest::amplitudeAt(*left, 1000, 4096, left->size()), 12000 / 32768.0, 0.05);
        EXPECT_LT(aactest::amplitudeAt(*left, 3000, 4096, left->size()), 0.01);
    }
}

TEST(AACEncoder, UnreadableBufferIsAnErrorForTheDelegate) {
    auto collector = std::make_shared<Collector>();
    AACEncoder encoder;
    encoder.setDelegate(collector);
    auto odd = std::make_shared<PcmSampleBuffer>();
    odd->pcm = QByteArray(4095, '\0');  // not a whole number of stereo frames
    odd->presentationTime = 7.5;
    encoder.encode(odd);
    auto threeChannels = std::make_shared<PcmSampleBuffer>();
    threeChannels->pcm = QByteArray(6 * 1024, '\0');
    threeChannels->channels = 3;
    encoder.encode(threeChannels);
    ASSERT_TRUE(test::pumpUntil([&] { return collector->count() >= 2; }, 20000));
    std::lock_guard lock(collector->mutex);
    EXPECT_TRUE(collector->packets.empty());
    ASSERT_EQ(collector->errors.size(), 2u);
    EXPECT_TRUE(collector->errors[0].contains("4095"));
}

}  // namespace
}  // namespace kelvra
