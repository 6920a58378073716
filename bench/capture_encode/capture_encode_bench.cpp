// Grab, convert and encode cost per frame of a private 1920x1080 Xvfb showing a moving pattern,
// with the bench pinned to one processor (the X server runs on its own, as a display server does).
// Prints, per case: grab, convert, encode and total ms per frame (mean and p95), the encoder's
// preset, threads and profile, the mean frame size, and a decode check of the stream.
// Then the same pictures through the Wayland path, when PipeWire, WirePlumber and GStreamer's
// tools are installed: a PipeWire stream made in the bench (as a compositor makes its screen-cast
// stream, with damage metadata) on a private PipeWire, read by the senders' PipeWire capture,
// once with buffers in memfds of the stream's own (as a desktop's stream) and once with PipeWire's
// one block for all buffers (both handed out uncopied); it prints the
// delivery (picture sent to picture seen by the capture), the grab instead of the X grab, and how
// many pictures were copied. The stream's producer runs on the bench's processor too.
// Before the cases, on the same processor: the conversion of a 1920x1080 picture in memory by
// the converter the senders use, by libyuv's ARGBToI420 alone and a plain copy of its bytes, side
// by side (the same picture each time, then pictures out of the processor's cache); then pictures above 1080p scaled to the encode size, through libswscale (the converter's
// path before) and through the converter, with libyuv's other ways beside them and each one's
// luma against a Lanczos scale of the same picture. The machine's load is printed first.
// Usage: bench_capture_encode [--convert-only] [frames per case, default 300]
//                             [cpu to pin to, default the last allowed]
#include "Mirror/H264Packet.h"
#include "Mirror/VideoEncodeRules.h"
#include "Platform/H264Encoder.h"
#include "Platform/I420Converter.h"
#include "Platform/PipeWireCapture.h"
#include "Platform/ScreenCapture.h"
#include "Platform/ScreenStream.h"
#include "support/H264TestDecoder.h"
#include "support/PrivatePipeWire.h"
#include "support/TestUtil.h"
#include "support/TestVideoProducer.h"
#include "support/PrivateXvfb.h"
#include "support/XcbPainter.h"

#include <QCoreApplication>

