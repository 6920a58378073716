#include "Platform/H264Encoder.h"

#include "Platform/Log.h"

#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <functional>
#include <mutex>
#include <thread>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

extern "C" {
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
#include <x264.h>
}

namespace kelvra {

namespace {

// No periodic key frames: the longest interval the encoder would otherwise use.
constexpr int kMaxKeyFrameInterval = 1440000;
// Largest side the encoder is opened with; larger pictures are scaled by the callers' size rules.
constexpr int kMaxSide = 8192;

int alignUp(int v, int a) { return (v + a - 1) / a * a; }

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

struct AlignedFree {
    void operator()(uint8_t* p) const { std::free(p); }
};

// A thread that runs one job at a time for the encoder's thread, which waits for it: the second
// half of a conversion.
class HelperThread {
public:
    HelperThread() : thread_([this] { run(); }) {}
    ~HelperThread() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            quit_ = true;
        }
        wake_.notify_all();
        thread_.join();
    }
    void start(std::function<void()> job) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            job_ = std::move(job);
        }
        wake_.notify_all();
    }
    void wait() {
        std::unique_lock<std::mutex> lock(mutex_);
        done_.wait(lock, [this] { return !job_; });
    }

private:
    void run() {
        std::unique_lock<std::mutex> lock(mutex_);
        while (true) {
            wake_.wait(lock, [this] { return quit_ || job_; });
            if (quit_) return;
            lock.unlock();
            job_();
            lock.lock();
            job_ = nullptr;
            done_.notify_all();
        }
    }
    std::mutex mutex_;
    std::condition_variable wake_, done_;
    std::function<void()> job_;
    bool quit_ = false;
    std::thread thread_;
};

}  // namespace

struct H264Encoder::Impl {
    H264EncoderSettings settings;
    x264_t* encoder = nullptr;
    int activeThreads = 0;
    std::shared_ptr<const H264ParameterSets> parameterSets;
    int64_t nextPts = 0;

    SwsContext* sws = nullptr;
    // Two threads or more, and no scaling: the lower half converts on a helper thread at the same
    // time, with a context of its own.
    SwsContext* swsLower = nullptr;
    std::unique_ptr<HelperThread> helper;
    // Changed parts only: bands of kBandRows rows across the picture, the last one maybe shorter.
    static constexpr int kBandRows = 16;
    SwsContext* swsBand = nullptr;
    SwsContext* swsLastBand = nullptr;
    std::vector<uint8_t> bandTouched;
    std::unique_ptr<uint8_t, AlignedFree> planes;
    int strides[3] = {0, 0, 0};
    uint8_t* plane[3] = {nullptr, nullptr, nullptr};

    bool haveConverted = false;  // the planes hold the last picture converted

    Timings timings;

    bool encodeConverted(bool forceKeyFrame, H264Sample& out);

    ~Impl() { closeAll(); }

    void closeAll() {
        if (encoder) {
            x264_encoder_close(encoder);
            encoder = nullptr;
        }
        if (sws) {
            sws_freeContext(sws);
            sws = nullptr;
        }
        for (SwsContext** c : {&swsLower, &swsBand, &swsLastBand}) {
            if (*c) sws_freeContext(*c);
            *c = nullptr;
        }
        helper.reset();
        planes.reset();
        haveConverted = false;
        parameterSets.reset();
        activeThreads = 0;
    }

    bool allocatePlanes(int w, int h) {
        strides[0] = alignUp(w, 64);
        strides[1] = strides[2] = alignUp(w / 2, 64);
        const size_t lumaSize = size_t(strides[0]) * size_t(h);
        const size_t chromaSize = size_t(strides[1]) * size_t(h / 2);
        const size_t total = alignUp(int(lumaSize + 2 * chromaSize), 64) + 64;
        planes.reset(static_cast<uint8_t*>(std::aligned_alloc(64, total)));
        if (!planes) return false;
        plane[0] = planes.get();
        plane[1] = plane[0] + lumaSize;
        plane[2] = plane[1] + chromaSize;
        return true;
    }

