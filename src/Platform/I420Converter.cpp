#include "Platform/I420Converter.h"

#include "Platform/Log.h"
#include "Platform/SwScaleLibrary.h"

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <thread>

extern "C" {
#include <libavutil/pixfmt.h>
}
#include <libyuv/convert_from_argb.h>
#include <libyuv/cpu_id.h>
#include <libyuv/scale.h>
#include <libyuv/scale_argb.h>

namespace kelvra {

namespace {

// The comparison path's scaling: full-resolution chroma input halves its time (scaled from
// 2880x1800 to 1728x1080 on one core: 5.4 ms against 9.8 ms).
constexpr int kSwsFlags = SWS_FAST_BILINEAR | SWS_FULL_CHR_H_INP;

// Scaling filter: box, which libyuv narrows to bilinear for a step below two and to the mean of
// 2 x 2 pixels at exactly two. Against libswscale's fast bilinear, from 2560x1440 and 3840x2160
// to 1920x1080 on one core: 2.1 and 3.3 ms against 5.0 and 6.1 ms, the luma closer to a Lanczos
// scale of the same picture (29.5 and 30.8 dB against 27.3 and 24.7 dB).
constexpr libyuv::FilterMode kScaleFilter = libyuv::kFilterBox;

// BGRA (libyuv's "ARGB": B, G, R, A in memory) to I420, BT.601 studio range (Y 16-235, U and V
// 16-240), as the encoder's stream says: Y = (66 R + 129 G + 25 B + 4224) >> 8 per pixel, so a
// line one pixel wide stays one pixel wide; U and V from the mean of each 2 x 2 block (libyuv
// rounds the means, within one step of the exact sums). 1920x1080 takes 0.36 ms on one core
// here, against 1.04 ms for our own loops before and 0.32 ms for a copy of the same bytes (from
// memory rather than the cache: 0.62 ms against 0.40 ms for the copy).
bool convertBgra(const uint8_t* bgra, int stride, int width, int height, uint8_t* y, int yStride,
                 uint8_t* u, int uStride, uint8_t* v, int vStride) {
    return libyuv::ARGBToI420(bgra, stride, y, yStride, u, uStride, v, vStride, width, height) == 0;
}

int alignUp(int v, int a) { return (v + a - 1) / a * a; }

struct AlignedFree {
    void operator()(uint8_t* p) const { std::free(p); }
};

// Three planes of an I420 picture in one block, rows 64-byte aligned. An odd size has its last
// chroma column and row from the pixels there are.
struct PlaneSet {
    std::unique_ptr<uint8_t, AlignedFree> block;
    uint8_t* plane[3] = {nullptr, nullptr, nullptr};
    int stride[3] = {0, 0, 0};
    int width = 0, height = 0;

    bool allocate(int w, int h) {
        if (block && w == width && h == height) return true;
        release();
        const int cw = (w + 1) / 2, ch = (h + 1) / 2;
        stride[0] = alignUp(w, 64);
        stride[1] = stride[2] = alignUp(cw, 64);
        const size_t lumaSize = size_t(stride[0]) * size_t(h);
        const size_t chromaSize = size_t(stride[1]) * size_t(ch);
        const size_t total = (lumaSize + 2 * chromaSize + 63) / 64 * 64 + 64;
        block.reset(static_cast<uint8_t*>(std::aligned_alloc(64, total)));
        if (!block) return false;
        plane[0] = block.get();
        plane[1] = plane[0] + lumaSize;
        plane[2] = plane[1] + chromaSize;
        width = w, height = h;
        return true;
    }
    void release() {
        block.reset();
        plane[0] = plane[1] = plane[2] = nullptr;
        width = height = 0;
    }
};

// A thread that runs one job at a time for the converting thread, which waits for it: the second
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

struct I420Converter::Impl {
    int width = 0;
    int height = 0;
    bool twoThreads = false;
    bool libswscaleOnly = false;

    SwsContext* sws = nullptr;  // the comparison path's scaling
    // Two threads: the lower half converts on a helper thread at the same time.
    std::unique_ptr<HelperThread> helper;
    // Changed parts only: bands of kBandRows rows across the picture, the last one maybe shorter.
    static constexpr int kBandRows = 16;
    std::vector<uint8_t> bandTouched;
    PlaneSet out;
    bool holds = false;  // the planes hold the last picture converted
    // Scaling's intermediate pictures, kept between conversions: the source converted at its own
    // size, or the source scaled as BGRA to the output size.
    PlaneSet sourcePlanes;
    std::vector<uint8_t> scaledBgra;

