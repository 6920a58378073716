/*
 * Turns length-prefixed H.264 access units into BGRA pictures. open() loads the libraries once and
 * builds a decoder from the parameter sets; each decode() then copies the unit into a packet,
 * sends it, receives at most one frame and converts that into a pooled buffer. The decoder
 * context, packet, frame and converter are reused from call to call, so calls must not overlap.
 * The pool has its own lock and is shared with the pictures, which may therefore be released on
 * other threads and outlive the session.
 */
#include "Platform/H264Decompressor.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
}

#include "Platform/AvCodecLibrary.h"
#include "Platform/Log.h"
#include "Platform/SwScaleLibrary.h"

namespace kelvra {

namespace {

double msSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
        .count();
}

// Free pixel buffers of one size, shared by the pictures that came from them.
struct BufferPool {
    std::mutex mutex;
    // The size of every buffer in `free`; give() compares against it, so buffers of an earlier
    // size never get back in.
    size_t bytes = 0;
    std::vector<uint8_t*> free;
    // Spare buffers held at most; further ones are freed on return. Buffers in use are not
    // counted.
    static constexpr size_t kKept = 4;

    ~BufferPool() {
        for (uint8_t* p : free) std::free(p);
    }
    uint8_t* take(size_t size) {
        std::lock_guard lock(mutex);
        // The picture size changed, so the spare buffers no longer fit. Those still held by
        // pictures are freed when they come back through give().
        if (size != bytes) {
            for (uint8_t* p : free) std::free(p);
            free.clear();
            bytes = size;
        }
        if (!free.empty()) {
            uint8_t* p = free.back();
            free.pop_back();
            return p;
        }
        // aligned_alloc wants a size that is a multiple of the alignment; decode() ensures it by
        // rounding the stride up to 64.
        return static_cast<uint8_t*>(std::aligned_alloc(64, size));
    }
    void give(uint8_t* p, size_t size) {
        std::lock_guard lock(mutex);
        if (size == bytes && free.size() < kKept) {
            free.push_back(p);
            return;
        }
        std::free(p);
    }
};

// Owns one buffer and returns it to the pool on destruction. Its share of the pool keeps the pool
// alive even after the decompressor is gone.
class PooledPicture final : public BgraPicture {
public:
    PooledPicture(std::shared_ptr<BufferPool> pool, uint8_t* pixels, size_t bytes)
        : pool_(std::move(pool)), pixels_(pixels), bytes_(bytes) {}
    ~PooledPicture() override { pool_->give(pixels_, bytes_); }
    const uint8_t* data() const override { return pixels_; }
    uint8_t* pixels() { return pixels_; }

private:
    std::shared_ptr<BufferPool> pool_;
    uint8_t* pixels_;
    size_t bytes_;
};

// The decoder configuration record that tells libavcodec the parameter sets and that NAL units
// come behind 4-byte lengths:
//   [1][profile][compatibility][level][0xFC | 3: length size 4][0xE0 | 1 SPS]
//   [SPS length u16 BE][SPS][1 PPS][PPS length u16 BE][PPS]
QByteArray configurationRecord(const QByteArray& sps, const QByteArray& pps) {
    QByteArray r;
    r.append(char(1));
    // Byte 0 of the SPS is the NAL header; the next three are profile, compatibility and level.
    r.append(sps.mid(1, 3));
    r.append(char(0xFF));
    r.append(char(0xE1));
    // High byte first: an SPS of 300 bytes is written as 0x01 0x2C. open() has limited both sets
    // to what 16 bits can hold.
    r.append(char((sps.size() >> 8) & 0xff));
    r.append(char(sps.size() & 0xff));
    r.append(sps);
    r.append(char(1));
    r.append(char((pps.size() >> 8) & 0xff));
    r.append(char(pps.size() & 0xff));
    r.append(pps);
    return r;
}

QString avError(const AvCodecLibrary& av, int code) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av.av_strerror(code, text, sizeof text);
    return QString::fromUtf8(text);
}

}  // namespace

struct H264Decompressor::Impl {
    const AvCodecLibrary* av = nullptr;     // set by the first open
    const SwScaleLibrary* scale = nullptr;  // set with av
    AVCodecContext* context = nullptr;
    AVPacket* packet = nullptr;
    AVFrame* frame = nullptr;
    SwsContext* sws = nullptr;
    // Not touched by close(), so spare buffers carry over to the next session.
    std::shared_ptr<BufferPool> pool = std::make_shared<BufferPool>();
    Timings timings;

    ~Impl() { close(); }
    void close() {
        // May run repeatedly: the av free functions set the pointers they are given to null.
        // sws_freeContext takes its pointer by value, so that one is cleared by hand.
        if (context) av->avcodec_free_context(&context);
        if (packet) av->av_packet_free(&packet);
        if (frame) av->av_frame_free(&frame);
        if (sws) scale->sws_freeContext(sws);
        sws = nullptr;
    }
};

H264Decompressor::H264Decompressor() : d(std::make_unique<Impl>()) {}
H264Decompressor::~H264Decompressor() = default;