    bool open(const H264EncoderSettings& s) {
        x264_param_t p;
        if (x264_param_default_preset(&p, s.preset.c_str(), "zerolatency") < 0) {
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

        p.rc.i_rc_method = X264_RC_ABR;
        p.rc.i_bitrate = toKbit(s.averageBitRate);
        if (s.dataRateLimitBytes > 0) {
            const int64_t limitBits = s.dataRateLimitBytes * 8;
            p.rc.i_vbv_max_bitrate = toKbit(limitBits / s.dataRateLimitSeconds);
            p.rc.i_vbv_buffer_size = toKbit(limitBits);
            // An average above the limit cannot be kept; the limit wins (the encoder would do
            // the same, with a warning).
            if (p.rc.i_bitrate > p.rc.i_vbv_max_bitrate) p.rc.i_bitrate = p.rc.i_vbv_max_bitrate;
        }

        // Parameter sets apart from the frames; units behind 4-byte lengths, as an encoded sample.
        p.b_repeat_headers = 0;
        p.b_annexb = 0;
        p.b_aud = 0;

        encoder = x264_encoder_open(&p);
        if (!encoder) {
            KLOG_ERROR("cannot open the H.264 encoder at {} x {}", s.width, s.height);
            return false;
        }
        x264_param_t actual;
        x264_encoder_parameters(encoder, &actual);
        activeThreads = actual.i_threads;

        x264_nal_t* nals = nullptr;
        int count = 0;
        if (x264_encoder_headers(encoder, &nals, &count) < 0) {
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

        if (!allocatePlanes(s.width, s.height)) {
            KLOG_ERROR("out of memory for a {} x {} picture", s.width, s.height);
            closeAll();
            return false;
        }
        nextPts = 0;
        return true;
    }

    // Converts the bands of rows that `parts` touch into the planes, which hold the picture
    // converted before; the rest of the picture is the same. Without scaling the bands are
    // independent (an even number of rows each, so chroma rows stay apart), and each comes out as
    // it would in a whole conversion. Many parts: the whole picture.
    bool convertParts(const BgraImage& picture, const std::vector<ScreenRect>& parts) {
        const int bands = (picture.height + kBandRows - 1) / kBandRows;
        bandTouched.assign(size_t(bands), 0);
        int touched = 0;
        for (const ScreenRect& r : parts) {
            const int y0 = std::max(0, r.y), y1 = std::min(picture.height, r.y + r.height);
            if (r.width <= 0 || y1 <= y0) continue;
            for (int b = y0 / kBandRows; b <= (y1 - 1) / kBandRows; ++b)
                if (!bandTouched[size_t(b)]) bandTouched[size_t(b)] = 1, ++touched;
        }
        if (touched * 2 > bands) return convert(picture);
        const int flags = SWS_FAST_BILINEAR | SWS_FULL_CHR_H_INP;
        for (int b = 0; b < bands; ++b) {
            if (!bandTouched[size_t(b)]) continue;
            const int y = b * kBandRows;
            const int rows = std::min(kBandRows, picture.height - y);
            SwsContext*& c = rows == kBandRows ? swsBand : swsLastBand;
            c = sws_getCachedContext(c, picture.width, rows, AV_PIX_FMT_BGRA, picture.width, rows,
                                     AV_PIX_FMT_YUV420P, flags, nullptr, nullptr, nullptr);
            if (!c) return convert(picture);
            const uint8_t* src[1] = {picture.data + size_t(y) * size_t(picture.stride)};
            const int srcStride[1] = {picture.stride};
            uint8_t* dst[3] = {plane[0] + size_t(y) * size_t(strides[0]),
                               plane[1] + size_t(y / 2) * size_t(strides[1]),
                               plane[2] + size_t(y / 2) * size_t(strides[2])};
            if (sws_scale(c, src, srcStride, 0, rows, dst, strides) != rows) return false;
        }
        return true;
    }

    bool convert(const BgraImage& picture) {
        const bool halves = settings.threads != 1 && picture.width == settings.width &&
                            picture.height == settings.height && settings.height % 4 == 0;
        return halves ? convertInHalves(picture) : convertWhole(picture);
    }

    // The upper and the lower half at the same time, each as a picture of its own (no scaling:
    // the halves are independent, and a height divisible by 4 keeps the chroma rows apart).
    bool convertInHalves(const BgraImage& picture) {
        const int half = picture.height / 2;
        const int flags = SWS_FAST_BILINEAR | SWS_FULL_CHR_H_INP;
        sws = sws_getCachedContext(sws, picture.width, half, AV_PIX_FMT_BGRA, settings.width, half,
                                   AV_PIX_FMT_YUV420P, flags, nullptr, nullptr, nullptr);
        swsLower =
            sws_getCachedContext(swsLower, picture.width, half, AV_PIX_FMT_BGRA, settings.width,
                                 half, AV_PIX_FMT_YUV420P, flags, nullptr, nullptr, nullptr);
        if (!sws || !swsLower) {
            KLOG_ERROR("cannot convert a {} x {} picture", picture.width, picture.height);
            return false;
        }
        if (!helper) helper = std::make_unique<HelperThread>();
        int lowerRows = 0;
        helper->start([&] {
            const uint8_t* src[1] = {picture.data + size_t(half) * size_t(picture.stride)};
            const int srcStride[1] = {picture.stride};
            uint8_t* dst[3] = {plane[0] + size_t(half) * size_t(strides[0]),
                               plane[1] + size_t(half / 2) * size_t(strides[1]),
                               plane[2] + size_t(half / 2) * size_t(strides[2])};
            lowerRows = sws_scale(swsLower, src, srcStride, 0, half, dst, strides);
        });
        const uint8_t* src[1] = {picture.data};
        const int srcStride[1] = {picture.stride};
        const int upperRows = sws_scale(sws, src, srcStride, 0, half, plane, strides);
        helper->wait();
        return upperRows == half && lowerRows == half;
    }

    bool convertWhole(const BgraImage& picture) {
        // Full-resolution chroma input halves the conversion time here (1920x1080 on one core:
        // 3.1 ms against 6.3 ms; scaled from 2880x1800 to 1728x1080: 5.4 ms against 9.8 ms).
        sws = sws_getCachedContext(
            sws, picture.width, picture.height, AV_PIX_FMT_BGRA, settings.width, settings.height,
            AV_PIX_FMT_YUV420P, SWS_FAST_BILINEAR | SWS_FULL_CHR_H_INP, nullptr, nullptr, nullptr);
        if (!sws) {
            KLOG_ERROR("cannot convert a {} x {} picture", picture.width, picture.height);
            return false;
        }
        const uint8_t* src[1] = {picture.data};
        const int srcStride[1] = {picture.stride};
        return sws_scale(sws, src, srcStride, 0, picture.height, plane, strides) == settings.height;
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
                       settings.dataRateLimitSeconds >= 1 && settings.threads >= 0;
    if (!valid) {
        KLOG_ERROR("invalid encoder settings {} x {} at {} fps, {} bit/s", settings.width,
                   settings.height, settings.fps, settings.averageBitRate);
        return false;
    }
    return d->open(settings);
}

void H264Encoder::close() { d->closeAll(); }

bool H264Encoder::isOpen() const { return d->encoder != nullptr; }

const H264EncoderSettings& H264Encoder::settings() const { return d->settings; }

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

std::shared_ptr<const H264ParameterSets> H264Encoder::parameterSets() const {
    return d->parameterSets;
}

bool H264Encoder::encode(const BgraImage& picture, bool forceKeyFrame, H264Sample& out,
                         const std::vector<ScreenRect>* changedParts) {
    d->timings = {};
    if (!d->encoder || !picture.isValid()) return false;

    const auto t0 = std::chrono::steady_clock::now();
    const bool partly = changedParts && d->haveConverted && picture.width == d->settings.width &&
                        picture.height == d->settings.height;
    if (!(partly ? d->convertParts(picture, *changedParts) : d->convert(picture))) {
        d->haveConverted = false;
        return false;
    }
    d->timings.convertMs = msSince(t0);
    d->haveConverted = true;
    return d->encodeConverted(forceKeyFrame, out);
}

bool H264Encoder::encodeAgain(bool forceKeyFrame, H264Sample& out) {
    d->timings = {};
    if (!d->encoder || !d->haveConverted) return false;
    return d->encodeConverted(forceKeyFrame, out);
}

bool H264Encoder::Impl::encodeConverted(bool forceKeyFrame, H264Sample& out) {
    const auto t1 = std::chrono::steady_clock::now();
    x264_picture_t in;
    x264_picture_init(&in);
    in.img.i_csp = X264_CSP_I420;
    in.img.i_plane = 3;
    for (int i = 0; i < 3; ++i) {
        in.img.plane[i] = plane[i];
        in.img.i_stride[i] = strides[i];
    }
    in.i_pts = nextPts++;
    in.i_type = forceKeyFrame ? X264_TYPE_IDR : X264_TYPE_AUTO;

    x264_picture_t coded;
    x264_nal_t* nals = nullptr;
    int count = 0;
    const int size = x264_encoder_encode(encoder, &nals, &count, &in, &coded);
    timings.encodeMs = msSince(t1);
    if (size <= 0 || count <= 0) return false;

    // The units of one frame lie one after another in memory, each behind its 4-byte length.
    out.data.assign(nals[0].p_payload, nals[0].p_payload + size);
    out.parameterSets = parameterSets;
    out.keyFrame = coded.b_keyframe != 0;
    out.pts = coded.i_pts;
    return true;
}

H264Encoder::Timings H264Encoder::lastTimings() const { return d->timings; }

}  // namespace kelvra
