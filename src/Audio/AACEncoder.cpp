/*
 * Turns 16-bit PCM buffers into AAC-LC packets with libavcodec and hands each packet, or an error
 * text, to a delegate. Work runs on an encoder queue, which alone touches the codec and the
 * waiting samples; results go out on a second queue, so a slow delegate does not hold up encoding.
 * The first usable buffer opens the codec and fixes the input format until finish() disposes of
 * it, after which the next buffer opens a new one. Samples gather across buffers until a packet's
 * worth is there. The ADTS header is built separately, from a packet length alone.
 */
#include "Audio/AACEncoder.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
}

#include <cstring>
#include <mutex>
#include <vector>

#include "Platform/AvCodecLibrary.h"
#include "Platform/Log.h"
#include "Platform/SerialQueue.h"

namespace kelvra {

namespace {

constexpr int kOutputChannels = 2;
// Samples per channel in one AAC-LC packet. The frame's buffer and the copies in encode() are
// sized by it, so create() refuses a codec that reports another frame size.
constexpr int kFramesPerPacket = 1024;
constexpr int64_t kBitRate = 128000;
constexpr int kAdtsHeaderLength = 7;
// The length field counts the header too, so the largest packet that can be described is 8191 - 7
// = 8184 bytes.
constexpr int kAdtsMaxFrameLength = 0x1FFF;  // 13 bits

QString avError(const AvCodecLibrary& av, int code) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av.av_strerror(code, text, sizeof text);
    return QString::fromUtf8(text);
}

}  // namespace

// Held by shared pointer: each queued task keeps its own reference, so buffers already submitted
// are still encoded after the AACEncoder itself is gone.
struct AACEncoder::Impl {
    std::shared_ptr<SerialQueue> encoderQueue = SerialQueue::create("AAC Encoder Queue");
    std::shared_ptr<SerialQueue> callbackQueue = SerialQueue::create("AAC Encoder Callback Queue");

    // Guards the delegate, which setDelegate() writes on the caller's thread while the encoder
    // queue reads it.
    std::mutex delegateMutex;
    std::weak_ptr<AACEncoderDelegate> delegate;

    // Encoder queue only.
    const AvCodecLibrary* av = nullptr;  // FFmpeg, opened by the first create
    // Non-null between tasks exactly while a codec is open, since a failed create() disposes of
    // what it made. encode() relies on this to decide whether to create one.
    AVCodecContext* audioConverter = nullptr;
    AVFrame* frame = nullptr;
    AVPacket* packet = nullptr;
    int inputRate = 0;
    int inputChannels = 0;
    QByteArray aacBuffer;
    int aacBufferSize = 0;
    // The PCM waiting to be encoded, as 2-channel planar floats.
    std::vector<float> pcmBuffer[kOutputChannels];

    ~Impl() { dispose(); }

    // Can be called repeatedly and on a half-built encoder: FFmpeg's free functions accept null
    // and reset the pointers they are given. Waiting samples too few for a packet are dropped. The
    // library pointer stays for the next create().
    void dispose() {
        if (av) {
            av->avcodec_free_context(&audioConverter);
            av->av_packet_free(&packet);
            av->av_frame_free(&frame);
        }
        aacBuffer.clear();
        aacBufferSize = 0;
        for (auto& c : pcmBuffer) c.clear();
    }

    bool create(int sampleRate, int channels) {
        if (!av) {
            std::string why;
            av = avcodecLibrary(&why);
            if (!av) {
                KLOG_ERROR("AudioConverterNewSpecific failed: {}", why);
                return false;
            }
        }
        const AVCodec* codec = av->avcodec_find_encoder(AV_CODEC_ID_AAC);
        audioConverter = codec ? av->avcodec_alloc_context3(codec) : nullptr;
        frame = av->av_frame_alloc();
        packet = av->av_packet_alloc();
        if (!audioConverter || !frame || !packet) {
            KLOG_ERROR("AudioConverterNewSpecific failed");
            dispose();
            return false;
        }
        audioConverter->sample_fmt = AV_SAMPLE_FMT_FLTP;
        audioConverter->sample_rate = sampleRate;
        audioConverter->bit_rate = kBitRate;
        audioConverter->profile = FF_PROFILE_AAC_LOW;
        // The output is stereo whatever the input; encode() doubles a mono channel to match.
        av->av_channel_layout_default(&audioConverter->ch_layout, kOutputChannels);
        const int rc = av->avcodec_open2(audioConverter, codec, nullptr);
        if (rc < 0 || audioConverter->frame_size != kFramesPerPacket) {
            KLOG_ERROR("AudioConverterNewSpecific failed");
            KLOG_WARN("AAC encoder: {}", avError(*av, rc).toStdString());
            dispose();
            return false;
        }
        frame->format = AV_SAMPLE_FMT_FLTP;
        frame->sample_rate = sampleRate;
        frame->nb_samples = kFramesPerPacket;
        av->av_channel_layout_default(&frame->ch_layout, kOutputChannels);
        // Allocates the planes from the format, sample count and layout, so those must be set
        // first.
        if (av->av_frame_get_buffer(frame, 0) < 0) {
            KLOG_ERROR("AudioConverterNewSpecific failed");
            dispose();
            return false;
        }
        inputRate = sampleRate;
        inputChannels = channels;
        aacBufferSize = kAacBufferSize;
        aacBuffer = QByteArray(aacBufferSize, '\0');
        return true;
    }

