// Grab, convert and encode cost per frame of a private 1920x1080 Xvfb showing a moving pattern,
// with the bench pinned to one processor (the X server runs on its own, as a display server does).
// Prints, per case: grab, convert, encode and total ms per frame (mean and p95), the encoder's
// preset, threads and profile, the mean frame size, and a decode check of the stream.
// Then the same pictures through the Wayland path, when PipeWire, WirePlumber and GStreamer's
// tools are installed: a PipeWire stream made in the bench (as a compositor makes its screen-cast
// stream, with damage metadata) on a private PipeWire, read by the senders' PipeWire capture; it
// prints the delivery (picture sent to picture seen by the capture) and the grab (the copy out of
// the capture) instead of the X grab. The stream's producer runs on the bench's processor too.
// Usage: bench_capture_encode [frames per case, default 300] [cpu to pin to, default the last allowed]
#include "Mirror/H264Packet.h"
#include "Mirror/VideoEncodeRules.h"
#include "Platform/H264Encoder.h"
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

#include <sched.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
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
    double p95() const {
        if (values.empty()) return 0;
        std::vector<double> v = values;
        std::sort(v.begin(), v.end());
        return v[std::min(v.size() - 1, size_t(double(v.size()) * 0.95))];
    }
};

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

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);  // the private PipeWire's processes
    const int frames = argc > 1 ? std::max(10, std::atoi(argv[1])) : 300;
    // A private PipeWire for the Wayland path, started before the bench is pinned (as the X
    // server is).
    std::unique_ptr<test::PrivatePipeWire> pipewire;
    if (test::PrivatePipeWire::available()) {
        pipewire = std::make_unique<test::PrivatePipeWire>();
        QString error;
        if (!pipewire->start(&error)) {
            std::fprintf(stderr, "bench_capture_encode: no PipeWire path: %s\n",
                         error.toLocal8Bit().constData());
            pipewire.reset();
        }
    }

    test::PrivateXvfb xvfb;
    if (!xvfb.start(kWidth, kHeight, 24)) {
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
        H264EncoderSettings s;
        s.width = size.width;
        s.height = size.height;
        s.fps = 20;
        s.averageBitRate = rate.averageBitRate;
        s.dataRateLimitBytes = rate.dataRateLimitBytes;
        s.dataRateLimitSeconds = rate.dataRateLimitSeconds;
        s.preset = run.preset;
        s.threads = run.threads;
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
    test::TestVideoProducer producer(pipewire->connectRemote(), kWidth, kHeight, true);
    QString error;
    if (!producer.start(&error)) {
        std::fprintf(stderr, "bench_capture_encode: %s\n", error.toLocal8Bit().constData());
        return 1;
    }
    PipeWireCapture pwCapture(std::make_shared<ScreenStream>(pipewire->connectRemote(),
                                                             producer.nodeId(), kWidth, kHeight));
    if (!pwCapture.open() || !test::pumpUntil([&] { return producer.streaming(); }, 15000)) {
        std::fprintf(stderr, "bench_capture_encode: the PipeWire stream does not run\n");
        return 1;
    }
    std::printf("\nPipeWire path: a %dx%d stream with damage metadata on a private PipeWire\n",
                kWidth, kHeight);
    for (Motion motion : {Motion::MovingWindow, Motion::FullScroll}) {
        H264Encoder encoder;
        H264EncoderSettings s;
        s.width = size.width;
        s.height = size.height;
        s.fps = 20;
        s.averageBitRate = rate.averageBitRate;
        s.dataRateLimitBytes = rate.dataRateLimitBytes;
        s.dataRateLimitSeconds = rate.dataRateLimitSeconds;
        s.preset = "ultrafast";
        s.threads = 1;
        if (!encoder.configure(s)) return 1;
        Series delivery;
        const CaseResult r = runPipeWireCase(producer, pwCapture, texture, windowTexture, encoder,
                                             motion, frames, delivery);
        printCase("PipeWire",
                  motion == Motion::MovingWindow ? "moving window" : "full-screen scroll",
                  encoder, s, r);
        std::printf("  delivery mean %6.2f ms  p95 %6.2f ms  (picture sent to picture seen)\n",
                    delivery.mean(), delivery.p95());
    }
    return 0;
}
