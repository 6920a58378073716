#include "alac.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/mem.h>
}

#include <cstring>
#include <new>

#include "Platform/AvCodecLibrary.h"

struct alac_file_t {
    int samplesize_ = 0;
    int numchannels_ = 0;
    int bytespersample_ = 0;  // per frame of samples: sample size / 8 times the channels
    alac_info_t info_{};
    const kelvra::AvCodecLibrary* av_ = nullptr;  // FFmpeg, opened when the first decoder is made
    AVCodecContext* codec_ = nullptr;
    AVPacket* packet_ = nullptr;
    AVFrame* frame_ = nullptr;
};

namespace {
unsigned int be32(const unsigned char* p) {
    return (unsigned(p[0]) << 24) | (unsigned(p[1]) << 16) | (unsigned(p[2]) << 8) | p[3];
}
}  // namespace

alac_file_t* alac_create(int samplesize, int numchannels) {
    if ((samplesize != 16 && samplesize != 24) || numchannels < 1 || numchannels > 8)
        return nullptr;
    const kelvra::AvCodecLibrary* av = kelvra::avcodecLibrary();
    if (!av) return nullptr;
    auto* a = new (std::nothrow) alac_file_t;
    if (!a) return nullptr;
    a->av_ = av;
    a->samplesize_ = samplesize;
    a->numchannels_ = numchannels;
    a->bytespersample_ = samplesize / 8 * numchannels;
    a->packet_ = a->av_->av_packet_alloc();
    a->frame_ = a->av_->av_frame_alloc();
    if (!a->packet_ || !a->frame_) {
        alac_destroy(a);
        return nullptr;
    }
    return a;
}

void alac_destroy(alac_file_t* a) {
    if (!a) return;
    a->av_->avcodec_free_context(&a->codec_);
    a->av_->av_packet_free(&a->packet_);
    a->av_->av_frame_free(&a->frame_);
    delete a;
}

int alac_set_info(alac_file_t* a, const unsigned char* c, int configlen) {
    if (!a || !c || configlen < 24) return -1;
    alac_info_t info{};
    info.frame_length = be32(c);
    info.compatible_version = c[4];
    info.sample_size = c[5];
    info.history_mult = c[6];
    info.initial_history = c[7];
    info.rice_limit = c[8];
    info.channels = c[9];
    info.max_run = static_cast<unsigned short>((c[10] << 8) | c[11]);
    info.max_frame_bytes = be32(c + 12);
    info.avg_bit_rate = be32(c + 16);
    info.sample_rate = be32(c + 20);
    if (info.sample_size != a->samplesize_ || info.channels != a->numchannels_) return -1;

    const AVCodec* codec = a->av_->avcodec_find_decoder(AV_CODEC_ID_ALAC);
    if (!codec) return -1;
    AVCodecContext* ctx = a->av_->avcodec_alloc_context3(codec);
    if (!ctx) return -1;
    // libavcodec takes the block behind a 12-byte atom header: size, "alac", version 0.
    const int extradata_size = 36;
    ctx->extradata =
        static_cast<uint8_t*>(a->av_->av_mallocz(extradata_size + AV_INPUT_BUFFER_PADDING_SIZE));
    if (!ctx->extradata) {
        a->av_->avcodec_free_context(&ctx);
        return -1;
    }
    const unsigned char header[12] = {0, 0, 0, 36, 'a', 'l', 'a', 'c', 0, 0, 0, 0};
    memcpy(ctx->extradata, header, 12);
    memcpy(ctx->extradata + 12, c, 24);
    ctx->extradata_size = extradata_size;
    ctx->sample_rate = int(info.sample_rate);
    a->av_->av_channel_layout_default(&ctx->ch_layout, info.channels);
    if (a->av_->avcodec_open2(ctx, codec, nullptr) < 0) {
        a->av_->avcodec_free_context(&ctx);
        return -1;
    }
    a->av_->avcodec_free_context(&a->codec_);
    a->codec_ = ctx;
    a->info_ = info;
    return 0;
}

const alac_info_t* alac_get_info(alac_file_t* a) { return a && a->codec_ ? &a->info_ : nullptr; }

int alac_decode_frame(alac_file_t* a, const unsigned char* inbuffer, int inlen, void* outbuffer,
                      int* outputsize) {
    if (!a || !a->codec_ || !inbuffer || inlen <= 0 || !outbuffer || !outputsize) return -1;
    const int capacity = *outputsize;
    *outputsize = 0;
    if (a->av_->av_new_packet(a->packet_, inlen) < 0) return -1;
    memcpy(a->packet_->data, inbuffer, size_t(inlen));
    const int sent = a->av_->avcodec_send_packet(a->codec_, a->packet_);
    a->av_->av_packet_unref(a->packet_);
    if (sent < 0) return -1;
    int written = 0;
    auto* out = static_cast<unsigned char*>(outbuffer);
    while (a->av_->avcodec_receive_frame(a->codec_, a->frame_) == 0) {
        const int samples = a->frame_->nb_samples;
        const int channels = a->numchannels_;
        const int bytes = samples * a->bytespersample_;
        if (written + bytes > capacity) {
            a->av_->av_frame_unref(a->frame_);
            return -1;
        }
        const bool planar = a->av_->av_sample_fmt_is_planar(AVSampleFormat(a->frame_->format));
        const bool s16 =
            a->frame_->format == AV_SAMPLE_FMT_S16P || a->frame_->format == AV_SAMPLE_FMT_S16;
        for (int i = 0; i < samples; i++) {
            for (int ch = 0; ch < channels; ch++) {
                int32_t v;
                if (s16) {
                    const auto* p = reinterpret_cast<const int16_t*>(
                        planar ? a->frame_->extended_data[ch] : a->frame_->extended_data[0]);
                    v = p[planar ? i : i * channels + ch];
                } else {
                    const auto* p = reinterpret_cast<const int32_t*>(
                        planar ? a->frame_->extended_data[ch] : a->frame_->extended_data[0]);
                    // 32-bit samples carry the value in their top bits.
                    v = p[planar ? i : i * channels + ch] >> (32 - a->samplesize_);
                }
                out[written++] = static_cast<unsigned char>(v);
                out[written++] = static_cast<unsigned char>(v >> 8);
                if (a->samplesize_ == 24) out[written++] = static_cast<unsigned char>(v >> 16);
            }
        }
        a->av_->av_frame_unref(a->frame_);
    }
    *outputsize = written;
    return 0;
}
