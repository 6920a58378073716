#include "Platform/H264Encoder.h"

#include "Platform/Log.h"
#include "Platform/ThreadCpuClock.h"
#include "Platform/X264Library.h"

#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include <unistd.h>

namespace kelvra {

namespace {

// No periodic key frames: the longest interval the encoder would otherwise use.
constexpr int kMaxKeyFrameInterval = 1440000;
// The finest quantiser the encoder uses. On a screen that stays still most of the time the
// average rate is far from used up (a still picture costs next to nothing, and the repeats the
// sender sends as skip pictures never reach the encoder), so without a floor the rate control
// lowers the quantiser frame after frame towards lossless, and each small change (a clock, a
// blinking cursor) re-sends the whole picture in ever finer detail: tens of KB a change. Below
// this the picture looks no different.
constexpr int kFinestQuantiser = 20;
// Largest side the encoder is opened with; larger pictures are scaled by the callers' size rules.
constexpr int kMaxSide = 8192;

double msSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
        .count();
}

void x264Log(void*, int level, const char* format, va_list args) {
    char text[1024];
    std::vsnprintf(text, sizeof text, format, args);
    size_t n = std::strlen(text);
    while (n > 0 && (text[n - 1] == '\n' || text[n - 1] == '\r')) text[--n] = 0;
    if (level <= X264_LOG_ERROR)
        KLOG_ERROR("x264: {}", text);
    else
        KLOG_WARN("x264: {}", text);
}

// The kbit/s figure (x264 counts 1000 bits to the kbit) for a bit/s figure, at least 1.
int toKbit(int64_t bits) {
    const int64_t k = (bits + 500) / 1000;
    return int(k < 1 ? 1 : (k > INT32_MAX ? INT32_MAX : k));
}

}  // namespace

struct H264Encoder::Impl {
    H264EncoderSettings settings;
    const X264Library* x264 = nullptr;  // set by open(), before `encoder` is
    x264_t* encoder = nullptr;
    int activeThreads = 0;
    H264Rate rate;
    std::shared_ptr<const H264ParameterSets> parameterSets;
    int64_t nextPts = 0;

    // Pictures given as BGRA are converted here (two threads: in two halves at once).
    I420Converter converter;

    Timings timings;
    // The threads the encoder started when it was opened (their processor time is measured).
    std::vector<pid_t> workers;
    std::vector<double> workerCpu;  // before the encode in progress

    bool encodePicture(const I420Picture& picture, bool forceKeyFrame, H264Sample& out);

    // The encoder's threads: those that came while it was opened, named as the opening thread (a
    // new thread takes its creator's name; one another part of the program started meanwhile
    // most likely has another).
    void findWorkers(const std::vector<pid_t>& before) {
        workers.clear();
        const std::string name = threadName(pid_t(gettid()));
        for (pid_t id : processThreadIds())
            if (!std::binary_search(before.begin(), before.end(), id) && threadName(id) == name)
                workers.push_back(id);
        workerCpu.assign(workers.size(), 0.0);
    }

    ~Impl() { closeAll(); }

    void closeAll() {
        if (encoder) {
            x264->x264_encoder_close(encoder);
            encoder = nullptr;
        }
        converter.reset();
        parameterSets.reset();
        workers.clear();
        activeThreads = 0;
        rate = {};
    }

    // The rate as the open encoder holds it (x264 counts 1000 bits to the kbit).
    void readRate() {
        x264_param_t p;
        x264->x264_encoder_parameters(encoder, &p);
        rate.averageBitRate = int64_t(p.rc.i_bitrate) * 1000;
        rate.maxBitRate = int64_t(p.rc.i_vbv_max_bitrate) * 1000;
        rate.bufferBits = int64_t(p.rc.i_vbv_buffer_size) * 1000;
    }