bool H264Decompressor::open(const QByteArray& sps, const QByteArray& pps, QString* error) {
    d->close();
    auto fail = [&](const QString& why) {
        if (error) *error = why;
        d->close();
        return false;
    };
    // Both pointers are stored together and only when both libraries loaded, so a set `av` implies
    // a set `scale`. After a failure the next open() tries again.
    if (!d->av) {
        std::string why;
        const AvCodecLibrary* av = avcodecLibrary(&why);
        const SwScaleLibrary* scale = av ? swscaleLibrary(&why) : nullptr;
        if (!av || !scale)
            return fail(QStringLiteral("no H.264 decoder: %1").arg(QString::fromStdString(why)));
        d->av = av;
        d->scale = scale;
    }
    const AvCodecLibrary& av = *d->av;
    // The decoder's own messages about damaged units would flood standard error; a failure is
    // reported by the result of each call instead.
    static std::once_flag quiet;
    std::call_once(quiet, [&av] { av.av_log_set_level(AV_LOG_FATAL); });
    // The record copies SPS bytes 1 to 3, hence at least 4 bytes, and stores each length in 16
    // bits.
    if (sps.size() < 4 || sps.size() > 0xffff || pps.isEmpty() || pps.size() > 0xffff)
        return fail(
            QStringLiteral("parameter sets of %1 and %2 bytes").arg(sps.size()).arg(pps.size()));
    const AVCodec* codec = av.avcodec_find_decoder(AV_CODEC_ID_H264);
    if (!codec) return fail(QStringLiteral("no H.264 decoder"));
    d->context = av.avcodec_alloc_context3(codec);
    d->packet = av.av_packet_alloc();
    d->frame = av.av_frame_alloc();
    if (!d->context || !d->packet || !d->frame) return fail(QStringLiteral("out of memory"));
    const QByteArray record = configurationRecord(sps, pps);
    // Allocated with libavutil's allocator because freeing the context frees it too. The zeroed
    // padding covers reads past the end.
    d->context->extradata =
        static_cast<uint8_t*>(av.av_mallocz(size_t(record.size()) + AV_INPUT_BUFFER_PADDING_SIZE));
    if (!d->context->extradata) return fail(QStringLiteral("out of memory"));
    std::memcpy(d->context->extradata, record.constData(), size_t(record.size()));
    d->context->extradata_size = int(record.size());
    d->context->thread_count = 1;
    d->context->flags |= AV_CODEC_FLAG_LOW_DELAY;
    // The context already exists here, so a failure must go through fail(), which frees it;
    // otherwise isOpen() would report a session.
    if (const int rc = av.avcodec_open2(d->context, codec, nullptr); rc < 0)
        return fail(avError(av, rc));
    return true;
}

void H264Decompressor::close() { d->close(); }
bool H264Decompressor::isOpen() const { return d->context != nullptr; }
H264Decompressor::Timings H264Decompressor::lastTimings() const { return d->timings; }

std::shared_ptr<BgraPicture> H264Decompressor::decode(const uint8_t* data, size_t size,
                                                      int* status) {
    d->timings = {};
    auto result = [&](int code) {
        if (status) *status = code;
        return nullptr;
    };
    // The size goes to av_new_packet as an int, and the margin of 64 leaves room for the padding
    // added to it.
    if (!d->context || !data || size == 0 || size > size_t(INT32_MAX) - 64)
        return result(AVERROR(EINVAL));
    const AvCodecLibrary& av = *d->av;
    const auto decodeStart = std::chrono::steady_clock::now();
    // libavcodec reads up to its padding past a packet's end: the bytes go into a padded packet.
    if (const int rc = av.av_new_packet(d->packet, int(size)); rc < 0) return result(rc);
    std::memcpy(d->packet->data, data, size);
    int rc = av.avcodec_send_packet(d->context, d->packet);
    // The decoder holds its own reference to whatever it still needs, so the packet can be emptied
    // for the next call.
    av.av_packet_unref(d->packet);
    if (rc < 0 && rc != AVERROR(EAGAIN)) return result(rc);
    rc = av.avcodec_receive_frame(d->context, d->frame);
    d->timings.decodeMs = msSince(decodeStart);
    // The decoder wants more input before it can give a picture. That is no error, so the status
    // is 0 with a null result.
    if (rc == AVERROR(EAGAIN)) return result(0);
    if (rc < 0) return result(rc);

    const auto convertStart = std::chrono::steady_clock::now();
    AVFrame* f = d->frame;
    const int width = f->width, height = f->height;
    if (width <= 0 || height <= 0) {
        av.av_frame_unref(f);
        return result(AVERROR_INVALIDDATA);
    }
    // The converter follows the size of every picture the decoder gives.
    d->sws = d->scale->sws_getCachedContext(d->sws, width, height, AVPixelFormat(f->format), width,
                                            height, AV_PIX_FMT_BGRA, SWS_POINT, nullptr, nullptr,
                                            nullptr);
    // On failure sws_getCachedContext has already freed the old converter; storing its null result
    // keeps close() from freeing it twice.
    if (!d->sws) {
        av.av_frame_unref(f);
        return result(AVERROR(EINVAL));
    }
    // Rows are padded to a multiple of 64 bytes: a width of 1366 needs 5464 bytes and gets 5504.
    const int stride = (width * 4 + 63) / 64 * 64;
    const size_t bytes = size_t(stride) * size_t(height);
    uint8_t* pixels = d->pool->take(bytes);
    if (!pixels) {
        av.av_frame_unref(f);
        return result(AVERROR(ENOMEM));
    }
    // From here the picture owns the buffer, and dropping the last reference returns it to the
    // pool.
    auto picture = std::make_shared<PooledPicture>(d->pool, pixels, bytes);
    picture->width = width;
    picture->height = height;
    picture->stride = stride;
    // BGRA is one packed plane, so the other three entries stay empty.
    uint8_t* dst[4] = {pixels, nullptr, nullptr, nullptr};
    int dstStride[4] = {stride, 0, 0, 0};
    d->scale->sws_scale(d->sws, f->data, f->linesize, 0, height, dst, dstStride);
    // Only after the conversion, which reads the frame's planes; this lets the decoder reuse them.
    av.av_frame_unref(f);
    d->timings.convertMs = msSince(convertStart);
    if (status) *status = 0;
    return picture;
}

}  // namespace kelvra
