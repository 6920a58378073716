// Casts a still slide (support/StillSlide: 11-14 px text, a table with 1 px rules, a thin-line
// chart) on a private 1920x1080 Xvfb to a loopback receiver, with each sender and a few of the
// receiver's settings, and decodes what the receiver got. Prints per case: the luma PSNR of the
// text and the chart in the first and the last picture against the slide (as the encoder gets it:
// BT.601 studio range), the time from the first picture until the text reached libx264's figure
// at quantiser 20 (and when the still refresh was encoded), the payload bytes a second over the
// last seconds of the run (the still slide once sharp; each packet also has its 128-byte header),
// and the bytes of the refresh; beside it, the
// same picture coded by libx264 in the same run as `x264 -qp 20 -x264-params ipratio=1` would
// (preset medium, and ultrafast as the senders use).
// Usage: bench_still_slide [seconds per case, default 8] [sender: display|capture|both]
#include "Global/RuntimeConfig.h"
#include "Mirror/VideoDisplaySession.h"
#include "Mirror/VideoSession.h"
#include "Platform/I420Converter.h"
#include "Platform/NotificationCenter.h"
#include "support/CastTarget.h"
#include "support/H264TestDecoder.h"
#include "support/MirrorVideoSink.h"
#include "support/PrivateXvfb.h"
#include "support/StillSlide.h"
#include "support/TestUtil.h"
#include "support/XcbPainter.h"

#include <QEventLoop>
#include <QGuiApplication>
#include <QTimer>
#include <QVariantMap>

extern "C" {
#include <x264.h>
}

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

using namespace kelvra;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;

void runFor(double seconds) {
    QEventLoop loop;
    QTimer::singleShot(int(seconds * 1000), &loop, &QEventLoop::quit);
    loop.exec();
}

struct Reference {
    double text = 0, chart = 0;
    size_t bytes = 0;
};

// The picture coded once by libx264 at quantiser 20 with key frames at the same quantiser, as
// `-qp 20 -x264-params ipratio=1` does, decoded and compared.
Reference x264AtQuantiser20(const I420Picture& picture, const char* preset,
                            const std::vector<uint8_t>& sourceLuma, const test::StillSlide& slide) {
    Reference r;
    x264_param_t p;
    if (x264_param_default_preset(&p, preset, nullptr) < 0) return r;
    p.i_csp = X264_CSP_I420;
    p.i_width = picture.width;
    p.i_height = picture.height;
    p.rc.i_rc_method = X264_RC_CQP;
    p.rc.i_qp_constant = 20;
    p.rc.f_ip_factor = 1.0f;
    p.b_repeat_headers = 1;
    p.b_annexb = 1;
    p.i_log_level = X264_LOG_ERROR;
    // One picture: no B-frames to wait for (a decoder would hold the picture back for them), one
    // thread; the picture's coding is the preset's.
    p.i_bframe = 0;
    p.i_threads = 1;
    x264_t* encoder = x264_encoder_open(&p);
    if (!encoder) return r;
    x264_picture_t in, out;
    x264_picture_init(&in);
    in.img.i_csp = X264_CSP_I420;
    in.img.i_plane = 3;
    for (int i = 0; i < 3; ++i) {
        in.img.plane[i] = const_cast<uint8_t*>(picture.plane[i]);
        in.img.i_stride[i] = picture.stride[i];
    }
    x264_nal_t* nals = nullptr;
    int count = 0;
    std::vector<uint8_t> stream;
    int size = x264_encoder_encode(encoder, &nals, &count, &in, &out);
    if (size > 0) stream.assign(nals[0].p_payload, nals[0].p_payload + size);
    while (stream.empty() && x264_encoder_delayed_frames(encoder) > 0) {
        size = x264_encoder_encode(encoder, &nals, &count, nullptr, &out);
        if (size > 0) stream.assign(nals[0].p_payload, nals[0].p_payload + size);
    }
    x264_encoder_close(encoder);
    test::H264TestDecoder decoder;
    if (decoder.decode(stream) != 1) return r;
    const std::vector<uint8_t> luma = decoder.lastPictureLuma();
    r.text = test::lumaPsnr(sourceLuma, luma, picture.width, slide.textArea);
    r.chart = test::lumaPsnr(sourceLuma, luma, picture.width, slide.chartArea);
    r.bytes = stream.size();
    return r;
}