    bool open(const H264EncoderSettings& s) {
        std::string why;
        x264 = x264Library(&why);
        if (!x264) {
            KLOG_ERROR("no H.264 encoder: {}", why);
            return false;
        }
        x264_param_t p;
        if (x264->x264_param_default_preset(&p, s.preset.c_str(), "zerolatency") < 0) {
            KLOG_ERROR("unknown encoder preset {}", s.preset);
            return false;
        }
        p.pf_log = x264Log;
        p.i_log_level = X264_LOG_WARNING;
        p.i_csp = X264_CSP_I420;
        p.i_width = s.width;
        p.i_height = s.height;
        p.i_threads = s.threads;  // 0: automatic (X264_THREADS_AUTO)
        p.b_sliced_threads = 1;   // threads split a frame, so no frame is held back
        p.i_fps_num = uint32_t(s.fps);
        p.i_fps_den = 1;
        p.i_timebase_num = 1;
        p.i_timebase_den = uint32_t(s.fps);
        p.b_vfr_input = 0;  // rate control by the frame rate; frames may come irregularly

        // Live: no reordering, no lookahead, key frames only when asked for.
        p.i_bframe = 0;
        p.rc.i_lookahead = 0;
        p.i_sync_lookahead = 0;
        p.rc.b_mb_tree = 0;
        p.i_keyint_max = kMaxKeyFrameInterval;
        p.i_scenecut_threshold = 0;
        p.b_intra_refresh = 0;

        p.rc.i_bitrate = toKbit(s.averageBitRate);
        if (s.fixedQuantiser > 0) {
            // Every frame at the quantiser, key frames included (x264's --qp N --ipratio 1).
            p.rc.i_rc_method = X264_RC_CQP;
            p.rc.i_qp_constant = s.fixedQuantiser;
            p.rc.f_ip_factor = 1.0f;
        } else {
            p.rc.i_rc_method = X264_RC_ABR;
            p.rc.i_qp_min = kFinestQuantiser;
            if (s.dataRateLimitBytes > 0) {
                const int64_t limitBits = s.dataRateLimitBytes * 8;
                p.rc.i_vbv_max_bitrate = toKbit(limitBits / s.dataRateLimitSeconds);
                p.rc.i_vbv_buffer_size = toKbit(limitBits);
                // An average above the limit cannot be kept; the limit wins (the encoder would
                // do the same, with a warning).
                if (p.rc.i_bitrate > p.rc.i_vbv_max_bitrate)
                    p.rc.i_bitrate = p.rc.i_vbv_max_bitrate;
            }
        }

        // Parameter sets apart from the frames; units behind 4-byte lengths, as an encoded sample.
        p.b_repeat_headers = 0;
        p.b_annexb = 0;
        p.b_aud = 0;

        const std::vector<pid_t> before = processThreadIds();
        encoder = x264->x264_encoder_open(&p);
        if (!encoder) {
            KLOG_ERROR("cannot open the H.264 encoder at {} x {}", s.width, s.height);
            return false;
        }
        findWorkers(before);
        x264_param_t actual;
        x264->x264_encoder_parameters(encoder, &actual);
        activeThreads = actual.i_threads;
        readRate();

        x264_nal_t* nals = nullptr;
        int count = 0;
        if (x264->x264_encoder_headers(encoder, &nals, &count) < 0) {
            KLOG_ERROR("cannot read the H.264 parameter sets");
            closeAll();
            return false;
        }
        auto sets = std::make_shared<H264ParameterSets>();
        for (int i = 0; i < count; ++i) {
            if (nals[i].i_payload <= 4) continue;
            const uint8_t* unit = nals[i].p_payload + 4;
            const size_t size = size_t(nals[i].i_payload - 4);
            if (nals[i].i_type == NAL_SPS) sets->sps.assign(unit, unit + size);
            if (nals[i].i_type == NAL_PPS) sets->pps.assign(unit, unit + size);
        }
        parameterSets = std::move(sets);

        if (!converter.configure(s.width, s.height, s.threads != 1)) {
            closeAll();
            return false;
        }
        nextPts = 0;
        return true;
    }
};

H264Encoder::H264Encoder() : d(std::make_unique<Impl>()) {}
H264Encoder::~H264Encoder() = default;

bool H264Encoder::configure(const H264EncoderSettings& settings) {
    if (d->encoder && settings == d->settings) return true;
    d->closeAll();
    d->settings = settings;
    const bool valid = settings.width >= 2 && settings.height >= 2 && settings.width <= kMaxSide &&
                       settings.height <= kMaxSide && settings.width % 2 == 0 &&
                       settings.height % 2 == 0 && settings.fps >= 1 &&
                       settings.averageBitRate >= 1 && settings.dataRateLimitBytes >= 0 &&
                       settings.dataRateLimitSeconds >= 1 && settings.threads >= 0 &&
                       settings.fixedQuantiser >= 0 && settings.fixedQuantiser <= 51;
    if (!valid) {
        KLOG_ERROR("invalid encoder settings {} x {} at {} fps, {} bit/s", settings.width,
                   settings.height, settings.fps, settings.averageBitRate);
        return false;
    }
    return d->open(settings);
}

void H264Encoder::close() { d->closeAll(); }

bool H264Encoder::isOpen() const { return d->encoder != nullptr; }

int H264Encoder::activeThreads() const { return d->activeThreads; }

std::string H264Encoder::profileName() const {
    if (!d->parameterSets || d->parameterSets->sps.size() < 4) return {};
    const uint8_t idc = d->parameterSets->sps[1];
    const uint8_t constraints = d->parameterSets->sps[2];
    switch (idc) {
    case 66:
        return (constraints & 0x40) ? "Constrained Baseline" : "Baseline";
    case 77:
        return "Main";
    case 88:
        return "Extended";
    case 100:
        return "High";
    case 110:
        return "High 10";
    case 122:
        return "High 4:2:2";
    case 244:
        return "High 4:4:4 Predictive";
    default:
        return "profile " + std::to_string(idc);
    }
}

