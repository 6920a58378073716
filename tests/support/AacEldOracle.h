// Shared by the encoder's tests and its benchmark: runs PCM through the AAC-ELD encoder the way the sound
// sender does, decodes the access units with libavcodec's AAC decoder, and measures the result.
#pragma once

#include "Codec/AacEncoder.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/log.h>
#include <libavutil/mem.h>
}

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <stdexcept>
#include <vector>

namespace kelvra::aactest {

constexpr int kRate = 44100;
constexpr int kDelay = 240;
constexpr size_t k30s = 30 * kRate / 480 * 480;

inline int16_t toPcm(double x) {
    return static_cast<int16_t>(std::clamp(std::lround(x * 32768.0), -32768L, 32767L));
}

struct Sine {
    double amplitude;
    double hz;
};

// The encoder's measuring signal: these sines on each channel, with or without white noise.
inline const std::vector<Sine> kLeft{{0.30, 440}, {0.12, 3150}, {0.05, 9800}};
inline const std::vector<Sine> kRight{{0.25, 660}, {0.10, 1875}, {0.05, 12500}};

// Stereo PCM of the given sines on each channel plus white noise of the given sigma.
inline std::vector<int16_t> sines(const std::vector<Sine>& left, const std::vector<Sine>& right,
                                  double sigma, size_t frames = k30s) {
    std::mt19937 rng(7);
    std::normal_distribution<double> noise(0.0, sigma > 0 ? sigma : 1.0);
    std::vector<int16_t> pcm(2 * frames);
    for (size_t t = 0; t < frames; ++t) {
        double l = 0, r = 0;
        for (auto s : left) l += s.amplitude * std::sin(2 * M_PI * s.hz * double(t) / kRate);
        for (auto s : right) r += s.amplitude * std::sin(2 * M_PI * s.hz * double(t) / kRate);
        if (sigma > 0) {
            l += noise(rng);
            r += noise(rng);
        }
        pcm[2 * t] = toPcm(l);
        pcm[2 * t + 1] = toPcm(r);
    }
    return pcm;
}

// Opens and initialises an encoder with the calls and values the sound sender uses.
inline HANDLE_AACENCODER openEncoder() {
    HANDLE_AACENCODER h = nullptr;
    if (aacEncOpen(&h, 0, 2) != AACENC_OK) throw std::runtime_error("aacEncOpen failed");
    const std::pair<AACENC_PARAM, unsigned> params[] = {
        {AACENC_AOT, 39},        {AACENC_GRANULE_LENGTH, 480}, {AACENC_SAMPLERATE, 44100},
        {AACENC_CHANNELMODE, 2}, {AACENC_CHANNELORDER, 1},     {AACENC_BITRATE, 192000},
        {AACENC_TRANSMUX, 0}};
    for (auto [p, v] : params)
        if (aacEncoder_SetParam(h, p, v) != AACENC_OK)
            throw std::runtime_error("aacEncoder_SetParam failed");
    if (aacEncEncode(h, nullptr, nullptr, nullptr, nullptr) != AACENC_OK)
        throw std::runtime_error("initialising aacEncEncode failed");
    return h;
}

// One encode call with the given interleaved samples; returns the error code, fills `au`.
inline AACENC_ERROR encodeCall(HANDLE_AACENCODER h, const int16_t* pcm, int samples, uint8_t* out,
                               int outSize, AACENC_OutArgs& outArgs) {
    void* inPtr = const_cast<int16_t*>(pcm);
    int inId = IN_AUDIO_DATA, inSize = samples * 2, inEl = 2;
    AACENC_BufDesc in{1, &inPtr, &inId, &inSize, &inEl};
    void* outPtr = out;
    int outId = OUT_BITSTREAM_DATA, outEl = 1;
    AACENC_BufDesc outDesc{1, &outPtr, &outId, &outSize, &outEl};
    AACENC_InArgs inArgs{samples, 0};
    return aacEncEncode(h, &in, &outDesc, &inArgs, &outArgs);
}

// Encodes interleaved stereo PCM 480 frames at a time (whole frames only); one access unit per frame.
inline std::vector<std::vector<uint8_t>> encodeAll(const std::vector<int16_t>& pcm) {
    HANDLE_AACENCODER h = openEncoder();
    std::vector<std::vector<uint8_t>> units;
    std::vector<uint8_t> out(4096);
    for (size_t pos = 0; pos + 960 <= pcm.size(); pos += 960) {
        AACENC_OutArgs outArgs{};
        if (encodeCall(h, pcm.data() + pos, 960, out.data(), static_cast<int>(out.size()),
                       outArgs) != AACENC_OK ||
            outArgs.numInSamples != 960) {
            aacEncClose(&h);
            throw std::runtime_error("aacEncEncode failed");
        }
        units.emplace_back(out.begin(), out.begin() + outArgs.numOutBytes);
    }
    aacEncClose(&h);
    return units;
}

class Decoder {
public:
    Decoder() {
        av_log_set_level(AV_LOG_QUIET);
        const AVCodec* codec = avcodec_find_decoder_by_name("aac");
        m_ctx = codec ? avcodec_alloc_context3(codec) : nullptr;
        m_frame = av_frame_alloc();
        m_packet = av_packet_alloc();
        if (!m_ctx || !m_frame || !m_packet) throw std::runtime_error("no AAC decoder");
        static const uint8_t asc[4] = {0xF8, 0xE8, 0x50, 0x00};
        m_ctx->extradata =
            static_cast<uint8_t*>(av_mallocz(sizeof(asc) + AV_INPUT_BUFFER_PADDING_SIZE));
        std::memcpy(m_ctx->extradata, asc, sizeof(asc));
        m_ctx->extradata_size = sizeof(asc);
        m_ctx->sample_rate = kRate;
        if (avcodec_open2(m_ctx, codec, nullptr) < 0)
            throw std::runtime_error("cannot open the AAC decoder");
    }
    ~Decoder() {
        av_packet_free(&m_packet);
        av_frame_free(&m_frame);
        avcodec_free_context(&m_ctx);
    }
    Decoder(const Decoder&) = delete;
    Decoder& operator=(const Decoder&) = delete;