    // Errors arrive with empty data, packets with no error. The delegate is copied out under the
    // lock and queued as a weak reference, so a waiting result neither keeps it alive nor calls it
    // once it is gone.
    void deliver(const QByteArray& data, double timestamp, std::optional<QString> error) {
        std::shared_ptr<AACEncoderDelegate> d;
        {
            std::lock_guard lock(delegateMutex);
            d = delegate.lock();
        }
        if (!d) return;
        std::weak_ptr<AACEncoderDelegate> weak = d;
        callbackQueue->async([weak, data, timestamp, error] {
            if (auto target = weak.lock()) target->gotAACEncodedData(data, timestamp, error);
        });
    }

    // Encoder queue: one buffer in, every completed packet out.
    void encode(const PcmSampleBuffer& sample) {
        const int bytesPerFrame = sample.channels * 2;
        // The channel test comes first because zero channels would make the remainder divide by
        // zero. A stereo frame has 4 bytes, so 4098 bytes are refused: 2 are left over.
        if (sample.channels < 1 || sample.channels > kOutputChannels || sample.sampleRate <= 0 ||
            sample.pcm.size() % bytesPerFrame != 0) {
            deliver({}, sample.presentationTime,
                    QStringLiteral("unreadable PCM buffer: %1 bytes, %2 channels, %3 Hz")
                        .arg(sample.pcm.size())
                        .arg(sample.channels)
                        .arg(sample.sampleRate));
            return;
        }
        // The open codec and the waiting samples belong to the old format, so a buffer in another
        // one is reported and skipped until finish() has run.
        if (audioConverter &&
            (sample.sampleRate != inputRate || sample.channels != inputChannels)) {
            deliver({}, sample.presentationTime,
                    QStringLiteral("PCM format changed from %1 Hz x %2 to %3 Hz x %4")
                        .arg(inputRate)
                        .arg(inputChannels)
                        .arg(sample.sampleRate)
                        .arg(sample.channels));
            return;
        }
        if (!audioConverter && !create(sample.sampleRate, sample.channels)) {
            deliver({}, sample.presentationTime, QStringLiteral("the AAC encoder cannot be made"));
            return;
        }

        const int frames = static_cast<int>(sample.pcm.size() / bytesPerFrame);
        const auto* s = reinterpret_cast<const int16_t*>(sample.pcm.constData());
        for (int i = 0; i < frames; ++i) {
            // Maps -32768 to -1.0 and 32767 to just below 1.0, the range the float codec expects.
            const float left = s[i * sample.channels] / 32768.0f;
            const float right = sample.channels == 2 ? s[i * 2 + 1] / 32768.0f : left;
            pcmBuffer[0].push_back(left);
            pcmBuffer[1].push_back(right);
        }

        int status = 0;
        // What does not fill a packet waits for the next buffer. With nothing waiting, 1500 frames
        // give one round and leave 476; another 1500 make 1976, which gives one more round and
        // leaves 952.
        while (status >= 0 && pcmBuffer[0].size() >= static_cast<size_t>(kFramesPerPacket)) {
            // The encoder may still hold a reference to the samples sent last; this gives the
            // frame a buffer of its own before it is overwritten.
            status = av->av_frame_make_writable(frame);
            if (status < 0) break;
            for (int c = 0; c < kOutputChannels; ++c) {
                std::memcpy(frame->extended_data[c], pcmBuffer[c].data(),
                            kFramesPerPacket * sizeof(float));
                pcmBuffer[c].erase(pcmBuffer[c].begin(), pcmBuffer[c].begin() + kFramesPerPacket);
            }
            status = av->avcodec_send_frame(audioConverter, frame);
            while (status >= 0) {
                const int rc = av->avcodec_receive_packet(audioConverter, packet);
                // Not a failure: the encoder wants more input before it gives another packet. The
                // first frames may produce none.
                if (rc == AVERROR(EAGAIN)) break;
                if (rc < 0) {
                    status = rc;
                    break;
                }
                // Packets carry the time of the buffer that completed them, even when their first
                // samples came from an earlier one. Two packets completed by one buffer share its
                // time.
                deliverPacket(sample.presentationTime);
                av->av_packet_unref(packet);
            }
        }
        KLOG_DEBUG("PCM Buffer Size: {}  status:{} ", sample.pcm.size(), status);
        if (status < 0)
            deliver({}, sample.presentationTime,
                    QStringLiteral("AAC encoding failed: %1").arg(avError(*av, status)));
    }