struct Case {
    const char* name;
    int64_t bitrate = 0;  // the receiver's "encoder_bitrate" (0: none sent)
    int fps = 20;
};

void runCase(const std::string& display, bool captureSession, const Case& c, double seconds,
             const std::vector<uint8_t>& sourceLuma, const test::StillSlide& slide,
             double target) {
    test::MirrorVideoSink sink;
    const DeviceRef receiver = test::castVideoTarget(sink.port());
    std::shared_ptr<VideoStreamSender> sender;
    if (captureSession)
        sender = VideoSession::create(receiver);
    else
        sender = VideoDisplaySession::create(receiver);
    std::mutex mutex;
    std::vector<VideoStreamSender::SentFrame> frames;
    sender->setFrameObserver([&](const VideoStreamSender::SentFrame& f) {
        std::lock_guard<std::mutex> lock(mutex);
        frames.push_back(f);
    });
    if (c.bitrate > 0 || c.fps != 20) {
        QVariantMap settings;
        settings.insert("encoder_width", QString::number(kWidth));
        settings.insert("encoder_height", QString::number(kHeight));
        settings.insert("encoder_fps", QString::number(c.fps));
        if (c.bitrate > 0) settings.insert("encoder_bitrate", QString::number(c.bitrate));
        NotificationCenter::defaultCenter().post(captureSession
                                                     ? "changeEncoderAttributeRelatedForM1"
                                                     : "changeEncoderAttributeRelated",
                                                 settings);
    }
    sender->startMrror();
    runFor(seconds);
    sender->stopMirror();
    runFor(0.2);
    const auto stats = sender->statistics();

    std::vector<test::MirrorVideoSink::Packet> packets = sink.packets();
    test::H264TestDecoder decoder;
    double firstText = 0, firstChart = 0, lastText = 0, lastChart = 0;
    Clock::time_point first{}, reached{}, end{};
    for (const auto& p : packets) {
        if (p.connection != packets.front().connection) continue;
        if (decoder.decode(p.payload) != 1) continue;
        if (first == Clock::time_point{}) first = p.received;
        end = p.received;
        // The measure only where the picture can have changed: key frames and larger frames.
        if (decoder.pictures() > 1 && p.payload.size() < 64) continue;
        const std::vector<uint8_t> luma = decoder.lastPictureLuma();
        if (int(luma.size()) != kWidth * kHeight) continue;
        lastText = test::lumaPsnr(sourceLuma, luma, kWidth, slide.textArea);
        lastChart = test::lumaPsnr(sourceLuma, luma, kWidth, slide.chartArea);
        if (decoder.pictures() == 1) {
            firstText = lastText;
            firstChart = lastChart;
        }
        if (reached == Clock::time_point{} && lastText >= target) reached = p.received;
    }
    // The still slide's cost once sharp: the last 40 % of the run (at least 2 s after the first
    // picture).
    const auto windowStart = std::max(first + std::chrono::seconds(2),
                                      end - std::chrono::milliseconds(int(seconds * 400)));
    uint64_t windowBytes = 0;
    for (const auto& p : packets)
        if (p.received >= windowStart) windowBytes += p.payload.size();
    const double windowSeconds = std::chrono::duration<double>(end - windowStart).count();
    size_t refreshBytes = 0;
    double refreshAt = -1;
    {
        std::lock_guard<std::mutex> lock(mutex);
        for (const auto& f : frames)
            if (f.stillRefresh) {
                refreshBytes = f.payloadBytes;
                refreshAt = std::chrono::duration<double>(f.encoded - frames.front().encoded).count();
            }
    }
    const auto since = [&](Clock::time_point t) {
        return t == Clock::time_point{} ? -1.0 : std::chrono::duration<double>(t - first).count();
    };
    std::printf("  %-36s %8.2f %8.2f %8.2f %8.2f %9.2f %9.2f %9.1f %9.1f %8llu\n", c.name,
                firstText, lastText, firstChart, lastChart, since(reached), refreshAt,
                windowSeconds > 0 ? double(windowBytes) / windowSeconds : 0.0,
                double(refreshBytes) / 1000.0, (unsigned long long)stats.sent);
}

}  // namespace

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    const double seconds = argc > 1 ? std::max(3.0, std::atof(argv[1])) : 8.0;
    const std::string which = argc > 2 ? argv[2] : "both";

    test::PrivateXvfb xvfb;
    if (!xvfb.start(kWidth, kHeight, 24)) {
        std::fprintf(stderr, "bench_still_slide: %s\n", xvfb.errorString().c_str());
        return 1;
    }
    test::changeConfig([&](RuntimeConfig& c) { c.captureDisplay = xvfb.display(); });
    const test::StillSlide slide = test::makeStillSlide(kWidth, kHeight);
    test::showStillSlide(xvfb.display(), slide);
    {
        test::XcbPainter painter;  // the pointer (drawn into the pictures) out of the way
        if (painter.open(xvfb.display())) {
            painter.warpPointer(kWidth - 1, kHeight - 1);
            painter.sync();
        }
    }
    // The slide as the encoders get it.
    I420Converter converter;
    const BgraImage source{slide.picture.constBits(), kWidth, kHeight,
                           int(slide.picture.bytesPerLine())};
    if (!converter.configure(kWidth, kHeight, false) || !converter.convert(source)) return 1;
    const I420Picture picture = converter.picture();
    std::vector<uint8_t> sourceLuma(size_t(kWidth) * kHeight);
    for (int y = 0; y < kHeight; ++y)
        std::copy_n(picture.plane[0] + ptrdiff_t(y) * picture.stride[0], kWidth,
                    sourceLuma.begin() + ptrdiff_t(y) * kWidth);
    const Reference medium = x264AtQuantiser20(picture, "medium", sourceLuma, slide);
    const Reference ultrafast = x264AtQuantiser20(picture, "ultrafast", sourceLuma, slide);
    std::printf("x264 -qp 20 -x264-params ipratio=1 on the same picture: text %.2f dB, chart %.2f "
                "dB, %.1f kB (preset medium); text %.2f dB, chart %.2f dB, %.1f kB (ultrafast)\n",
                medium.text, medium.chart, double(medium.bytes) / 1000.0, ultrafast.text,
                ultrafast.chart, double(ultrafast.bytes) / 1000.0);
    std::printf("reached: seconds from the first picture until the text reached %.2f dB (x264 "
                "medium at 20); refresh: when the still refresh was encoded\n",
                medium.text);

    const Case cases[] = {
        {"receiver's defaults"},
        {"receiver asks 2 Mbit/s", 2000000},
        {"receiver asks 60 fps", 0, 60},
        {"receiver asks 1 Mbit/s at 30 fps", 1000000, 30},
    };
    for (bool captureSession : {false, true}) {
        if (captureSession && which == "display") continue;
        if (!captureSession && which == "capture") continue;
        std::printf("\n%s:\n", captureSession ? "VideoSession (capture-session sender)"
                                              : "VideoDisplaySession (display-stream sender)");
        std::printf("  %-36s %8s %8s %8s %8s %9s %9s %9s %9s %8s\n", "case", "text 1st",
                    "text end", "chart 1st", "chart end", "reached s", "refresh s", "B/s still",
                    "refresh kB", "frames");
        std::fflush(stdout);
        for (const Case& c : cases) {
            runCase(xvfb.display(), captureSession, c, seconds, sourceLuma, slide, medium.text);
            std::fflush(stdout);
        }
    }
    return 0;
}
