// The host preview under load, as a user sees it: a 1920x1080 stream at 60 frames per second from
// a fake mirroring peer on loopback, through the mirror receiver library (TCP, deframer), the
// H.264 decoder and the preview window on a private Xvfb. Prints
//   - decode plus conversion to BGRA per 1080p frame on one core (the same stream decoded in a
//     thread pinned to one processor), mean, p50 and p99, and the frame rate that allows;
//   - frames shown per second (pictures painted by the window while the peer streamed);
//   - the time from the peer writing a frame to the window painting it, p50 and p99.
// Not a pass/fail test: it prints its figures.
//
//   bench_preview [seconds]   (default 10)
#include <QApplication>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>
#include <thread>
#include <vector>

#include "Global/KelvraGlobal.h"
#include "HostPreview/HostPreviewSession.h"
#include "HostPreview/HostPreviewWindowController.h"
#include "HostPreview/PreviewVersionTwo/DecodeH264/H264Decoder.h"
#include "HostPreview/PreviewVersionTwo/LibAirPlay/airtune.h"
#include "HostPreview/PreviewVersionTwo/MirrorFrameSink.h"
#include "HostPreview/PreviewVersionTwo/MirrorReceiverHost.h"
#include "HostPreview/PreviewVideoView.h"
#include "Platform/H264Decompressor.h"
#include "Platform/H264Encoder.h"
#include "Platform/Settings.h"
#include "support/ColourBars.h"
#include "support/FakeMirrorPeer.h"
#include "support/PrivateXvfb.h"
#include "support/TestRsaKey.h"
#include "support/TestUtil.h"

using namespace kelvra;
using Clock = std::chrono::steady_clock;

namespace {

// The rate is used twice: the encoder is configured with it, and the peer thread in main paces its
// sends by it. It also turns the seconds asked for into a number of frames, 10 s being 600.
constexpr int kWidth = 1920, kHeight = 1080, kFps = 60;

// A desktop-like 1080p picture sequence: a fixed textured background and a 640x400 window with
// moving content that slides across it.
std::vector<std::string> encodeStream(int frames, std::string& codecData) {
    std::vector<uint8_t> background(size_t(kWidth) * kHeight * 4);
    for (int y = 0; y < kHeight; ++y)
        for (int x = 0; x < kWidth; ++x) {
            uint8_t* p = &background[(size_t(y) * kWidth + x) * 4];
            p[0] = uint8_t(x * 255 / kWidth);
            p[1] = uint8_t(y * 255 / kHeight);
            // Blocks of 24x16 pixels in seven levels from 0 to 180. At x = 48, y = 32 the sum is 2
            // + 2 = 4, so the value is 120.
            p[2] = uint8_t(((x / 24 + y / 16) % 7) * 30);
            p[3] = 255;
        }
    H264Encoder encoder;
    H264EncoderSettings settings;
    settings.width = kWidth;
    settings.height = kHeight;
    settings.fps = kFps;
    settings.averageBitRate = 12'000'000;
    encoder.configure(settings);
    std::vector<uint8_t> picture(background.size());
    std::vector<std::string> out;
    H264Sample sample;
    for (int i = 0; i < frames; ++i) {
        // Starting from the clean background wipes the window drawn at the previous position.
        picture = background;
        // The window must stay inside the picture, since the loops below do not clip. bx runs from
        // 0 to 1279, so the right edge is at most 1919; by runs from 50 to 350, so the bottom edge
        // is at most 750.
        const int bx = (i * 7) % (kWidth - 640), by = 200 + int(150 * std::sin(i / 20.0));
        for (int y = 0; y < 400; ++y)
            for (int x = 0; x < 640; ++x) {
                uint8_t* p = &picture[(size_t(by + y) * kWidth + bx + x) * 4];
                p[0] = uint8_t((x + i * 3) ^ y);
                p[1] = uint8_t((y + i * 5) & 0xff);
                p[2] = uint8_t((x * y + i) >> 4);
            }
        // A picture that gives no sample is left out, so the result may hold fewer entries than
        // `frames`. For that reason main counts by the size of the returned vector.
        if (!encoder.encode({picture.data(), kWidth, kHeight, kWidth * 4}, i == 0, sample))
            continue;
        // Taken once, from the first sample that comes out, as start code, SPS, start code, PPS.
        // main splits it again at the second start code, so this layout must stay as it is.
        if (codecData.empty()) {
            const auto& ps = *sample.parameterSets;
            codecData = std::string("\0\0\0\1", 4) + std::string(ps.sps.begin(), ps.sps.end()) +
                        std::string("\0\0\0\1", 4) + std::string(ps.pps.begin(), ps.pps.end());
        }
        out.push_back(test::annexBFromLengthPrefixed(sample.data.data(), sample.data.size()));
    }
    return out;
}

// A port nobody listens on now (the receiver's port check wants real ones).
uint16_t freePort() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    // sin_port stays 0, which makes the kernel choose an unused port; getsockname then tells which
    // one. Closing the socket frees the port for the receiver to bind.
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t n = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
    close(fd);
    return ntohs(a.sin_port);
}