    void deliverPacket(double timestamp) {
        aacBuffer.fill('\0');
        // An oversized packet is reported and dropped whole, never cut short; encoding goes on
        // with the next.
        if (packet->size > aacBufferSize) {
            deliver({}, timestamp,
                    QStringLiteral("an AAC packet of %1 bytes does not fit the %2-byte buffer")
                        .arg(packet->size)
                        .arg(aacBufferSize));
            return;
        }
        std::memcpy(aacBuffer.data(), packet->data, packet->size);
        // The delegate's bytes are a value of their own, so refilling aacBuffer for the next
        // packet leaves them unchanged.
        deliver(aacBuffer.left(packet->size), timestamp, std::nullopt);
    }
};

AACEncoder::AACEncoder() : impl_(std::make_shared<Impl>()) {}

AACEncoder::~AACEncoder() = default;

void AACEncoder::setDelegate(std::weak_ptr<AACEncoderDelegate> delegate) {
    std::lock_guard lock(impl_->delegateMutex);
    impl_->delegate = std::move(delegate);
}

void AACEncoder::encode(std::shared_ptr<const PcmSampleBuffer> sample) {
    if (!sample) return;
    impl_->encoderQueue->async([impl = impl_, sample] { impl->encode(*sample); });
}

// Queued behind the buffers already submitted, so those are encoded before the codec is closed.
void AACEncoder::finish() {
    impl_->encoderQueue->async([impl = impl_] { impl->dispose(); });
}

// ADTS header, 7 bytes, no CRC; L = packet length + 7:
//
//   byte 0  1111 1111                 sync word (high 8 bits)
//   byte 1  1111 1 00 1    = 0xF9     sync word end, ID 1 (MPEG-2), layer 00, no CRC
//   byte 2  01 0100 0 0    = 0x50     profile 1 (LC), sampling index 4 (44100), private, chan hi
//   byte 3  01 0 0 0 0 LL  = 0x40+    channel configuration 1 (low bits), four flags 0, L >> 11
//   byte 4  LLLL LLLL                 (L >> 3) & 0xFF
//   byte 5  LLL1 1111                 (L & 7) << 5, buffer fullness 0x7FF (high 5 bits)
//   byte 6  1111 1100      = 0xFC     buffer fullness (low 6 bits), 1 raw data block
QByteArray AACEncoder::adtsDataForPacketLength(int packetLength) {
    // A length that the 13-bit field cannot hold gives an empty array, which callers must tell
    // from a header.
    if (packetLength < 0 || packetLength > kAdtsMaxFrameLength - kAdtsHeaderLength) return {};
    const int length = packetLength + kAdtsHeaderLength;
    QByteArray header(kAdtsHeaderLength, '\0');
    header[0] = static_cast<char>(0xFF);
    header[1] = static_cast<char>(0xF9);
    header[2] = static_cast<char>(0x50);
    // For a 300-byte packet L is 307: byte 3 is 0x40 + 0, byte 4 is 38 (0x26), and byte 5 is 3 <<
    // 5 | 0x1F = 0x7F.
    header[3] = static_cast<char>(0x40 + (length >> 11));
    header[4] = static_cast<char>((length >> 3) & 0xFF);
    header[5] = static_cast<char>(((length & 7) << 5) | 0x1F);
    header[6] = static_cast<char>(0xFC);
    return header;
}

}  // namespace kelvra
