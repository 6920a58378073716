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

// Full-resolution chroma input halves the conversion time here (1920x1080 on one core: 3.1 ms
// against 6.3 ms; scaled from 2880x1800 to 1728x1080: 5.4 ms against 9.8 ms).
constexpr int kSwsFlags = SWS_FAST_BILINEAR | SWS_FULL_CHR_H_INP;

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

    SwsContext* sws = nullptr;
    // Two threads and no scaling: the lower half converts on a helper thread at the same time,
    // with a context of its own.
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
    bool holds = false;  // the planes hold the last picture converted

    ~Impl() { reset(); }

    void reset() {
        for (SwsContext** c : {&sws, &swsLower, &swsBand, &swsLastBand}) {
            if (*c) sws_freeContext(*c);
            *c = nullptr;
        }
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
        for (int b = 0; b < bands; ++b) {
            if (!bandTouched[size_t(b)]) continue;
            const int y = b * kBandRows;
            const int rows = std::min(kBandRows, picture.height - y);
            SwsContext*& c = rows == kBandRows ? swsBand : swsLastBand;
            c = sws_getCachedContext(c, picture.width, rows, AV_PIX_FMT_BGRA, picture.width, rows,
                                     AV_PIX_FMT_YUV420P, kSwsFlags, nullptr, nullptr, nullptr);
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
        const bool halves =
            twoThreads && picture.width == width && picture.height == height && height % 4 == 0;
        return halves ? convertInHalves(picture) : convertWhole(picture);
    }

    // The upper and the lower half at the same time, each as a picture of its own (no scaling:
    // the halves are independent, and a height divisible by 4 keeps the chroma rows apart).
    bool convertInHalves(const BgraImage& picture) {
        const int half = picture.height / 2;
        sws = sws_getCachedContext(sws, picture.width, half, AV_PIX_FMT_BGRA, width, half,
                                   AV_PIX_FMT_YUV420P, kSwsFlags, nullptr, nullptr, nullptr);
        swsLower = sws_getCachedContext(swsLower, picture.width, half, AV_PIX_FMT_BGRA, width, half,
                                        AV_PIX_FMT_YUV420P, kSwsFlags, nullptr, nullptr, nullptr);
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

void I420Converter::reset() { d->reset(); }

int I420Converter::width() const { return d->width; }

int I420Converter::height() const { return d->height; }

bool I420Converter::convert(const BgraImage& source, const std::vector<ScreenRect>* changedParts) {
    if (!d->planes || !source.isValid()) {
        d->holds = false;
        return false;
    }
    const bool partly =
        changedParts && d->holds && source.width == d->width && source.height == d->height;
    d->holds = partly ? d->convertParts(source, *changedParts) : d->convert(source);
    return d->holds;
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