int H264Encoder::level() const {
    if (!d->parameterSets || d->parameterSets->sps.size() < 4) return 0;
    return d->parameterSets->sps[3];
}

H264Rate H264Encoder::rate() const { return d->rate; }

bool H264Encoder::setRate(const H264Rate& rate) {
    if (!d->encoder || d->settings.fixedQuantiser > 0 || d->rate.maxBitRate <= 0 ||
        d->rate.bufferBits <= 0)
        return false;
    if (rate.averageBitRate < 1 || rate.maxBitRate < 1 || rate.bufferBits < 1) return false;
    x264_param_t p;
    d->x264->x264_encoder_parameters(d->encoder, &p);
    p.rc.i_vbv_max_bitrate = toKbit(rate.maxBitRate);
    p.rc.i_vbv_buffer_size = toKbit(rate.bufferBits);
    p.rc.i_bitrate = std::min(toKbit(rate.averageBitRate), p.rc.i_vbv_max_bitrate);
    if (d->x264->x264_encoder_reconfig(d->encoder, &p) < 0) {
        KLOG_WARN("the encoder refused the rate {} bit/s (at most {} bit/s, {} bits)",
                  rate.averageBitRate, rate.maxBitRate, rate.bufferBits);
        return false;
    }
    // The encoder's own copy of its parameters may show the change only once a frame used it.
    d->rate = {int64_t(p.rc.i_bitrate) * 1000, int64_t(p.rc.i_vbv_max_bitrate) * 1000,
               int64_t(p.rc.i_vbv_buffer_size) * 1000};
    return true;
}

std::shared_ptr<const H264ParameterSets> H264Encoder::parameterSets() const {
    return d->parameterSets;
}

bool H264Encoder::encode(const BgraImage& picture, bool forceKeyFrame, H264Sample& out,
                         const std::vector<ScreenRect>* changedParts) {
    d->timings = {};
    if (!d->encoder || !picture.isValid()) return false;
    const auto t0 = std::chrono::steady_clock::now();
    if (!d->converter.convert(picture, changedParts)) return false;
    d->timings.convertMs = msSince(t0);
    return d->encodePicture(d->converter.picture(), forceKeyFrame, out);
}

bool H264Encoder::encodeAgain(bool forceKeyFrame, H264Sample& out) {
    d->timings = {};
    if (!d->encoder || !d->converter.hasPicture()) return false;
    return d->encodePicture(d->converter.picture(), forceKeyFrame, out);
}

bool H264Encoder::encode(const I420Picture& picture, bool forceKeyFrame, H264Sample& out) {
    d->timings = {};
    if (!d->encoder || !picture.isValid() || picture.width != d->settings.width ||
        picture.height != d->settings.height)
        return false;
    return d->encodePicture(picture, forceKeyFrame, out);
}

bool H264Encoder::Impl::encodePicture(const I420Picture& picture, bool forceKeyFrame,
                                      H264Sample& out) {
    const auto t1 = std::chrono::steady_clock::now();
    const double cpu0 = ownThreadCpuMilliseconds();
    for (size_t i = 0; i < workers.size(); ++i) workerCpu[i] = threadCpuMilliseconds(workers[i]);
    x264_picture_t in;
    x264->x264_picture_init(&in);
    in.img.i_csp = X264_CSP_I420;
    in.img.i_plane = 3;
    // The encoder copies the picture in; the planes are free again when it returns.
    for (int i = 0; i < 3; ++i) {
        in.img.plane[i] = const_cast<uint8_t*>(picture.plane[i]);
        in.img.i_stride[i] = picture.stride[i];
    }
    in.i_pts = nextPts++;
    in.i_type = forceKeyFrame ? X264_TYPE_IDR : X264_TYPE_AUTO;

    x264_picture_t coded;
    x264_nal_t* nals = nullptr;
    int count = 0;
    const int size = x264->x264_encoder_encode(encoder, &nals, &count, &in, &coded);
    timings.encodeMs = msSince(t1);
    timings.encodeCpuMs = ownThreadCpuMilliseconds() - cpu0;
    timings.workerCpuMs.resize(workers.size());
    for (size_t i = 0; i < workers.size(); ++i)
        timings.workerCpuMs[i] = std::max(0.0, threadCpuMilliseconds(workers[i]) - workerCpu[i]);
    if (size <= 0 || count <= 0) return false;
    out.quantiser = coded.i_qpplus1 - 1;

    // The units of one frame lie one after another in memory, each behind its 4-byte length.
    out.data.assign(nals[0].p_payload, nals[0].p_payload + size);
    out.parameterSets = parameterSets;
    out.keyFrame = coded.b_keyframe != 0;
    out.pts = coded.i_pts;
    return true;
}

H264Encoder::Timings H264Encoder::lastTimings() const { return d->timings; }

}  // namespace kelvra
