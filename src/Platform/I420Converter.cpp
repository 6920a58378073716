#include "Platform/I420Converter.h"

#include "Platform/Log.h"

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <thread>

extern "C" {
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

namespace kelvra {

namespace {

// Scaling: full-resolution chroma input halves the conversion time here (scaled from 2880x1800
// to 1728x1080 on one core: 5.4 ms against 9.8 ms).
constexpr int kSwsFlags = SWS_FAST_BILINEAR | SWS_FULL_CHR_H_INP;

// Two rows of BGRA to two rows of Y and one of U and V, BT.601 studio range (Y 16-235, U and V
// 16-240), as the encoder's stream says. U and V come from the mean of each 2 x 2 block. Written
// for the compiler to vectorise (the file is built with -O3), with a copy for AVX2 chosen at run
// time: 1920x1080 takes about 1.3 ms on one core here, against 2.6 ms through libswscale, whose
// unscaled path also blurs the luma sideways.
__attribute__((target_clones("avx2", "default"))) void convertRowPair(
    const uint8_t* __restrict top, const uint8_t* __restrict bottom, int width,
    uint8_t* __restrict yTop, uint8_t* __restrict yBottom, uint8_t* __restrict u,
    uint8_t* __restrict v) {
    for (int x = 0; x < width; ++x) {
        yTop[x] =
            uint8_t((66 * top[4 * x + 2] + 129 * top[4 * x + 1] + 25 * top[4 * x] + 4224) >> 8);
        yBottom[x] = uint8_t(
            (66 * bottom[4 * x + 2] + 129 * bottom[4 * x + 1] + 25 * bottom[4 * x] + 4224) >> 8);
    }
    for (int x = 0; x < width / 2; ++x) {
        const int b = top[8 * x] + top[8 * x + 4] + bottom[8 * x] + bottom[8 * x + 4];
        const int g = top[8 * x + 1] + top[8 * x + 5] + bottom[8 * x + 1] + bottom[8 * x + 5];
        const int r = top[8 * x + 2] + top[8 * x + 6] + bottom[8 * x + 2] + bottom[8 * x + 6];
        // The sums are of four pixels: the coefficients' scale grows from 2^8 to 2^10.
        u[x] = uint8_t((-38 * r - 74 * g + 112 * b + 131584) >> 10);
        v[x] = uint8_t((112 * r - 94 * g - 18 * b + 131584) >> 10);
    }
}

int alignUp(int v, int a) { return (v + a - 1) / a * a; }

struct AlignedFree {
    void operator()(uint8_t* p) const { std::free(p); }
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

    SwsContext* sws = nullptr;  // scaling
    // Two threads and no scaling: the lower half converts on a helper thread at the same time.
    std::unique_ptr<HelperThread> helper;
    // Changed parts only: bands of kBandRows rows across the picture, the last one maybe shorter.
    static constexpr int kBandRows = 16;
    std::vector<uint8_t> bandTouched;
    std::unique_ptr<uint8_t, AlignedFree> planes;
    int strides[3] = {0, 0, 0};
    uint8_t* plane[3] = {nullptr, nullptr, nullptr};
    bool holds = false;  // the planes hold the last picture converted

    ~Impl() { reset(); }

    void reset() {
        if (sws) sws_freeContext(sws);
        sws = nullptr;
        helper.reset();
        planes.reset();
        plane[0] = plane[1] = plane[2] = nullptr;
        holds = false;
        width = height = 0;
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

    // Rows [y0, y1) of a picture at the output size; y0 and y1 even (or y1 the height). Row pairs
    // convert independently, so any split gives what a whole conversion gives.
    void convertRows(const BgraImage& picture, int y0, int y1) {
        for (int y = y0; y < y1; y += 2) {
            const uint8_t* top = picture.data + size_t(y) * size_t(picture.stride);
            convertRowPair(top, top + picture.stride, width,
                           plane[0] + size_t(y) * size_t(strides[0]),
                           plane[0] + size_t(y + 1) * size_t(strides[0]),
                           plane[1] + size_t(y / 2) * size_t(strides[1]),
                           plane[2] + size_t(y / 2) * size_t(strides[2]));
        }
    }

    // Converts the bands of rows that `parts` touch into the planes, which hold the picture
    // converted before; the rest of the picture is the same. Many parts: the whole picture.
    void convertParts(const BgraImage& picture, const std::vector<ScreenRect>& parts) {
        const int bands = (picture.height + kBandRows - 1) / kBandRows;
        bandTouched.assign(size_t(bands), 0);
        int touched = 0;
        for (const ScreenRect& r : parts) {
            const int y0 = std::max(0, r.y), y1 = std::min(picture.height, r.y + r.height);
            if (r.width <= 0 || y1 <= y0) continue;
            for (int b = y0 / kBandRows; b <= (y1 - 1) / kBandRows; ++b)
                if (!bandTouched[size_t(b)]) bandTouched[size_t(b)] = 1, ++touched;
        }
        if (touched * 2 > bands) return convertUnscaled(picture);
        // With two threads, the helper takes the touched bands from the middle one on.
        int split = bands;
        if (twoThreads && touched >= 4)
            for (int b = 0, seen = 0; b < bands; ++b)
                if (bandTouched[size_t(b)] && ++seen > touched / 2) {
                    split = b;
                    break;
                }
        const auto convertBands = [&](int from, int to) {
            for (int b = from; b < to; ++b)
                if (bandTouched[size_t(b)])
                    convertRows(picture, b * kBandRows,
                                std::min(picture.height, (b + 1) * kBandRows));
        };
        if (split == bands) return convertBands(0, bands);
        if (!helper) helper = std::make_unique<HelperThread>();
        helper->start([&] { convertBands(split, bands); });
        convertBands(0, split);
        helper->wait();
    }

    // A picture at the output size: with two threads, the lower half on the helper thread at the
    // same time.
    void convertUnscaled(const BgraImage& picture) {
        const int half = picture.height / 2 / 2 * 2;
        if (!twoThreads || half == 0) return convertRows(picture, 0, picture.height);
        if (!helper) helper = std::make_unique<HelperThread>();
        helper->start([&] { convertRows(picture, half, picture.height); });
        convertRows(picture, 0, half);
        helper->wait();
    }

    bool convertScaled(const BgraImage& picture) {
        sws =
            sws_getCachedContext(sws, picture.width, picture.height, AV_PIX_FMT_BGRA, width, height,
                                 AV_PIX_FMT_YUV420P, kSwsFlags, nullptr, nullptr, nullptr);
        if (!sws) {
            KLOG_ERROR("cannot convert a {} x {} picture", picture.width, picture.height);
            return false;
        }
        const uint8_t* src[1] = {picture.data};
        const int srcStride[1] = {picture.stride};
        return sws_scale(sws, src, srcStride, 0, picture.height, plane, strides) == height;
    }
};

I420Converter::I420Converter() : d(std::make_unique<Impl>()) {}
I420Converter::~I420Converter() = default;

bool I420Converter::configure(int width, int height, bool twoThreads) {
    d->twoThreads = twoThreads;
    if (d->planes && width == d->width && height == d->height) return true;
    d->reset();
    if (width < 2 || height < 2 || width % 2 != 0 || height % 2 != 0) return false;
    if (!d->allocatePlanes(width, height)) {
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

int I420Converter::width() const { return d->width; }

int I420Converter::height() const { return d->height; }

bool I420Converter::convert(const BgraImage& source, const std::vector<ScreenRect>* changedParts) {
    if (!d->planes || !source.isValid()) {
        d->holds = false;
        return false;
    }
    if (source.width != d->width || source.height != d->height || d->libswscaleOnly) {
        d->holds = d->convertScaled(source);
        return d->holds;
    }
    if (changedParts && d->holds)
        d->convertParts(source, *changedParts);
    else
        d->convertUnscaled(source);
    d->holds = true;
    return true;
}

bool I420Converter::hasPicture() const { return d->holds; }

I420Picture I420Converter::picture() const {
    I420Picture p;
    if (!d->holds) return p;
    for (int i = 0; i < 3; ++i) {
        p.plane[i] = d->plane[i];
        p.stride[i] = d->strides[i];
    }
    p.width = d->width;
    p.height = d->height;
    return p;
}

}  // namespace kelvra