#include <libyuv/convert.h>
#include <libyuv/convert_from_argb.h>
#include <libyuv/scale.h>
#include <libyuv/scale_argb.h>
extern "C" {
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

#include <sched.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

using namespace kelvra;

namespace {

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;

struct Series {
    std::vector<double> values;
    double mean() const {
        return values.empty() ? 0
                              : std::accumulate(values.begin(), values.end(), 0.0) / values.size();
    }
    double percentile(double p) const {
        if (values.empty()) return 0;
        std::vector<double> v = values;
        std::sort(v.begin(), v.end());
        return v[std::min(v.size() - 1, size_t(double(v.size()) * p))];
    }
    double p95() const { return percentile(0.95); }
};

double msSince(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

std::string loadAverage() {
    std::ifstream in("/proc/loadavg");
    std::string one, five, fifteen;
    in >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

// Desktop-like content: a gradient, "windows" with lines of small glyph-like marks, coloured
// panels. Deterministic.
std::vector<uint8_t> makeTexture(int w, int h) {
    std::vector<uint8_t> px(size_t(w) * h * 4);
    uint32_t seed = 2024;
    auto rnd = [&seed] { return seed = seed * 1664525u + 1013904223u; };
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            uint8_t* p = &px[(size_t(y) * w + x) * 4];
            p[0] = uint8_t(120 + x * 100 / w), p[1] = uint8_t(60 + y * 120 / h),
            p[2] = uint8_t(40 + (x + y) % 64), p[3] = 255;
        }
    for (int win = 0; win < 14; ++win) {
        const int ww = 300 + int(rnd() % 500), wh = 200 + int(rnd() % 400);
        const int wx = int(rnd() % uint32_t(w - ww)), wy = int(rnd() % uint32_t(h - wh));
        const uint8_t shade = uint8_t(200 + rnd() % 55);
        for (int y = wy; y < wy + wh; ++y)
            for (int x = wx; x < wx + ww; ++x) {
                uint8_t* p = &px[(size_t(y) * w + x) * 4];
                const bool titleBar = y < wy + 24;
                p[0] = titleBar ? 90 : shade, p[1] = titleBar ? 60 : shade,
                p[2] = titleBar ? 40 : shade;
                // Text: 16-pixel lines of 7x10 cells, each cell a random mark.
                const int ly = (y - wy - 30) % 16, lx = (x - wx - 8) % 8;
                if (!titleBar && y > wy + 30 && x > wx + 8 && x < wx + ww - 8 && ly < 10 &&
                    lx < 7 && (rnd() % 3) == 0) {
                    p[0] = p[1] = p[2] = 30;
                }
            }
    }
    return px;
}

struct CaseResult {
    Series grab, convert, encode, total;
    size_t bytes = 0;
    int frames = 0;
    int missedDamage = 0;
    int decodeErrors = 0;
    int decodedWidth = 0, decodedHeight = 0;
};

enum class Motion { MovingWindow, FullScroll };

CaseResult runCase(test::XcbPainter& painter, uint32_t background, uint32_t window,
                   ScreenCapture& capture, H264Encoder& encoder, Motion motion, int frames) {
    CaseResult r;
    test::H264TestDecoder decoder;
    H264Sample sample;
    BgraImage image;
    bool firstFrame = true;
    painter.copyArea(background, painter.root(), 0, 0, 0, 0, kWidth, kHeight);
    painter.sync();
    capture.grab(image);
    for (int i = 0; i < frames; ++i) {
        if (motion == Motion::MovingWindow) {
            // An 800x600 window moving over a still desktop.
            const int x = (i * 12) % (kWidth - 800), y = (i * 7) % (kHeight - 600);
            const int px = ((i - 1) * 12) % (kWidth - 800), py = ((i - 1) * 7) % (kHeight - 600);
            if (i > 0) painter.copyArea(background, painter.root(), px, py, px, py, 800, 600);
            painter.copyArea(window, painter.root(), 0, 0, x, y, 800, 600);
        } else {
            // The whole screen scrolls by 8 lines a frame.
            const int offset = (i * 8) % kHeight;
            painter.copyArea(background, painter.root(), 0, offset, 0, 0, kWidth, kHeight);
        }
        painter.sync();
        bool changed = false;
        for (int k = 0; k < 200 && !(changed = capture.hasChanged()); ++k)
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        if (!changed) ++r.missedDamage;

        const auto t0 = std::chrono::steady_clock::now();
        if (!capture.grab(image)) continue;
        const double grabMs =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0)
                .count();
        if (!encoder.encode(image, firstFrame, sample)) continue;
        const auto t = encoder.lastTimings();
        r.grab.values.push_back(grabMs);
        r.convert.values.push_back(t.convertMs);
        r.encode.values.push_back(t.encodeMs);
        r.total.values.push_back(grabMs + t.convertMs + t.encodeMs);
        if (firstFrame) decoder.decode(H264Packet::packetizeSPS_PPS(sample).data);
        firstFrame = false;
        const H264Packet packet = H264Packet::initWithSample(sample);
        r.bytes += packet.data.size();
        decoder.decode(packet.data);
        ++r.frames;
    }
    r.decodeErrors = decoder.errors();
    r.decodedWidth = decoder.width();
    r.decodedHeight = decoder.height();
    return r;
}

// The same motions as pictures in memory, sent through a PipeWire stream with their damage.
CaseResult runPipeWireCase(test::TestVideoProducer& producer, PipeWireCapture& capture,
                           const std::vector<uint8_t>& texture,
                           const std::vector<uint8_t>& windowTexture, H264Encoder& encoder,
                           Motion motion, int frames, Series& delivery) {
    CaseResult r;
    test::H264TestDecoder decoder;
    H264Sample sample;
    BgraImage image;
    bool firstFrame = true;
    const int stride = kWidth * 4;
    std::vector<uint8_t> screen(texture.begin(), texture.begin() + size_t(stride) * kHeight);
    auto settle = [&] {
        for (int k = 0; k < 2000; ++k) {
            if (capture.hasChanged()) return true;
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
        return false;
    };
    producer.put(screen.data(), stride, {{0, 0, kWidth, kHeight}});
    if (settle()) capture.grab(image);
    for (int i = 0; i < frames; ++i) {
        std::vector<ScreenRect> parts;
        if (motion == Motion::MovingWindow) {
            const int x = (i * 12) % (kWidth - 800), y = (i * 7) % (kHeight - 600);
            const int px = ((i - 1) * 12) % (kWidth - 800), py = ((i - 1) * 7) % (kHeight - 600);
            if (i > 0) {
                for (int row = py; row < py + 600; ++row)
                    std::memcpy(&screen[size_t(row) * stride + size_t(px) * 4],
                                &texture[size_t(row) * stride + size_t(px) * 4], 800 * 4);
                parts.push_back({px, py, 800, 600});
            }
            for (int row = 0; row < 600; ++row)
                std::memcpy(&screen[size_t(y + row) * stride + size_t(x) * 4],
                            &windowTexture[size_t(row) * 800 * 4], 800 * 4);
            parts.push_back({x, y, 800, 600});
        } else {
            const int offset = (i * 8) % kHeight;
            std::memcpy(screen.data(), &texture[size_t(offset) * stride], screen.size());
            parts.push_back({0, 0, kWidth, kHeight});
        }
        const auto sent = std::chrono::steady_clock::now();
        producer.put(screen.data(), stride, parts);
        if (!settle()) {
            ++r.missedDamage;
            continue;
        }
        const auto t0 = std::chrono::steady_clock::now();
        delivery.values.push_back(std::chrono::duration<double, std::milli>(t0 - sent).count());
        if (!capture.grab(image)) continue;
        const double grabMs =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0)
                .count();
        if (!encoder.encode(image, firstFrame, sample)) continue;
        const auto t = encoder.lastTimings();
        r.grab.values.push_back(grabMs);
        r.convert.values.push_back(t.convertMs);
        r.encode.values.push_back(t.encodeMs);
        r.total.values.push_back(grabMs + t.convertMs + t.encodeMs);
        if (firstFrame) decoder.decode(H264Packet::packetizeSPS_PPS(sample).data);
        firstFrame = false;
        const H264Packet packet = H264Packet::initWithSample(sample);
        r.bytes += packet.data.size();
        decoder.decode(packet.data);
        ++r.frames;
    }
    r.decodeErrors = decoder.errors();
    r.decodedWidth = decoder.width();
    r.decodedHeight = decoder.height();
    return r;
}

void printCase(const char* path, const char* name, const H264Encoder& encoder,
               const H264EncoderSettings& s, const CaseResult& r) {
    std::printf("\n[%s, %s] preset %s, threads %d, profile %s level %d.%d, %d bit/s\n", path, name,
                s.preset.c_str(), encoder.activeThreads(), encoder.profileName().c_str(),
                encoder.level() / 10, encoder.level() % 10, int(s.averageBitRate));
    std::printf("  grab     mean %6.2f ms  p95 %6.2f ms\n", r.grab.mean(), r.grab.p95());
    std::printf("  convert  mean %6.2f ms  p95 %6.2f ms\n", r.convert.mean(), r.convert.p95());
    std::printf("  encode   mean %6.2f ms  p95 %6.2f ms\n", r.encode.mean(), r.encode.p95());
    std::printf("  total    mean %6.2f ms  p95 %6.2f ms  (%.0f frames/s on one core)\n",
                r.total.mean(), r.total.p95(), r.total.mean() > 0 ? 1000.0 / r.total.mean() : 0.0);
    std::printf("  frames %d, mean %.1f kB/frame, damage missed %d, decoded %dx%d with %d errors\n",
                r.frames, r.frames ? double(r.bytes) / r.frames / 1000.0 : 0.0, r.missedDamage,
                r.decodedWidth, r.decodedHeight, r.decodeErrors);
}

// I420 planes of a size, for the libraries' own calls.
struct Planes {
    int width, height;
    std::vector<uint8_t> y, u, v;
    Planes(int w, int h)
        : width(w),
          height(h),
          y(size_t(w) * h),
          u(size_t(w / 2) * (h / 2)),
          v(size_t(w / 2) * (h / 2)) {}
    I420Picture picture() const {
        I420Picture p;
        p.plane[0] = y.data(), p.plane[1] = u.data(), p.plane[2] = v.data();
        p.stride[0] = width, p.stride[1] = p.stride[2] = width / 2;
        p.width = width, p.height = height;
        return p;
    }
};

// Luma PSNR of `a` against `reference` (the same size).
double lumaPsnr(const I420Picture& a, const I420Picture& reference) {
    double sum = 0;
    for (int y = 0; y < a.height; ++y)
        for (int x = 0; x < a.width; ++x) {
            const int d = int(a.plane[0][size_t(y) * a.stride[0] + x]) -
                          int(reference.plane[0][size_t(y) * reference.stride[0] + x]);
            sum += d * d;
        }
    const double mse = sum / (double(a.width) * a.height);
    return mse == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 / mse);
}

struct Timed {
    const char* name;
    std::function<bool()> run;
    Series ms{};
};

// Runs the ways in turn, `rounds` times, so that the machine's load falls on each alike.
void timeInTurn(std::vector<Timed>& ways, int rounds) {
    for (Timed& w : ways) w.run();  // warm: buffers touched, contexts made
    for (int i = 0; i < rounds; ++i)
        for (Timed& w : ways) {
            const auto t0 = std::chrono::steady_clock::now();
            if (!w.run()) {
                std::fprintf(stderr, "bench_capture_encode: %s failed\n", w.name);
                std::exit(1);
            }
            w.ms.values.push_back(msSince(t0));
        }
}

void printTimed(const Timed& w, const Timed& base) {
    std::printf("  %-44s p50 %6.2f ms  p99 %6.2f ms  mean %6.2f ms  (%.2fx %s)\n", w.name,
                w.ms.percentile(0.5), w.ms.percentile(0.99), w.ms.mean(),
                w.ms.percentile(0.5) / base.ms.percentile(0.5), base.name);
}

// One 1920x1080 picture converted by the senders' converter, by libyuv alone, and copied: the
// same picture each time (in the processor's cache), then each time another of `copies` pictures
// (more than the cache holds: from memory, as a grabbed picture mostly comes).
void benchConversion(int rounds, int copies) {
    const std::vector<uint8_t> texture = makeTexture(kWidth, kHeight);
    std::vector<std::vector<uint8_t>> pictures(size_t(copies), texture);
    size_t next = 0;
    const auto picture = [&] {
        const std::vector<uint8_t>& p = pictures[next++ % pictures.size()];
        return BgraImage{p.data(), kWidth, kHeight, kWidth * 4};
    };
    I420Converter converter;
    if (!converter.configure(kWidth, kHeight, false)) std::exit(1);
    Planes planes(kWidth, kHeight);
    std::vector<uint8_t> copy(texture.size());
    std::vector<Timed> ways = {
        {"ours (the senders' converter, one thread)", [&] { return converter.convert(picture()); }},
        {"libyuv ARGBToI420",
         [&] {
             const BgraImage image = picture();
             return libyuv::ARGBToI420(image.data, image.stride, planes.y.data(), kWidth,
                                       planes.u.data(), kWidth / 2, planes.v.data(), kWidth / 2,
                                       kWidth, kHeight) == 0;
         }},
        {"memcpy of the picture's bytes",
         [&] {
             const BgraImage image = picture();
             std::memcpy(copy.data(), image.data, copy.size());
             return copy[12345] == image.data[12345];
         }},
    };
    timeInTurn(ways, rounds);
    std::printf(
        "\nconversion of a %dx%d BGRA picture to I420, %s, %d rounds in turn:\n", kWidth, kHeight,
        copies == 1 ? "the same picture (in cache)" : "another picture each time (from memory)",
        rounds);
    for (const Timed& w : ways) printTimed(w, ways[1]);
    // The same values: luma exactly, chroma within one step (libyuv rounds its 2x2 means).
    const BgraImage image{texture.data(), kWidth, kHeight, kWidth * 4};
    converter.convert(image);
    libyuv::ARGBToI420(image.data, image.stride, planes.y.data(), kWidth, planes.u.data(),
                       kWidth / 2, planes.v.data(), kWidth / 2, kWidth, kHeight);
    const I420Picture a = converter.picture(), b = planes.picture();
    int lumaDiffers = 0, chromaOff = 0;
    for (int y = 0; y < kHeight; ++y)
        for (int x = 0; x < kWidth; ++x)
            lumaDiffers +=
                a.plane[0][size_t(y) * a.stride[0] + x] != b.plane[0][size_t(y) * b.stride[0] + x];
    for (int i = 1; i < 3; ++i)
        for (int y = 0; y < kHeight / 2; ++y)
            for (int x = 0; x < kWidth / 2; ++x)
                chromaOff += std::abs(int(a.plane[i][size_t(y) * a.stride[i] + x]) -
                                      int(b.plane[i][size_t(y) * b.stride[i] + x])) > 1;
    std::printf("  ours against libyuv: %d luma samples differ, %d chroma samples by more than 1\n",
                lumaDiffers, chromaOff);
}

// Pictures above 1080p scaled to their encode size: libswscale (the converter's way before),
// the converter, and libyuv's ways, each one's luma against a Lanczos scale.
void benchScaling(int rounds) {
    const int sources[][2] = {{2560, 1440}, {3840, 2160}, {5120, 2880}};
    for (const auto& source : sources) {
        const int sw = source[0], sh = source[1];
        const video::EncodeSize size =
            video::encodeSizeForScreen(sw, sh, video::SizeRounding::Even);
        const int dw = size.width, dh = size.height;
        const std::vector<uint8_t> texture = makeTexture(sw, sh);
        const BgraImage image{texture.data(), sw, sh, sw * 4};
        I420Converter before, ours;
        before.setLibswscaleOnly(true);
        if (!before.configure(dw, dh, false) || !ours.configure(dw, dh, false)) std::exit(1);
        std::vector<uint8_t> argb(size_t(dw) * dh * 4);
        Planes full(sw, sh), yuvBilinear(dw, dh), yuvBox(dw, dh), argbBilinear(dw, dh),
            argbBox(dw, dh);
        const auto argbThenConvert = [&](Planes& out, libyuv::FilterMode filter) {
            return libyuv::ARGBScale(image.data, image.stride, sw, sh, argb.data(), dw * 4, dw, dh,
                                     filter) == 0 &&
                   libyuv::ARGBToI420(argb.data(), dw * 4, out.y.data(), dw, out.u.data(), dw / 2,
                                      out.v.data(), dw / 2, dw, dh) == 0;
        };
        const auto convertThenI420 = [&](Planes& out, libyuv::FilterMode filter) {
            return libyuv::ARGBToI420(image.data, image.stride, full.y.data(), sw, full.u.data(),
                                      sw / 2, full.v.data(), sw / 2, sw, sh) == 0 &&
                   libyuv::I420Scale(full.y.data(), sw, full.u.data(), sw / 2, full.v.data(),
                                     sw / 2, sw, sh, out.y.data(), dw, out.u.data(), dw / 2,
                                     out.v.data(), dw / 2, dw, dh, filter) == 0;
        };
        std::vector<Timed> ways = {
            {"libswscale (the converter before)", [&] { return before.convert(image); }},
            {"ours (the senders' converter, one thread)", [&] { return ours.convert(image); }},
            {"libyuv ARGBScale bilinear, ARGBToI420",
             [&] { return argbThenConvert(argbBilinear, libyuv::kFilterBilinear); }},
            {"libyuv ARGBScale box, ARGBToI420",
             [&] { return argbThenConvert(argbBox, libyuv::kFilterBox); }},
            {"libyuv ARGBToI420, I420Scale bilinear",
             [&] { return convertThenI420(yuvBilinear, libyuv::kFilterBilinear); }},
            {"libyuv ARGBToI420, I420Scale box",
             [&] { return convertThenI420(yuvBox, libyuv::kFilterBox); }},
        };
        timeInTurn(ways, rounds);

        Planes reference(dw, dh);
        SwsContext* lanczos =
            sws_getContext(sw, sh, AV_PIX_FMT_BGRA, dw, dh, AV_PIX_FMT_YUV420P,
                           SWS_LANCZOS | SWS_ACCURATE_RND | SWS_FULL_CHR_H_INP | SWS_FULL_CHR_H_INT,
                           nullptr, nullptr, nullptr);
        const uint8_t* src[1] = {image.data};
        const int srcStride[1] = {image.stride};
        uint8_t* dst[3] = {reference.y.data(), reference.u.data(), reference.v.data()};
        const int dstStride[3] = {dw, dw / 2, dw / 2};
        sws_scale(lanczos, src, srcStride, 0, sh, dst, dstStride);
        sws_freeContext(lanczos);
        const I420Picture pictures[] = {before.picture(),       ours.picture(),
                                        argbBilinear.picture(), argbBox.picture(),
                                        yuvBilinear.picture(),  yuvBox.picture()};

        std::printf("\n%dx%d BGRA scaled to %dx%d I420, %d rounds in turn:\n", sw, sh, dw, dh,
                    rounds);
        for (size_t i = 0; i < ways.size(); ++i) {
            printTimed(ways[i], ways[0]);
            std::printf("  %-44s luma PSNR %.2f dB against a Lanczos scale\n", "",
                        lumaPsnr(pictures[i], reference.picture()));
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);  // the private PipeWire's processes
    std::printf("capture_encode: load %s (/proc/loadavg)\n", loadAverage().c_str());
    const bool convertOnly = argc > 1 && std::strcmp(argv[1], "--convert-only") == 0;
    if (convertOnly) --argc, ++argv;
    const int frames = argc > 1 ? std::max(10, std::atoi(argv[1])) : 300;
    // A private PipeWire for the Wayland path, started before the bench is pinned (as the X
    // server is).
    std::unique_ptr<test::PrivatePipeWire> pipewire;
    if (!convertOnly && test::PrivatePipeWire::available()) {
        pipewire = std::make_unique<test::PrivatePipeWire>();
        QString error;
        if (!pipewire->start(&error)) {
            std::fprintf(stderr, "bench_capture_encode: no PipeWire path: %s\n",
                         error.toLocal8Bit().constData());
            pipewire.reset();
        }
    }

    test::PrivateXvfb xvfb;
    if (!convertOnly && !xvfb.start(kWidth, kHeight, 24)) {
        std::fprintf(stderr, "bench_capture_encode: %s\n", xvfb.errorString().c_str());
        return 1;
    }

    // One processor for the bench from here on (the X server was started before and is not bound).
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    sched_getaffinity(0, sizeof allowed, &allowed);
    int cpu = -1;
    for (int c = 0; c < CPU_SETSIZE; ++c)
        if (CPU_ISSET(c, &allowed)) cpu = c;
    if (argc > 2) cpu = std::atoi(argv[2]);
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    if (sched_setaffinity(0, sizeof one, &one) != 0) {
        std::fprintf(stderr, "bench_capture_encode: cannot pin to cpu %d\n", cpu);
        return 1;
    }

    std::printf("capture_encode: bench pinned to cpu %d\n", cpu);
    benchConversion(frames, 1);
    benchConversion(frames, 16);  // 133 MB
    benchScaling(frames);
    if (convertOnly) return 0;

    test::XcbPainter painter;
    if (!painter.open(xvfb.display())) return 1;
    const std::vector<uint8_t> texture = makeTexture(kWidth, kHeight * 2);
    // The background pixmap is twice as high, so a scroll can copy any window of it.
    const uint32_t background = painter.createPixmap(kWidth, kHeight * 2, texture.data());
    const std::vector<uint8_t> windowTexture = makeTexture(800, 600);
    const uint32_t window = painter.createPixmap(800, 600, windowTexture.data());
    painter.sync();

    ScreenCapture capture;
    if (!capture.open(xvfb.display())) {
        std::fprintf(stderr, "bench_capture_encode: %s\n", capture.errorString().c_str());
        return 1;
    }
    const ScreenRect region = capture.region();
    const video::EncodeSize size =
        video::encodeSizeForScreen(region.width, region.height, video::SizeRounding::Even);
    const video::EncoderRate rate = video::displayStreamRate(0, size.height);
    // The senders' settings at 20 fps, with `preset` and `threads`.
    const auto settings = [&](const char* preset, int threads) {
        H264EncoderSettings s;
        s.width = size.width;
        s.height = size.height;
        s.fps = 20;
        s.averageBitRate = rate.averageBitRate;
        s.dataRateLimitBytes = rate.dataRateLimitBytes;
        s.dataRateLimitSeconds = rate.dataRateLimitSeconds;
        s.preset = preset;
        s.threads = threads;
        return s;
    };

    std::printf(
        "capture_encode: %dx%d Xvfb %s, encode %dx%d, %d frames per case, bench pinned to cpu %d\n",
        region.width, region.height, xvfb.display().c_str(), size.width, size.height, frames, cpu);

    // The grab alone, with and without the cursor drawn in (the cursor costs two more round trips).
    for (bool cursor : {false, true}) {
        capture.setShowsCursor(cursor);
        Series grab;
        BgraImage image;
        for (int i = 0; i < 100; ++i) {
            const auto t0 = std::chrono::steady_clock::now();
            capture.grab(image);
            grab.values.push_back(
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0)
                    .count());
        }
        std::printf("grab only, cursor %s: mean %.2f ms  p95 %.2f ms  (shared memory %s)\n",
                    cursor ? "on " : "off", grab.mean(), grab.p95(),
                    capture.usesSharedMemory() ? "yes" : "no");
    }

    struct Run {
        const char* preset;
        Motion motion;
        const char* name;
        int threads = 1;  // 2: two slices, the conversion in halves, on two processors
    } runs[] = {
        {"ultrafast", Motion::MovingWindow, "moving window"},
        {"ultrafast", Motion::FullScroll, "full-screen scroll"},
        {"ultrafast", Motion::MovingWindow, "moving window, two cores", 2},
        {"ultrafast", Motion::FullScroll, "full-screen scroll, two cores", 2},
        {"superfast", Motion::MovingWindow, "moving window"},
        {"superfast", Motion::FullScroll, "full-screen scroll"},
        {"veryfast", Motion::FullScroll, "full-screen scroll"},
    };
    // The second processor of the two-core runs: the allowed one before `cpu`.
    cpu_set_t two = one;
    for (int c = 0; c < cpu; ++c)
        if (CPU_ISSET(c, &allowed)) {
            two = one;
            CPU_SET(c, &two);
        }
    for (const Run& run : runs) {
        // The encoder's threads take the affinity of the thread that opens the encoder.
        sched_setaffinity(0, sizeof one, run.threads > 1 ? &two : &one);
        H264Encoder encoder;
        const H264EncoderSettings s = settings(run.preset, run.threads);
        if (!encoder.configure(s)) return 1;
        const CaseResult r =
            runCase(painter, background, window, capture, encoder, run.motion, frames);
        std::printf("\n[%s] preset %s, threads %d, profile %s level %d.%d, %d bit/s, shm %s\n",
                    run.name, run.preset, encoder.activeThreads(), encoder.profileName().c_str(),
                    encoder.level() / 10, encoder.level() % 10, int(s.averageBitRate),
                    capture.usesSharedMemory() ? "yes" : "no");
        std::printf("  grab     mean %6.2f ms  p95 %6.2f ms\n", r.grab.mean(), r.grab.p95());
        std::printf("  convert  mean %6.2f ms  p95 %6.2f ms\n", r.convert.mean(), r.convert.p95());
        std::printf("  encode   mean %6.2f ms  p95 %6.2f ms\n", r.encode.mean(), r.encode.p95());
        std::printf("  total    mean %6.2f ms  p95 %6.2f ms  (%.0f frames/s on one core)\n",
                    r.total.mean(), r.total.p95(),
                    r.total.mean() > 0 ? 1000.0 / r.total.mean() : 0.0);
        std::printf(
            "  frames %d, mean %.1f kB/frame, damage missed %d, decoded %dx%d with %d errors\n",
            r.frames, r.frames ? double(r.bytes) / r.frames / 1000.0 : 0.0, r.missedDamage,
            r.decodedWidth, r.decodedHeight, r.decodeErrors);
    }

    // The Wayland path on the same pictures.
    if (!pipewire) {
        std::printf("\nPipeWire path: skipped (needs pipewire, wireplumber, pw-dump, gst-launch-1.0)\n");
        return 0;
    }
    sched_setaffinity(0, sizeof one, &one);
    // Twice: buffers in memfds of the stream's own, as a desktop's stream has them, then
    // PipeWire's one block for all buffers.
    for (const bool memfdBuffers : {true, false}) {
        test::TestVideoProducer producer(pipewire->connectRemote(), kWidth, kHeight, true, 8,
                                         memfdBuffers);
        QString error;
        if (!producer.start(&error)) {
            std::fprintf(stderr, "bench_capture_encode: %s\n", error.toLocal8Bit().constData());
            return 1;
        }
        PipeWireCapture pwCapture(std::make_shared<ScreenStream>(
            pipewire->connectRemote(), producer.nodeId(), kWidth, kHeight));
        if (!pwCapture.open() || !test::pumpUntil([&] { return producer.streaming(); }, 15000)) {
            std::fprintf(stderr, "bench_capture_encode: the PipeWire stream does not run\n");
            return 1;
        }
        std::printf("\nPipeWire path: a %dx%d stream with damage metadata on a private PipeWire, "
                    "%s\n",
                    kWidth, kHeight,
                    memfdBuffers ? "buffers in memfds of its own (as a desktop's stream)"
                                 : "PipeWire's one block for all buffers");
        for (Motion motion : {Motion::MovingWindow, Motion::FullScroll}) {
            H264Encoder encoder;
            const H264EncoderSettings s = settings("ultrafast", 1);
            if (!encoder.configure(s)) return 1;
            Series delivery;
            const uint64_t copied0 = pwCapture.picturesCopied();
            const uint64_t received0 = pwCapture.picturesReceived();
            const CaseResult r = runPipeWireCase(producer, pwCapture, texture, windowTexture,
                                                 encoder, motion, frames, delivery);
            printCase("PipeWire",
                      motion == Motion::MovingWindow ? "moving window" : "full-screen scroll",
                      encoder, s, r);
            std::printf("  delivery mean %6.2f ms  p95 %6.2f ms  (picture sent to picture seen); "
                        "pictures copied out of their buffer: %llu of %llu\n",
                        delivery.mean(), delivery.p95(),
                        (unsigned long long)(pwCapture.picturesCopied() - copied0),
                        (unsigned long long)(pwCapture.picturesReceived() - received0));
        }
    }
    return 0;
}