    Impl() {
        // libyuv finds the processor's features on first use; found here, once, the two threads
        // do not race for it.
        static const int cpuFlags = libyuv::InitCpuFlags();
        (void)cpuFlags;
    }
    ~Impl() { reset(); }

    void reset() {
        // A scaling context exists only once the library was opened.
        if (sws) swscaleLibrary()->sws_freeContext(sws);
        sws = nullptr;
        helper.reset();
        out.release();
        sourcePlanes.release();
        scaledBgra = {};
        holds = false;
        width = height = 0;
    }

    // Runs `lower` on the helper thread and `upper` on this one, and waits for both.
    bool inTwo(const std::function<bool()>& upper, const std::function<bool()>& lower) {
        if (!helper) helper = std::make_unique<HelperThread>();
        bool lowerDone = false;
        helper->start([&] { lowerDone = lower(); });
        const bool upperDone = upper();
        helper->wait();
        return upperDone && lowerDone;
    }

    // Rows [y0, y1) of `picture` into `planes`; y0 even. Row pairs convert independently, so any
    // split gives what a whole conversion gives.
    static bool convertRows(const BgraImage& picture, const PlaneSet& planes, int y0, int y1) {
        return convertBgra(picture.data + size_t(y0) * size_t(picture.stride), picture.stride,
                           picture.width, y1 - y0, planes.plane[0] + size_t(y0) * planes.stride[0],
                           planes.stride[0], planes.plane[1] + size_t(y0 / 2) * planes.stride[1],
                           planes.stride[1], planes.plane[2] + size_t(y0 / 2) * planes.stride[2],
                           planes.stride[2]);
    }

    // Converts the bands of rows that `parts` touch into the planes, which hold the picture
    // converted before; the rest of the picture is the same. Many parts: the whole picture.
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
        if (touched * 2 > bands) return convertWhole(picture, out);
        // With two threads, the helper takes the touched bands from the middle one on.
        int split = bands;
        if (twoThreads && touched >= 4)
            for (int b = 0, seen = 0; b < bands; ++b)
                if (bandTouched[size_t(b)] && ++seen > touched / 2) {
                    split = b;
                    break;
                }
        const auto convertBands = [&](int from, int to) {
            bool ok = true;
            for (int b = from; b < to; ++b)
                if (bandTouched[size_t(b)])
                    ok &= convertRows(picture, out, b * kBandRows,
                                      std::min(picture.height, (b + 1) * kBandRows));
            return ok;
        };
        if (split == bands) return convertBands(0, bands);
        return inTwo([&] { return convertBands(0, split); },
                     [&] { return convertBands(split, bands); });
    }

    // A whole picture into planes of its size: with two threads, the lower half on the helper
    // thread at the same time.
    bool convertWhole(const BgraImage& picture, const PlaneSet& planes) {
        const int half = picture.height / 2 / 2 * 2;
        if (!twoThreads || half == 0) return convertRows(picture, planes, 0, picture.height);
        return inTwo([&] { return convertRows(picture, planes, 0, half); },
                     [&] { return convertRows(picture, planes, half, picture.height); });
    }