// Takes a copy, so that sorting leaves the caller's samples in their order. The index is p times
// the size, cut to the last element: of 600 values p99 is v[594], of 100 values it is v[99], the
// largest.
double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, size_t(p * double(v.size())))];
}

}  // namespace

// Encodes the whole stream first, so that the encoder's load falls into neither measurement. It
// then decodes the stream alone on one processor, and afterwards sends the same frames through
// receiver, sink, decoder and window while this thread runs the event loop.
int main(int argc, char** argv) {
    // Text that is not a number gives 0 from atoi and so ends up as the minimum of 2 seconds.
    const int seconds = argc > 1 ? std::max(2, std::atoi(argv[1])) : 10;
    test::PrivateXvfb xvfb;
    if (!xvfb.start(1920, 1080)) {
        std::fprintf(stderr, "no Xvfb: %s\n", xvfb.errorString().c_str());
        return 1;
    }
    // Both variables must be set before the QApplication is made, because Qt picks its platform
    // and display while constructing it.
    setenv("DISPLAY", xvfb.display().c_str(), 1);
    setenv("QT_QPA_PLATFORM", "xcb", 1);
    test::ScopedHome home;
    QApplication app(argc, argv);

    std::printf("encoding %d frames of %dx%d ...\n", seconds * kFps, kWidth, kHeight);
    std::string codecData;
    const std::vector<std::string> frames = encodeStream(seconds * kFps, codecData);
    size_t bytes = 0;
    for (const std::string& f : frames) bytes += f.size();
    std::printf("stream: %zu frames, %.1f KB a frame on average\n", frames.size(),
                double(bytes) / double(frames.size()) / 1024);

    // ---- Decode plus conversion on one core -------------------------------------------------------
    std::vector<double> perFrame, decodeMs, convertMs;
    // A thread of its own, because the pinning holds for the calling thread only and ends with it;
    // the main thread and the pipeline below keep all their processors.
    std::thread([&] {
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(sched_getcpu(), &one);
        // Pinned before the decompressor exists: threads inherit the mask of the thread that
        // creates them, so helpers started from here would share the one core too.
        sched_setaffinity(0, sizeof one, &one);
        // The search begins at 4 to pass over the first start code. With an SPS of 20 bytes the
        // second code is found at 24, the SPS is the 20 bytes from 4, and the PPS starts at 28.
        const size_t second = codecData.find(std::string("\0\0\0\1", 4), 4);
        H264Decompressor d;
        d.open(QByteArray::fromStdString(codecData.substr(4, second - 4)),
               QByteArray::fromStdString(codecData.substr(second + 4)));
        for (const std::string& f : frames) {
            // Done before the clock is read, so the change of format is not part of the decode
            // time.
            const std::string unit = test::lengthPrefixedFromAnnexB(f);
            const auto t0 = Clock::now();
            auto picture = d.decode(reinterpret_cast<const uint8_t*>(unit.data()), unit.size());
            const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
            if (!picture) continue;
            perFrame.push_back(ms);
            decodeMs.push_back(d.lastTimings().decodeMs);
            convertMs.push_back(d.lastTimings().convertMs);
        }
    }).join();
    double mean = 0;
    for (double v : perFrame) mean += v;
    // The lower bound of 1 avoids 0 / 0 when no picture was decoded.
    mean /= double(std::max<size_t>(1, perFrame.size()));
    std::printf(
        "decode+convert 1080p on one core: mean %.2f ms, p50 %.2f ms, p99 %.2f ms "
        "(%.0f frames/s) over %zu frames\n",
        mean, percentile(perFrame, 0.5), percentile(perFrame, 0.99), 1000.0 / mean,
        perFrame.size());

    // These percentiles are taken from each part separately, so they need not add up to those of
    // the whole frame above.
    std::printf("  of which decode p50 %.2f ms p90 %.2f ms, conversion p50 %.2f ms p90 %.2f ms\n",
                percentile(decodeMs, 0.5), percentile(decodeMs, 0.9), percentile(convertMs, 0.5),
                percentile(convertMs, 0.9));

    // ---- The whole pipeline --------------------------------------------------------------------
    Device device;
    device.setMHostIp(QStringLiteral("127.0.0.1"));
    device.setMDevicename(QStringLiteral("Bench"));
    KelvraGlobal::setChoseDevice(makeDevice(device));
    KelvraGlobal::setIsSupportHostPreviewV2(0x200000);
    Settings::standard().setString(QString::fromStdString(test::TestRsaKey::shared().privatePem),
                                   QString::fromLatin1(MirrorReceiverHost::kPrivateKeySetting));
    // The sink and the window share this one decoder: frames go in through the sink and the window
    // shows what comes out. The sink is declared before the receiver that is given its address, so
    // it is destroyed after it.
    const std::shared_ptr<H264Decoder> decoder = H264Decoder::create();
    MirrorFrameSink sink(decoder);
    MirrorReceiverHost receiver({freePort(), freePort()});
    // Set before start, so the sink is in place when the first packet arrives.
    receiver.setSink(&sink);
    receiver.start();
    const uint16_t rtspPort = airtune_rtsp_port(receiver.context());

    HostPreviewWindowController window(decoder);
    window.show();
    std::mutex mutex;
    std::map<uint64_t, Clock::time_point> painted;
    QObject::connect(window.videoView(), &PreviewVideoView::picturePainted, &window,
                     [&](quint64 sequence) {
                         std::lock_guard lock(mutex);
                         // emplace keeps the first time of a sequence, so painting the same
                         // picture again neither counts twice nor lengthens its latency.
                         painted.emplace(sequence, Clock::now());
                     });
    test::pumpFor(300);

    // Sized before the thread starts and never resized. The peer thread fills it, and this thread
    // reads it only after the join.
    std::vector<Clock::time_point> written(frames.size());
    std::atomic<bool> done{false};
    Clock::time_point streamStart, streamEnd;
    // The peer needs its own thread because the main one has to keep handling events for the
    // window to paint.
    std::thread peerThread([&] {
        test::FakeMirrorPeer peer("127.0.0.1", rtspPort, 0);
        std::string why;
        std::optional<uint64_t> port;
        if (peer.connectRtsp(&why)) port = peer.setupVideo(&why);
        if (!port) {
            std::fprintf(stderr, "mirror set-up failed: %s\n", why.c_str());
            // Every way out of this thread has to set done, or the event loop below would not end.
            done = true;
            return;
        }
        test::FakeMirrorPeer stream("127.0.0.1", rtspPort, uint16_t(*port));
        // The codec data goes out ahead of the first frame, since the decoder needs the parameter
        // sets before it can decode.
        if (!stream.connectStream(&why) || !stream.sendPacket(256, codecData)) {
            std::fprintf(stderr, "stream failed: %s\n", why.c_str());
            done = true;
            return;
        }
        streamStart = Clock::now();
        auto next = streamStart;
        for (size_t i = 0; i < frames.size(); ++i) {
            // Taken before the send, so the latency includes the time the send itself takes.
            written[i] = Clock::now();
            if (!stream.sendPacket(257, frames[i])) break;
            // The due time advances by 16666 us from the previous due time and not from now, so
            // one late send does not shift the rest; sleep_until returns at once until the peer
            // has caught up.
            next += std::chrono::microseconds(1'000'000 / kFps);
            std::this_thread::sleep_until(next);
        }
        streamEnd = Clock::now();
        test::pumpFor(0);
        done = true;
    });
    while (!done) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    peerThread.join();
    // Gives the last frames time to be painted. Those painted after streamEnd count in the latency
    // but not in the rate shown.
    test::pumpFor(300);

    // Picture n of the stream carries the sequence n + 1; the first 5 are dropped by design.
    std::vector<double> latency;
    size_t shownWhileStreaming = 0;
    {
        std::lock_guard lock(mutex);
        for (const auto& [sequence, at] : painted) {
            // Keeps the index below in range: sequence 1 belongs to written[0], and with 600
            // frames sequence 600 belongs to written[599].
            if (sequence == 0 || sequence > frames.size()) continue;
            latency.push_back(
                std::chrono::duration<double, std::milli>(at - written[sequence - 1]).count());
            if (at <= streamEnd) ++shownWhileStreaming;
        }
    }
    const double streamSeconds = std::chrono::duration<double>(streamEnd - streamStart).count();
    std::printf("peer sent %zu frames in %.2f s (%.1f frames/s)\n", frames.size(), streamSeconds,
                double(frames.size()) / streamSeconds);
    std::printf(
        "frames shown: %zu distinct pictures, %.1f per second while streaming "
        "(the first 5 after codec data are dropped by design)\n",
        latency.size(), double(shownWhileStreaming) / streamSeconds);
    std::printf("peer write to paint: p50 %.2f ms, p99 %.2f ms\n", percentile(latency, 0.5),
                percentile(latency, 0.99));
    window.closeWindow();
    return 0;
}
