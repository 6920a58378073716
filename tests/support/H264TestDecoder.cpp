/*
 * Feeds Annex B payloads to libavcodec and keeps the newest picture for inspection. decode()
 * gathers bytes until a payload holds a coded slice, sends all of them as one packet and then
 * drains the decoder, moving each frame into `last`. The accessors and the picture converters read
 * that frame and the counters. Nothing is locked, so one thread at a time may use a decoder.
 */
#include "support/H264TestDecoder.h"

#include <algorithm>
#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
}

namespace kelvra::test {

struct H264TestDecoder::Impl {
    AVCodecContext* ctx = nullptr;
    AVPacket* packet = nullptr;
    AVFrame* frame = nullptr;
    AVFrame* last = nullptr;
    std::vector<uint8_t> pending;  // parameter sets waiting for the next frame
    int pictures = 0;
    int errors = 0;
    bool lastKey = false;

    // The libav free functions accept null pointers, so a decoder that failed to open is released
    // the same way.
    ~Impl() {
        av_frame_free(&last);
        av_frame_free(&frame);
        av_packet_free(&packet);
        avcodec_free_context(&ctx);
    }
};

H264TestDecoder::H264TestDecoder() : d(std::make_unique<Impl>()) {
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    d->ctx = avcodec_alloc_context3(codec);
    // Frame threads would hold pictures back; one thread and the low-delay flag let them come out
    // as early as possible.
    d->ctx->thread_count = 1;
    d->ctx->flags |= AV_CODEC_FLAG_LOW_DELAY;
    // Makes the decoder fail on damage it detects, so that it shows up in errors().
    d->ctx->err_recognition = AV_EF_EXPLODE;
    // Freeing also nulls the pointer, which decode() checks: each call then counts one error and
    // gives no picture.
    if (avcodec_open2(d->ctx, codec, nullptr) < 0) avcodec_free_context(&d->ctx);
    d->packet = av_packet_alloc();
    d->frame = av_frame_alloc();
    d->last = av_frame_alloc();
}

H264TestDecoder::~H264TestDecoder() = default;

int H264TestDecoder::decode(const uint8_t* data, size_t size) {
    if (!d->ctx) {
        ++d->errors;
        return 0;
    }
    if (size == 0) return 0;
    // The decoder takes a packet without a picture (codec data alone) as an error, but keeps its
    // parameter sets: hand such payloads in with the next frame.
    bool hasSlice = false;
    // Types 1 to 5 are coded slice data. A payload of types 7 and 8 (parameter sets) waits in
    // pending; one of 7, 8 and 5 goes out at once.
    for (int type : nalUnitTypes(data, size)) hasSlice = hasSlice || (type >= 1 && type <= 5);
    d->pending.insert(d->pending.end(), data, data + size);
    if (!hasSlice) return 0;
    // The decoder reads a little past the end of a packet: give it padded memory.
    if (av_new_packet(d->packet, int(d->pending.size())) < 0) {
        ++d->errors;
        d->pending.clear();
        return 0;
    }
    std::copy(d->pending.begin(), d->pending.end(), d->packet->data);
    d->pending.clear();
    const int sent = avcodec_send_packet(d->ctx, d->packet);
    // The decoder holds its own reference to what it accepted, so the packet can be emptied for
    // reuse, also after a failed send.
    av_packet_unref(d->packet);
    if (sent < 0) ++d->errors;
    int got = 0;
    while (true) {
        const int r = avcodec_receive_frame(d->ctx, d->frame);
        // EAGAIN is the normal end of the loop: the decoder wants another packet.
        if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) break;
        if (r < 0) {
            ++d->errors;
            break;
        }
        // A damaged frame may still be delivered; it counts both as an error and as a picture.
        if (d->frame->decode_error_flags || (d->frame->flags & AV_FRAME_FLAG_CORRUPT)) ++d->errors;
        ++got;
        ++d->pictures;
        d->lastKey = d->frame->key_frame != 0;
        // av_frame_move_ref overwrites its target without releasing it, so the old picture must be
        // dropped first or its buffers would leak.
        av_frame_unref(d->last);
        av_frame_move_ref(d->last, d->frame);
    }
    return got;
}

int H264TestDecoder::pictures() const { return d->pictures; }
int H264TestDecoder::errors() const { return d->errors; }
int H264TestDecoder::width() const { return d->pictures ? d->last->width : 0; }
int H264TestDecoder::height() const { return d->pictures ? d->last->height : 0; }
bool H264TestDecoder::lastWasKeyFrame() const { return d->lastKey; }

std::vector<uint8_t> H264TestDecoder::lastPictureBgra() const {
    if (!d->pictures) return {};
    const AVFrame* f = d->last;
    std::vector<uint8_t> out(size_t(f->width) * size_t(f->height) * 4);
    // Source and target sizes are equal, so this converts the pixel format without scaling.
    SwsContext* sws =
        sws_getContext(f->width, f->height, AVPixelFormat(f->format), f->width, f->height,
                       AV_PIX_FMT_BGRA, SWS_POINT, nullptr, nullptr, nullptr);
    if (!sws) return {};
    uint8_t* dst[1] = {out.data()};
    const int dstStride[1] = {f->width * 4};
    sws_scale(sws, f->data, f->linesize, 0, f->height, dst, dstStride);
    sws_freeContext(sws);
    return out;
}

std::vector<uint8_t> H264TestDecoder::lastPictureLuma() const {
    if (!d->pictures) return {};
    const AVFrame* f = d->last;
    std::vector<uint8_t> out(size_t(f->width) * size_t(f->height));
    // Copied row by row because linesize may be larger than the width. One byte per sample is
    // assumed, as in 8-bit planar formats.
    for (int y = 0; y < f->height; ++y)
        std::memcpy(out.data() + size_t(y) * size_t(f->width),
                    f->data[0] + ptrdiff_t(y) * f->linesize[0], size_t(f->width));
    return out;
}

// Looks for 00 00 01, which also finds the four-byte form: in 00 00 00 01 67 the match is at index
// 1, and 0x67 & 0x1f gives 7. A start code with no byte after it adds nothing.
std::vector<int> nalUnitTypes(const uint8_t* data, size_t size) {
    std::vector<int> types;
    size_t i = 0;
    while (i + 3 <= size) {
        if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) {
            if (i + 3 < size) types.push_back(data[i + 3] & 0x1f);
            i += 3;
        } else {
            ++i;
        }
    }
    return types;
}

}  // namespace kelvra::test