    // A picture of another size. One exactly twice the output size each way is scaled as BGRA
    // first, each output pixel the mean of 2 x 2, leaving a quarter of the pixels to convert
    // (3840x2160: 3.0 ms against 3.8 ms the other way round, the same luma). Any other is
    // converted at its own size and its planes scaled: 2560x1440 in 2.0 ms against 3.1 ms, with
    // a sharper luma. 5120x2880 takes 10.5 ms this way against 6.9 ms with BGRA scaled first,
    // but libyuv's BGRA scaling by a step above two other than exactly two aliases: its luma
    // strays further from a Lanczos scale than libswscale's did (23.4 dB against 23.8 dB; this
    // way 31.8 dB).
    bool convertScaled(const BgraImage& picture) {
        if (picture.width == 2 * width && picture.height == 2 * height) {
            const size_t stride = size_t(width) * 4;
            scaledBgra.resize(stride * size_t(height));
            // Each thread scales and converts its own rows of the output.
            const auto rows = [&](int y0, int y1) {
                if (libyuv::ARGBScaleClip(picture.data, picture.stride, picture.width,
                                          picture.height, scaledBgra.data(), int(stride), width,
                                          height, 0, y0, width, y1 - y0, kScaleFilter) != 0)
                    return false;
                return convertRows({scaledBgra.data(), width, height, int(stride)}, out, y0, y1);
            };
            const int half = height / 2 / 2 * 2;
            if (!twoThreads || half == 0) return rows(0, height);
            return inTwo([&] { return rows(0, half); }, [&] { return rows(half, height); });
        }
        if (!sourcePlanes.allocate(picture.width, picture.height)) {
            KLOG_ERROR("out of memory for a {} x {} picture", picture.width, picture.height);
            return false;
        }
        if (!convertWhole(picture, sourcePlanes)) return false;
        // Luma on one thread, the chroma planes on the other.
        const auto scale = [&](int i) {
            const int shift = i == 0 ? 0 : 1;
            libyuv::ScalePlane(sourcePlanes.plane[i], sourcePlanes.stride[i],
                               (picture.width + shift) >> shift, (picture.height + shift) >> shift,
                               out.plane[i], out.stride[i], width >> shift, height >> shift,
                               kScaleFilter);
            return true;
        };
        if (!twoThreads) return scale(0) && scale(1) && scale(2);
        return inTwo([&] { return scale(1) && scale(2); }, [&] { return scale(0); });
    }

    // The comparison path: libswscale, whole, on one thread.
    bool convertWithLibswscale(const BgraImage& picture) {
        std::string why;
        const SwScaleLibrary* lib = swscaleLibrary(&why);
        if (!lib) {
            KLOG_ERROR("cannot convert through libswscale: {}", why);
            return false;
        }
        sws = lib->sws_getCachedContext(sws, picture.width, picture.height, AV_PIX_FMT_BGRA, width,
                                        height, AV_PIX_FMT_YUV420P, kSwsFlags, nullptr, nullptr,
                                        nullptr);
        if (!sws) {
            KLOG_ERROR("cannot convert a {} x {} picture", picture.width, picture.height);
            return false;
        }
        const uint8_t* src[1] = {picture.data};
        const int srcStride[1] = {picture.stride};
        return lib->sws_scale(sws, src, srcStride, 0, picture.height, out.plane, out.stride) ==
               height;
    }
};

I420Converter::I420Converter() : d(std::make_unique<Impl>()) {}
I420Converter::~I420Converter() = default;

bool I420Converter::configure(int width, int height, bool twoThreads) {
    d->twoThreads = twoThreads;
    if (d->out.block && width == d->width && height == d->height) return true;
    d->reset();
    if (width < 2 || height < 2 || width % 2 != 0 || height % 2 != 0) return false;
    if (!d->out.allocate(width, height)) {
        KLOG_ERROR("out of memory for a {} x {} picture", width, height);
        d->reset();
        return false;
    }
    d->width = width;
    d->height = height;
    return true;
}

void I420Converter::setLibswscaleOnly(bool on) { d->libswscaleOnly = on; }

void I420Converter::reset() { d->reset(); }



bool I420Converter::convert(const BgraImage& source, const std::vector<ScreenRect>* changedParts) {
    if (!d->out.block || !source.isValid()) {
        d->holds = false;
        return false;
    }
    if (d->libswscaleOnly)
        d->holds = d->convertWithLibswscale(source);
    else if (source.width != d->width || source.height != d->height)
        d->holds = d->convertScaled(source);
    else if (changedParts && d->holds)
        d->holds = d->convertParts(source, *changedParts);
    else
        d->holds = d->convertWhole(source, d->out);
    return d->holds;
}

bool I420Converter::hasPicture() const { return d->holds; }

I420Picture I420Converter::picture() const {
    I420Picture p;
    if (!d->holds) return p;
    for (int i = 0; i < 3; ++i) {
        p.plane[i] = d->out.plane[i];
        p.stride[i] = d->out.stride[i];
    }
    p.width = d->width;
    p.height = d->height;
    return p;
}

}  // namespace kelvra