    // Decodes one access unit and appends its samples; false on any decoder error or an unexpected frame.
    bool decode(const uint8_t* data, size_t size, std::vector<float>& left,
                std::vector<float>& right) {
        if (av_new_packet(m_packet, static_cast<int>(size)) < 0) return false;
        std::memcpy(m_packet->data, data, size);
        int rc = avcodec_send_packet(m_ctx, m_packet);
        av_packet_unref(m_packet);
        if (rc < 0) return false;
        bool ok = false;
        while ((rc = avcodec_receive_frame(m_ctx, m_frame)) == 0) {
            ok = m_frame->nb_samples == 480 && m_frame->format == AV_SAMPLE_FMT_FLTP &&
                 m_frame->ch_layout.nb_channels == 2;
            if (ok) {
                auto* l = reinterpret_cast<const float*>(m_frame->extended_data[0]);
                auto* r = reinterpret_cast<const float*>(m_frame->extended_data[1]);
                left.insert(left.end(), l, l + m_frame->nb_samples);
                right.insert(right.end(), r, r + m_frame->nb_samples);
            }
            av_frame_unref(m_frame);
        }
        return ok && rc == AVERROR(EAGAIN);
    }

private:
    AVCodecContext* m_ctx = nullptr;
    AVFrame* m_frame = nullptr;
    AVPacket* m_packet = nullptr;
};

struct Decoded {
    std::vector<float> left, right;
    int errors = 0;
};

inline Decoded decodeAll(const std::vector<std::vector<uint8_t>>& units) {
    Decoder dec;
    Decoded d;
    for (const auto& u : units)
        if (!dec.decode(u.data(), u.size(), d.left, d.right)) ++d.errors;
    return d;
}

// SNR in dB of decoded[t + delay] against input[t] (input in int16 units, decoded at 1.0 full scale),
// over input samples [from, to).
inline double snrDb(const std::vector<int16_t>& pcm, int channel, const std::vector<float>& decoded,
                    int delay, size_t from, size_t to) {
    double sig = 0, err = 0;
    for (size_t t = from; t < to && t + static_cast<size_t>(delay) < decoded.size(); ++t) {
        double x = pcm[2 * t + static_cast<size_t>(channel)] / 32768.0;
        double e = decoded[t + static_cast<size_t>(delay)] - x;
        sig += x * x;
        err += e * e;
    }
    return err > 0 ? 10.0 * std::log10(sig / err) : 300.0;
}

// Amplitude of the component at `hz` in the decoded signal over [from, to) (least squares on sin and cos).
inline double amplitudeAt(const std::vector<float>& decoded, double hz, size_t from, size_t to) {
    double ss = 0, cc = 0, sc = 0, ys = 0, yc = 0;
    for (size_t t = from; t < to && t < decoded.size(); ++t) {
        double a = 2.0 * M_PI * hz * static_cast<double>(t) / kRate;
        double s = std::sin(a), c = std::cos(a);
        ss += s * s;
        cc += c * c;
        sc += s * c;
        ys += decoded[t] * s;
        yc += decoded[t] * c;
    }
    double det = ss * cc - sc * sc;
    double bs = (ys * cc - yc * sc) / det;
    double bc = (yc * ss - ys * sc) / det;
    return std::hypot(bs, bc);
}

// The lag (in samples, within [lo, hi]) at which decoded best matches the input over [from, to), by
// normalised correlation; the sign of the correlation at that lag goes to `correlation`.
inline int bestLag(const std::vector<int16_t>& pcm, int channel, const std::vector<float>& decoded,
                   size_t from, size_t to, int lo, int hi, double* correlation = nullptr) {
    int best = lo;
    double bestAbs = -1, bestValue = 0;
    for (int lag = lo; lag <= hi; ++lag) {
        double xy = 0, xx = 0, yy = 0;
        for (size_t t = from; t < to; ++t) {
            size_t d = t + static_cast<size_t>(lag);
            if (d >= decoded.size()) break;
            double x = pcm[2 * t + static_cast<size_t>(channel)];
            double y = decoded[d];
            xy += x * y;
            xx += x * x;
            yy += y * y;
        }
        double c = (xx > 0 && yy > 0) ? xy / std::sqrt(xx * yy) : 0;
        if (std::fabs(c) > bestAbs) {
            bestAbs = std::fabs(c);
            bestValue = c;
            best = lag;
        }
    }
    if (correlation) *correlation = bestValue;
    return best;
}

}  // namespace kelvra::aactest
