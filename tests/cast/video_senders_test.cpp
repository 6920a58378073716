// Both video senders against a private 1440 x 900 Xvfb and a loopback receiver: the packets on
// the wire, the encode size, the receiver's encoder settings, key frames, restarts and the end
// while frames are in flight, pause, a still screen, the end of the connection, and a receiver
// that reads slowly (frames dropped at the source, the encoder's rate following it).
//
// Each case runs for both senders; the processor brand picks the sender ("Apple" the capture-
// session sender, anything else the display-stream sender).
#include "Global/RuntimeConfig.h"
#include "Mirror/VideoDisplaySession.h"
#include "Mirror/EncoderRateRule.h"
#include "Mirror/H264Packet.h"
#include "Mirror/MirrorPacketHeader.h"
#include "Mirror/StillPictureRule.h"
#include "Mirror/VideoSession.h"
#include "Platform/MainQueue.h"
#include "Platform/NotificationCenter.h"
#include "Platform/ScreenSource.h"
#include "Rtsp/CastPorts.h"
#include "support/H264TestDecoder.h"
#include "support/MirrorVideoSink.h"
#include "support/MovingPattern.h"
#include "support/PrivateXvfb.h"
#include "support/StillSlide.h"
#include "support/XcbPainter.h"
#include "support/TestUtil.h"
#include "Platform/H264Encoder.h"
#include "Platform/I420Converter.h"

#include <gtest/gtest.h>

#include <sched.h>
#include <xcb/xcb.h>

#include <QVariantMap>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

using namespace kelvra;
using kelvra::test::H264TestDecoder;
using kelvra::test::MirrorVideoSink;
using kelvra::test::MovingPattern;
using kelvra::test::PrivateXvfb;
using kelvra::test::pumpFor;
using kelvra::test::pumpUntil;
using Packet = MirrorVideoSink::Packet;

namespace {

constexpr int kScreenWidth = 1440;
constexpr int kScreenHeight = 900;
// How long a test waits for what it expects: a busy machine may take many times as long as an idle
// one to deliver a few frames.
constexpr int kEventLimitMs = 30000;

struct Kind {
    const char* brand;
    int encodeWidth;  // for the 1440 x 900 screen
    int encodeHeight;
    const char* notification;       // the encoder-settings notification it observes
    const char* otherNotification;  // the one it ignores
    bool resendsStillScreen;
    bool tagsEachPacket;
};

const Kind kKinds[] = {
    {"Apple", 1440, 904, "changeEncoderAttributeRelatedForM1", "changeEncoderAttributeRelated",
     false, false},
    {"unknow", 1440, 900, "changeEncoderAttributeRelated", "changeEncoderAttributeRelatedForM1",
     true, true},
};

void PrintTo(const Kind& kind, std::ostream* os) { *os << "brand " << kind.brand; }

std::string kindName(const testing::TestParamInfo<Kind>& info) {
    return std::string(info.param.brand) == "Apple" ? "VideoSession" : "VideoDisplaySession";
}

QVariantMap settingsMap(std::initializer_list<std::pair<const char*, long>> values) {
    QVariantMap map;
    for (const auto& [key, value] : values)
        map.insert(QString::fromLatin1(key), QString::number(value));
    return map;
}

// The millisecond within the second that a header's fraction stands for (the fraction is truncated,
// so rounding up recovers it).
uint64_t millisecondOf(const Packet& p) {
    return (uint64_t(p.fraction) * 1000 + 0xffffffffull) >> 32;
}

bool isIdr(const Packet& p) {
    for (int t : test::nalUnitTypes(p.payload))
        if (t == 5) return true;
    return false;
}

size_t countOfType(const std::vector<Packet>& packets, uint16_t type, size_t from = 0) {
    size_t n = 0;
    for (size_t i = from; i < packets.size(); ++i) n += packets[i].type == type;
    return n;
}

class VideoSendersTest : public testing::TestWithParam<Kind> {
protected:
    static void SetUpTestSuite() {
        xvfb_ = new PrivateXvfb;
        ASSERT_TRUE(xvfb_->start(kScreenWidth, kScreenHeight, 24)) << xvfb_->errorString();
    }
    static void TearDownTestSuite() {
        delete xvfb_;
        xvfb_ = nullptr;
    }

    void SetUp() override {
        ASSERT_TRUE(xvfb_ && xvfb_->isRunning());
        test::changeConfig([&](RuntimeConfig& c) { c.captureDisplay = xvfb_->display(); });
    }
    void TearDown() override {
        pattern_.stop();
        if (sender_) sender_->stopMirror();
        sender_.reset();
        pumpFor(50);
        setRuntimeConfig({});
        setRuntimeConfig({});
    }

    // A sender of the parameter's kind, connecting to `sink`.
    void makeSender(MirrorVideoSink& sink) { makeSender(sink.port()); }
    void makeSender(quint16 port) {
        CastPorts ports;
        ports.video = port;
        test::changeConfig([&](RuntimeConfig& c) { c.cast = ports; });
        Device d;
        d.setMHostIp(QStringLiteral("127.0.0.1"));
        const DeviceRef device = makeDevice(d);
        if (std::string(GetParam().brand) == "Apple")
            sender_ = VideoSession::create(device);
        else
            sender_ = VideoDisplaySession::create(device);
        sender_->setMonitorCallback([this](int32_t status) { statuses_.push_back(status); });
        sender_->setFrameObserver([this](const VideoStreamSender::SentFrame& f) {
            std::lock_guard<std::mutex> lock(framesMutex_);
            frames_.push_back(f);
        });
    }

    // The encoder keeps one thread however slowly it encodes (else, on a busy machine, it may be
    // opened again with a second one: codec data and a key frame nobody asked for).
    void pinEncoderThreads() {
        VideoStreamSender::PipelineOptions options;
        options.threads = 1;
        sender_->setPipelineOptionsForBenchmarks(options);
    }

    bool movePattern(double rate = 30) {
        return pattern_.start(xvfb_->display(), kScreenWidth, kScreenHeight, rate);
    }

    static bool waitForFrames(MirrorVideoSink& sink, size_t frames, size_t from = 0,
                              int timeoutMs = kEventLimitMs) {
        return pumpUntil([&] { return countOfType(sink.packets(), 257, from) >= frames; },
                         timeoutMs);
    }

    // Waits until codec data at or after packet `from` is followed by `frames` frames; `*at` gets
    // the index of that codec data.
    static bool waitForCodecDataThenFrames(MirrorVideoSink& sink, size_t from, size_t frames,
                                           size_t* at, int timeoutMs = kEventLimitMs) {
        return pumpUntil(
            [&] {
                const auto p = sink.packets();
                for (size_t i = from; i < p.size(); ++i)
                    if (p[i].type == 256) {
                        *at = i;
                        return countOfType(p, 257, i) >= frames;
                    }
                return false;
            },
            timeoutMs);
    }

    std::vector<VideoStreamSender::SentFrame> sentFrames() {
        std::lock_guard<std::mutex> lock(framesMutex_);
        return frames_;
    }

    static PrivateXvfb* xvfb_;
    MovingPattern pattern_;
    std::shared_ptr<VideoStreamSender> sender_;
    std::vector<int32_t> statuses_;
    std::mutex framesMutex_;
    std::vector<VideoStreamSender::SentFrame> frames_;
};

PrivateXvfb* VideoSendersTest::xvfb_ = nullptr;

}  // namespace

TEST_P(VideoSendersTest, SendsCodecDataFirstThenFramesThatDecodeAtTheEncodeSize) {
    const Kind& kind = GetParam();
    MirrorVideoSink sink;
    ASSERT_TRUE(movePattern());
    makeSender(sink);
    EXPECT_EQ(sender_->screenWidth(), kind.encodeWidth);
    EXPECT_EQ(sender_->screenHeight(), kind.encodeHeight);
    EXPECT_EQ(sender_->fps(), 20);
    pinEncoderThreads();
    const uint64_t startMs = uptimeMilliseconds();
    sender_->startMrror();
    ASSERT_TRUE(waitForFrames(sink, 12));
    pattern_.stop();

    const auto packets = sink.packets();
    ASSERT_EQ(packets.front().type, 256);
    EXPECT_EQ(test::nalUnitTypes(packets.front().payload), (std::vector<int>{7, 8}));  // SPS, PPS
    ASSERT_EQ(packets[1].type, 257);
    EXPECT_TRUE(isIdr(packets[1]));

    H264TestDecoder decoder;
    const uint64_t nowMs = uptimeMilliseconds();
    for (const Packet& p : packets) {
        SCOPED_TRACE(testing::Message() << "packet type " << p.type << " length " << p.length);
        EXPECT_TRUE(p.reservedZero);
        EXPECT_EQ(p.length, p.payload.size());
        EXPECT_TRUE(p.type == 256 || p.type == 257);
        // The send time: this host's uptime, in the header's fixed-point form.
        EXPECT_LE(p.seconds, nowMs / 1000);
        EXPECT_GE(p.seconds, startMs / 1000);
        EXPECT_EQ(MirrorPacketHeader::fractionOf(millisecondOf(p)), p.fraction);
        decoder.decode(p.payload);
    }
    EXPECT_EQ(decoder.errors(), 0);
    EXPECT_EQ(decoder.pictures(), int(countOfType(packets, 257)));
    EXPECT_EQ(decoder.width(), kind.encodeWidth);
    EXPECT_EQ(decoder.height(), kind.encodeHeight);
    // Only the first frame is a key frame while nothing asks for one.
    EXPECT_EQ(countOfType(packets, 256), 1u);

    const auto stats = sender_->statistics();
    EXPECT_EQ(stats.codecData, 1u);
    EXPECT_GE(stats.sent, 12u);
    if (kind.tagsEachPacket) {
        // Each packet is one write with the next tag: the first after connecting has tag 1. (The
        // still screen is sent again on every tick: compared between two of them, once all that
        // was handed over has arrived.)
        EXPECT_TRUE(pumpUntil(
            [&] {
                const auto now = sender_->statistics();
                const long tag = sender_->currentSockTag();
                return sink.packetCount() == now.sent + now.codecData &&
                       tag == long(now.sent + now.codecData);
            },
            kEventLimitMs))
            << "tag " << sender_->currentSockTag() << ", packets " << sink.packetCount();
    } else {
        EXPECT_EQ(sender_->currentSockTag(), 0);
    }
    EXPECT_TRUE(statuses_.empty());
}

TEST_P(VideoSendersTest, ReceiverSettingsRestartCaptureAtTheFittedSize) {
    const Kind& kind = GetParam();
    MirrorVideoSink sink;
    ASSERT_TRUE(movePattern());
    makeSender(sink);
    pinEncoderThreads();
    sender_->startMrror();
    ASSERT_TRUE(waitForFrames(sink, 4));

    // The other sender's notification changes nothing.
    auto& center = NotificationCenter::defaultCenter();
    const QVariantMap box = settingsMap({{"encoder_width", 1280},
                                         {"encoder_height", 720},
                                         {"encoder_fps", 20},
                                         {"encoder_req_idr", 0},
                                         {"encoder_bitrate", 0},
                                         {"encoder_i_interval", 0}});
    center.post(QString::fromLatin1(kind.otherNotification), box);
    EXPECT_EQ(sender_->screenWidth(), kind.encodeWidth);
    const size_t before = sink.packetCount();
    ASSERT_TRUE(waitForFrames(sink, 4, before));
    EXPECT_EQ(countOfType(sink.packets(), 256, before), 0u);

    // A 1280 x 720 box: 1440 x 900 is scaled by the larger ratio (900 / 720) to 1152 x 720.
    center.post(QString::fromLatin1(kind.notification), box);
    EXPECT_EQ(sender_->screenWidth(), 1152);
    EXPECT_EQ(sender_->screenHeight(), 720);
    size_t first256 = 0;
    ASSERT_TRUE(waitForCodecDataThenFrames(sink, sink.packetCount(), 4, &first256));

    const auto packets = sink.packets();
    H264TestDecoder decoder;
    for (size_t i = first256; i < packets.size(); ++i) {
        decoder.decode(packets[i].payload);
        if (packets[i].type != 257) continue;
        EXPECT_EQ(decoder.width(), 1152) << "packet " << i;
        EXPECT_EQ(decoder.height(), 720) << "packet " << i;
    }
    EXPECT_EQ(decoder.errors(), 0);
    EXPECT_GE(decoder.pictures(), 4);

    // The same settings again change nothing.
    const size_t again = sink.packetCount();
    center.post(QString::fromLatin1(kind.notification), box);
    ASSERT_TRUE(waitForFrames(sink, 4, again));
    EXPECT_EQ(countOfType(sink.packets(), 256, again), 0u);

    // Settings far outside what an encoder takes are clamped (a box of 16 x 16 at 60 fps, into
    // which 1440 x 900 fits as 16 x 10).
    const size_t huge = sink.packetCount();
    center.post(
        QString::fromLatin1(kind.notification),
        settingsMap({{"encoder_width", -5}, {"encoder_height", 0}, {"encoder_fps", 100000}}));
    EXPECT_EQ(sender_->screenWidth(), 16);
    EXPECT_EQ(sender_->screenHeight(), 10);
    EXPECT_EQ(sender_->fps(), 60);
    size_t restartedAt = 0;
    ASSERT_TRUE(waitForCodecDataThenFrames(sink, huge, 2, &restartedAt));
    EXPECT_TRUE(statuses_.empty());
}

TEST_P(VideoSendersTest, KeyFramesOnRequestAndByInterval) {
    const Kind& kind = GetParam();
    MirrorVideoSink sink;
    ASSERT_TRUE(movePattern());
    makeSender(sink);
    pinEncoderThreads();  // every codec data below is one the receiver asked for
    sender_->startMrror();
    ASSERT_TRUE(waitForFrames(sink, 3));
    auto& center = NotificationCenter::defaultCenter();
    const QString name = QString::fromLatin1(kind.notification);

    // "encoder_req_idr" 1: every frame a key frame behind codec data, until it is 0 again.
    center.post(name, settingsMap({{"encoder_req_idr", 1}}));
    // Frames encoded before the request may still arrive: from the first codec data on.
    size_t i = 0;
    ASSERT_TRUE(waitForCodecDataThenFrames(sink, sink.packetCount(), 6, &i));
    {
        const auto p = sink.packets();
        for (; i + 1 < p.size(); i += 2) {
            ASSERT_EQ(p[i].type, 256) << i;
            ASSERT_EQ(p[i + 1].type, 257) << i;
            EXPECT_TRUE(isIdr(p[i + 1])) << i;
        }
    }
    size_t from = sink.packetCount();
    center.post(name, settingsMap({{"encoder_req_idr", 0}}));
    // Frames encoded before the change may still arrive: from the first frame that is no key frame
    // on, none is.
    size_t firstPlain = 0;
    ASSERT_TRUE(pumpUntil(
        [&] {
            const auto p = sink.packets();
            for (size_t i = from; i < p.size(); ++i)
                if (p[i].type == 257 && !isIdr(p[i])) {
                    firstPlain = i;
                    return true;
                }
            return false;
        },
        kEventLimitMs));
    ASSERT_TRUE(waitForFrames(sink, 6, firstPlain));
    EXPECT_EQ(countOfType(sink.packets(), 256, firstPlain), 0u);

    // "encoder_i_interval" 400 ms: a key frame at the first frame 400 ms or more after the last,
    // plain frames between. Judged from the frames the sender reports: the decision falls between
    // the start and the end of a frame's encode, so a key frame ended 400 ms or more after the
    // last key frame started, and a plain frame started less than 400 ms after it ended (the
    // decision counts whole milliseconds). However slowly frames come, that holds.
    const size_t reportedBefore = sentFrames().size();
    center.post(name, settingsMap({{"encoder_i_interval", 400}, {"encoder_req_idr", 0}}));
    // Frames that were being encoded at the change are plain ones from before it: from the first
    // key frame after it on.
    auto firstKeyAfterChange = [&](const std::vector<VideoStreamSender::SentFrame>& frames) {
        for (size_t i = reportedBefore; i < frames.size(); ++i)
            if (frames[i].withCodecData) return i;
        return frames.size();
    };
    auto keysFrom = [](const std::vector<VideoStreamSender::SentFrame>& frames, size_t from) {
        size_t n = 0;
        for (size_t i = from; i < frames.size(); ++i) n += frames[i].withCodecData;
        return n;
    };
    ASSERT_TRUE(pumpUntil(
        [&] {
            const auto frames = sentFrames();
            return keysFrom(frames, firstKeyAfterChange(frames)) >= 4;
        },
        kEventLimitMs));
    const auto frames = sentFrames();
    using std::chrono::milliseconds;
    const VideoStreamSender::SentFrame* lastKey = nullptr;
    for (size_t i = firstKeyAfterChange(frames); i < frames.size(); ++i) {
        const auto& f = frames[i];
        if (lastKey && f.withCodecData) {
            EXPECT_GE(f.encoded - lastKey->encodeStarted, milliseconds(399)) << "frame " << i;
        }
        if (lastKey && !f.withCodecData) {
            EXPECT_LT(f.encodeStarted - lastKey->encoded, milliseconds(400)) << "frame " << i;
        }
        if (f.withCodecData) {
            EXPECT_TRUE(f.keyFrame) << "frame " << i;
            lastKey = &f;
        }
    }
}

// Encoder settings take the screen size the sender already knows: a display whose client table
// is full when the settings come (no new X connection can be made) still gives the right size.
TEST_P(VideoSendersTest, EncoderSettingsUseTheKnownScreenSize) {
    const Kind& kind = GetParam();
    PrivateXvfb full;
    ASSERT_TRUE(full.start(kScreenWidth, kScreenHeight, 24, {"-maxclients", "64"}))
        << full.errorString();
    test::changeConfig([&](RuntimeConfig& c) { c.captureDisplay = full.display(); });
    makeSender(9);  // never started: settings are kept for the start
    ASSERT_EQ(sender_->screenWidth(), kind.encodeWidth);

    std::vector<xcb_connection_t*> others;
    for (int i = 0; i < 80; ++i) {
        xcb_connection_t* c = xcb_connect(full.display().c_str(), nullptr);
        others.push_back(c);
        if (xcb_connection_has_error(c)) break;
    }
    ASSERT_TRUE(xcb_connection_has_error(others.back())) << "the client table did not fill";
    NotificationCenter::defaultCenter().post(
        QString::fromLatin1(kind.notification),
        settingsMap({{"encoder_width", 1280}, {"encoder_height", 720}, {"encoder_fps", 20}}));
    EXPECT_EQ(sender_->screenWidth(), 1152);
    EXPECT_EQ(sender_->screenHeight(), 720);
    for (xcb_connection_t* c : others) xcb_disconnect(c);
}

// Capture restarts (new encoder settings) and the end of the sender while the whole screen moves at
// 60 frames a second, so pictures are being converted and encoded at each stop: every restart's
// frames follow its codec data and decode, and the end leaves nothing running.
TEST_P(VideoSendersTest, RestartsAndTheEndWhileFramesAreInFlight) {
    const Kind& kind = GetParam();
    MirrorVideoSink sink;
    ASSERT_TRUE(pattern_.start(xvfb_->display(), kScreenWidth, kScreenHeight, 60,
                               MovingPattern::Motion::FullScreen));
    makeSender(sink);
    sender_->startMrror();
    ASSERT_TRUE(waitForFrames(sink, 2));
    auto& center = NotificationCenter::defaultCenter();
    for (int restart = 0; restart < 6; ++restart) {
        SCOPED_TRACE(restart);
        const size_t before = sink.packetCount();
        // 1440 x 900 at 60 and 59 fps in turn: a new encoder each time.
        center.post(QString::fromLatin1(kind.notification),
                    settingsMap({{"encoder_width", kScreenWidth},
                                 {"encoder_height", kScreenHeight},
                                 {"encoder_fps", 60 - restart % 2}}));
        ASSERT_TRUE(pumpUntil(
            [&] {
                const auto p = sink.packets();
                for (size_t i = before; i < p.size(); ++i)
                    if (p[i].type == 256) return countOfType(p, 257, i) >= 3;
                return false;
            },
            kEventLimitMs));
    }
    // The end while frames flow: the sender goes without being stopped first.
    const auto packets = sink.packets();
    // Codec data also starts an encoder opened again with another thread count (one that cannot
    // keep up, as on a busy machine); counted after the packets were taken, so none is missed.
    const uint64_t threadChanges = sender_->statistics().encoderThreadChanges;
    sender_.reset();
    ASSERT_TRUE(pumpUntil([&] { return sink.connectionsEnded() == 1; }, kEventLimitMs));

    H264TestDecoder decoder;
    for (const Packet& p : packets) decoder.decode(p.payload);
    EXPECT_EQ(decoder.errors(), 0);
    EXPECT_EQ(size_t(decoder.pictures()), countOfType(packets, 257));
    EXPECT_GE(countOfType(packets, 256), 7u);
    EXPECT_LE(countOfType(packets, 256), 7u + threadChanges);
}

TEST_P(VideoSendersTest, PauseDropsFramesAtTheSourceAndKeepsTheConnection) {
    MirrorVideoSink sink;
    ASSERT_TRUE(movePattern());
    makeSender(sink);
    sender_->startMrror();
    ASSERT_TRUE(waitForFrames(sink, 3));

    sender_->setPauseResumeMark(true);
    EXPECT_TRUE(sender_->pauseCast());
    // Once a picture was dropped for the pause and the encoder has finished the one it may have
    // been encoding then (a picture that waits for it is dropped too), what was sent before has
    // all been handed over: wait until it arrived.
    ASSERT_TRUE(pumpUntil(
        [&] {
            const auto stats = sender_->statistics();
            return stats.droppedPaused > 0 && stats.inEncodeStage == 0;
        },
        kEventLimitMs));
    const auto before = sender_->statistics();
    ASSERT_TRUE(pumpUntil([&] { return sink.packetCount() == before.sent + before.codecData; },
                          kEventLimitMs));
    const size_t paused = sink.packetCount();
    // Pictures keep coming and are dropped; none is sent.
    EXPECT_TRUE(
        pumpUntil([&] { return sender_->statistics().droppedPaused > before.droppedPaused + 5; },
                  kEventLimitMs));
    EXPECT_EQ(sink.packetCount(), paused);
    EXPECT_EQ(sender_->statistics().sent, before.sent);
    EXPECT_TRUE(sink.connected());
    EXPECT_TRUE(sender_->isBusy());

    // The screen stops moving while paused: after the resume, the picture it shows now still
    // reaches the receiver.
    pattern_.stop();
    pumpFor(100);
    sender_->setPauseCast(false);
    EXPECT_FALSE(sender_->pauseCast());
    ASSERT_TRUE(waitForFrames(sink, 1, paused));
    H264TestDecoder decoder;
    for (const Packet& p : sink.packets()) decoder.decode(p.payload);
    EXPECT_EQ(decoder.errors(), 0);
    EXPECT_TRUE(statuses_.empty());
}

// A screen whose every look finds a new picture, and whose grab can be held up on demand: the
// capture is busy in a grab while the receiver asks for a new size.
struct HeldGrab {
    std::atomic<bool> holdNext{false};  // the next grab waits until `release`
    std::atomic<bool> holding{false};
    std::atomic<bool> release{false};
};

class HeldGrabScreen final : public ScreenSource {
public:
    explicit HeldGrabScreen(std::shared_ptr<HeldGrab> hold) : hold_(std::move(hold)) {}
    bool open() override { return true; }
    const std::string& errorString() const override { return error_; }
    void setRegion(const ScreenRect&) override {}
    ScreenRect region() const override { return {}; }
    bool hasChanged() override { return true; }
    bool grab(BgraImage& out) override {
        if (hold_->holdNext.exchange(false)) {
            hold_->holding = true;
            waitForRelease();
            hold_->holding = false;
        }
        ++grabs_;
        for (size_t i = 0; i < pixels_.size(); ++i) pixels_[i] = uint8_t(i / 4096 + grabs_ * 5);
        out = {pixels_.data(), kScreenWidth, kScreenHeight, kScreenWidth * 4};
        return true;
    }
    const std::vector<ScreenRect>& changedParts() const override { return whole_; }
    bool unreadable() override { return false; }

private:
    void waitForRelease() {
        const auto limit =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(kEventLimitMs);
        while (!hold_->release && std::chrono::steady_clock::now() < limit)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }

    std::shared_ptr<HeldGrab> hold_;  // shared: a capture may outlive the test a moment
    std::string error_;
    int grabs_ = 0;
    std::vector<uint8_t> pixels_ = std::vector<uint8_t>(size_t(kScreenWidth) * kScreenHeight * 4);
    std::vector<ScreenRect> whole_{{0, 0, kScreenWidth, kScreenHeight}};
};

// A new size from the receiver while the capture is busy grabbing: the old capture's last frame,
// encoded after the new capture was asked for, goes out alone at the old size, and the first
// payload of the new size is codec data of the new size; every frame decodes.
TEST_P(VideoSendersTest, ANewSizeWhileAGrabIsSlowStartsWithItsOwnCodecData) {
    const Kind& kind = GetParam();
    MirrorVideoSink sink;
    makeSender(sink);
    const auto hold = std::make_shared<HeldGrab>();
    VideoStreamSender::PipelineOptions options;
    options.threads = 1;
    options.screenSourceForTests = [hold] { return std::make_unique<HeldGrabScreen>(hold); };
    sender_->setPipelineOptionsForBenchmarks(options);
    sender_->startMrror();
    ASSERT_TRUE(waitForFrames(sink, 3));

    hold->holdNext = true;
    ASSERT_TRUE(pumpUntil([&] { return hold->holding.load(); }, kEventLimitMs));
    const size_t before = sink.packetCount();
    NotificationCenter::defaultCenter().post(
        QString::fromLatin1(kind.notification),
        settingsMap({{"encoder_width", 1280}, {"encoder_height", 720}, {"encoder_fps", 20}}));
    ASSERT_EQ(sender_->screenWidth(), 1152);
    // The new capture is asked for while the old one still grabs.
    ASSERT_TRUE(pumpUntil([&] { return sender_->isCapturing(); }, kEventLimitMs));
    hold->release = true;
    ASSERT_TRUE(
        pumpUntil([&] { return countOfType(sink.packets(), 257, before) >= 6; }, kEventLimitMs));

    const auto packets = sink.packets();
    H264TestDecoder decoder;
    size_t firstNew = 0;
    for (size_t i = 0; i < packets.size(); ++i) {
        decoder.decode(packets[i].payload);
        if (packets[i].type == 257 && !firstNew && decoder.width() == 1152) firstNew = i;
    }
    EXPECT_EQ(decoder.errors(), 0);
    EXPECT_EQ(size_t(decoder.pictures()), countOfType(packets, 257));
    ASSERT_GT(firstNew, before) << "no picture of the new size";
    EXPECT_EQ(packets[firstNew - 1].type, 256);
    EXPECT_EQ(decoder.width(), 1152);
    EXPECT_EQ(decoder.height(), 720);
    EXPECT_TRUE(statuses_.empty());
}

// A stream (a source that hands out pictures at its own pace) whose every picture comes just after
// a tick's look: the tick found nothing new, so a second look half a period later takes it, and
// the picture does not wait for the next tick (in a real stream it would then be replaced unseen
// by the next one, or shown a whole period late).
//
// Every look, grab and tick is recorded in order, so the test judges the order of events, not
// their times: a picture is taken by the look between two ticks, or (when that look was due after
// the next tick, as after a tick that ran late on a busy machine) by the next tick; never later.
class LateStream final : public ScreenSource {
public:
    enum class Event { Look, Grab, Tick };

    bool open() override { return true; }
    const std::string& errorString() const override { return error_; }
    void setRegion(const ScreenRect&) override {}
    ScreenRect region() const override { return {}; }
    bool paced() const override { return true; }
    bool hasChanged() override {
        record(Event::Look);
        return pending_;
    }
    bool grab(BgraImage& out) override {
        pending_ = false;
        record(Event::Grab);
        std::fill(pixels_.begin(), pixels_.end(), uint8_t(++grabs_ * 7));
        out = {pixels_.data(), kScreenWidth, kScreenHeight, kScreenWidth * 4};
        return true;
    }
    const std::vector<ScreenRect>& changedParts() const override { return whole_; }
    bool unreadable() override {  // once a tick, after its look: the next picture comes now
        record(Event::Tick);
        pending_ = true;
        return false;
    }

    std::vector<Event> events() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return events_;
    }

private:
    void record(Event e) {
        std::lock_guard<std::mutex> lock(mutex_);
        events_.push_back(e);
    }

    std::string error_;
    bool pending_ = false;
    int grabs_ = 0;
    mutable std::mutex mutex_;
    std::vector<Event> events_;
    std::vector<uint8_t> pixels_ = std::vector<uint8_t>(size_t(kScreenWidth) * kScreenHeight * 4);
    std::vector<ScreenRect> whole_{{0, 0, kScreenWidth, kScreenHeight}};
};

TEST_P(VideoSendersTest, AStreamsPictureThatComesJustAfterATickGoesOutBeforeTheNext) {
    using Event = LateStream::Event;
    MirrorVideoSink sink;
    makeSender(sink);
    // Shared: the capture may outlive the test a moment.
    const auto stream = std::make_shared<LateStream>();
    VideoStreamSender::PipelineOptions options;
    options.threads = 1;
    options.screenSourceForTests = [stream] {
        // The capture owns a source that forwards to the one the test reads.
        struct Owned final : ScreenSource {
            std::shared_ptr<LateStream> s;
            bool open() override { return s->open(); }
            const std::string& errorString() const override { return s->errorString(); }
            void setRegion(const ScreenRect& r) override { s->setRegion(r); }
            ScreenRect region() const override { return s->region(); }
            bool paced() const override { return true; }
            bool hasChanged() override { return s->hasChanged(); }
            bool grab(BgraImage& out) override { return s->grab(out); }
            const std::vector<ScreenRect>& changedParts() const override {
                return s->changedParts();
            }
            bool unreadable() override { return s->unreadable(); }
        };
        auto owned = std::make_unique<Owned>();
        owned->s = stream;
        return owned;
    };
    sender_->setPipelineOptionsForBenchmarks(options);
    sender_->startMrror();
    ASSERT_TRUE(waitForFrames(sink, 1));
    const auto ticks = [&] {
        const auto e = stream->events();
        return std::count(e.begin(), e.end(), Event::Tick);
    };
    ASSERT_TRUE(pumpUntil([&] { return ticks() >= 24; }, kEventLimitMs));
    sender_->stopMirror();
    const std::vector<Event> events = stream->events();

    // From the first tick on: each tick's picture, and where it was taken.
    int betweenTicks = 0, byTheNextTick = 0, replaced = 0;
    bool waiting = false;  // a picture came and was not taken yet
    bool inTick = false;   // the look in progress is a tick's (a tick ends with its Tick event)
    const auto first = std::find(events.begin(), events.end(), Event::Tick);
    for (auto it = first; it != events.end(); ++it) {
        switch (*it) {
        case Event::Look:
            // A tick's look is followed by the tick's end before any other look; a second look
            // is not.
            inTick = std::find(it + 1, events.end(), Event::Tick) <
                     std::find(it + 1, events.end(), Event::Look);
            break;
        case Event::Grab:
            if (!waiting) break;
            ++(inTick ? byTheNextTick : betweenTicks);
            waiting = false;
            break;
        case Event::Tick:
            if (waiting) ++replaced;
            waiting = true;  // the next picture comes now
            inTick = false;
            break;
        }
    }
    const std::string counts = std::to_string(betweenTicks) + " taken between ticks, " +
                               std::to_string(byTheNextTick) + " by the next tick, " +
                               std::to_string(replaced) + " replaced unseen";
    EXPECT_GE(betweenTicks + byTheNextTick, 20) << counts;
    EXPECT_EQ(replaced, 0) << counts;
    // On an idle machine nearly all are taken between the ticks. A tick that ran more than half a
    // period late (a busy machine) has the next tick due before its second look: that one takes
    // the picture, still before its schedule's next period. Whatever the load, not every tick is
    // that late; without the second look, every picture would wait for the next tick.
    EXPECT_GE(betweenTicks, 1) << counts;
}

TEST_P(VideoSendersTest, StillScreen) {
    const Kind& kind = GetParam();
    MirrorVideoSink sink;
    ASSERT_TRUE(MovingPattern().paintStill(xvfb_->display(), kScreenWidth, kScreenHeight));
    makeSender(sink);
    sender_->startMrror();
    ASSERT_TRUE(waitForFrames(sink, 1));
    if (kind.resendsStillScreen) {
        EXPECT_TRUE(pumpUntil(
            [&] {
                return countOfType(sink.packets(), 257) >= 10 && sentFrames().size() >= 10 &&
                       sender_->statistics().resent >= 9;
            },
            kEventLimitMs));
    } else {
        // A coarse first picture is sent once more, refreshed at the fine quantiser, once the
        // screen has stayed still for a second (AStillSlideEndsAsSharpAsAKeyFrameAtTheFineQuantiser).
        ASSERT_TRUE(pumpUntil([&] { return !sentFrames().empty(); }, kEventLimitMs));
        if (sentFrames().front().quantiser > video::StillPictureRule::kFineQuantiser) {
            ASSERT_TRUE(pumpUntil([&] { return sender_->statistics().stillRefreshes >= 1; },
                                  kEventLimitMs));
        }
        // Nothing shows that a picture is not sent but its absence over some ticks.
        pumpFor(800);
    }
    const auto stats = sender_->statistics();
    const auto packets = sink.packets();
    const size_t frames = countOfType(packets, 257);
    EXPECT_LE(stats.stillRefreshes, 1u);
    if (kind.resendsStillScreen) {
        // After two frame times without a change, the picture goes out again on every tick.
        EXPECT_GE(frames, 10u);
        EXPECT_GE(stats.resent, 9u);
        EXPECT_EQ(stats.grabbed, 1u);
        // After the first repeats sharpened the picture, repeats are skip pictures: a few bytes
        // (but for the refresh, once the screen has been still for a second).
        const auto sent = sentFrames();
        ASSERT_GE(sent.size(), 10u);
        for (size_t i = 5; i < sent.size(); ++i) {
            if (!sent[i].stillRefresh) {
                EXPECT_LE(sent[i].payloadBytes, 32u) << i;
            }
        }
    } else {
        // Unchanged pictures are not sent, but for the refresh.
        EXPECT_EQ(frames, 1u + stats.stillRefreshes);
        EXPECT_EQ(stats.resent, stats.stillRefreshes);
    }
    // Every frame decodes, and the receiver shows the screen.
    H264TestDecoder decoder;
    for (const Packet& p : packets) decoder.decode(p.payload);
    EXPECT_EQ(decoder.errors(), 0);
    EXPECT_EQ(size_t(decoder.pictures()), frames);
}

// A still slide with small text: once still, both senders code it once more at the fine
// quantiser, so the receiver's last picture is as sharp as a key frame of the slide at that
// quantiser (the first picture, a key frame that spends the rate control's budget, is softer);
// then the still slide costs next to nothing again.
TEST_P(VideoSendersTest, AStillSlideEndsAsSharpAsAKeyFrameAtTheFineQuantiser) {
    // The receiver asks for 3 Mbit/s at the screen's size (both senders then encode 1440 x 900):
    // the first key frame then spends well over its share and comes out coarse.
    struct {
        int encodeWidth = kScreenWidth, encodeHeight = kScreenHeight;
        bool resendsStillScreen;
    } kind{.resendsStillScreen = GetParam().resendsStillScreen};
    const test::StillSlide slide = test::makeStillSlide(kScreenWidth, kScreenHeight);
    ASSERT_TRUE(test::showStillSlide(xvfb_->display(), slide));
    {
        // The pointer (drawn into the pictures) out of the measured parts.
        test::XcbPainter painter;
        ASSERT_TRUE(painter.open(xvfb_->display()));
        painter.warpPointer(kScreenWidth - 1, kScreenHeight - 1);
        painter.sync();
    }
    // The slide's luma at the encode size, as the encoder gets it, and the same picture coded as
    // one key frame at the fine quantiser.
    const BgraImage source{slide.picture.constBits(), kScreenWidth, kScreenHeight,
                           int(slide.picture.bytesPerLine())};
    I420Converter converter;
    ASSERT_TRUE(converter.configure(kind.encodeWidth, kind.encodeHeight, false));
    ASSERT_TRUE(converter.convert(source));
    const I420Picture converted = converter.picture();
    std::vector<uint8_t> sourceLuma(size_t(kind.encodeWidth) * size_t(kind.encodeHeight));
    for (int y = 0; y < kind.encodeHeight; ++y)
        std::copy_n(converted.plane[0] + ptrdiff_t(y) * converted.stride[0], kind.encodeWidth,
                    sourceLuma.begin() + ptrdiff_t(y) * kind.encodeWidth);
    H264EncoderSettings fine;
    fine.width = kind.encodeWidth;
    fine.height = kind.encodeHeight;
    fine.averageBitRate = 6710886;
    fine.fixedQuantiser = video::StillPictureRule::kFineQuantiser;
    H264Encoder encoder;
    ASSERT_TRUE(encoder.configure(fine));
    H264Sample sample;
    ASSERT_TRUE(encoder.encode(converted, true, sample));
    H264TestDecoder referenceDecoder;
    referenceDecoder.decode(H264Packet::packetizeSPS_PPS(sample).data);
    ASSERT_EQ(referenceDecoder.decode(H264Packet::initWithSample(sample).data), 1);
    const QRect text = slide.textArea.intersected(QRect(0, 0, kind.encodeWidth, kScreenHeight));
    const QRect chart = slide.chartArea.intersected(QRect(0, 0, kind.encodeWidth, kScreenHeight));
    const double fineText =
        test::lumaPsnr(sourceLuma, referenceDecoder.lastPictureLuma(), kind.encodeWidth, text);
    const double fineChart =
        test::lumaPsnr(sourceLuma, referenceDecoder.lastPictureLuma(), kind.encodeWidth, chart);

    MirrorVideoSink sink;
    makeSender(sink);
    NotificationCenter::defaultCenter().post(
        GetParam().notification, settingsMap({{"encoder_width", kScreenWidth},
                                              {"encoder_height", kScreenHeight},
                                              {"encoder_fps", 20},
                                              {"encoder_bitrate", 3000000}}));
    sender_->startMrror();
    // The event the rule promises: the still picture refreshed at the fine quantiser.
    ASSERT_TRUE(pumpUntil([&] { return sender_->statistics().stillRefreshes >= 1; },
                          kEventLimitMs));
    const uint64_t sentAtRefresh = sender_->statistics().sent;
    // Then the still slide costs next to nothing: skip pictures (display-stream sender) or
    // nothing at all (capture-session sender: its absence shows only over some ticks).
    if (kind.resendsStillScreen)
        ASSERT_TRUE(pumpUntil([&] { return sender_->statistics().sent >= sentAtRefresh + 10; },
                              kEventLimitMs));
    else
        pumpFor(800);
    const auto stats = sender_->statistics();
    ASSERT_TRUE(pumpUntil([&] { return countOfType(sink.packets(), 257) >= stats.sent; },
                          kEventLimitMs));
    const auto sent = sentFrames();
    size_t refresh = 0;
    while (refresh < sent.size() && !sent[refresh].stillRefresh) ++refresh;
    ASSERT_LT(refresh, sent.size());
    EXPECT_TRUE(sent[refresh].keyFrame);
    EXPECT_TRUE(sent[refresh].withCodecData);
    EXPECT_EQ(sent[refresh].quantiser, video::StillPictureRule::kFineQuantiser);
    EXPECT_EQ(stats.stillRefreshes, 1u);
    if (kind.resendsStillScreen) {
        for (size_t i = refresh + 1; i < sent.size(); ++i)
            EXPECT_LE(sent[i].payloadBytes, 32u) << i;
    } else {
        EXPECT_EQ(sent.size(), refresh + 1);
    }

    // The receiver's pictures: the first one softer than the fine key frame, the last one as sharp.
    H264TestDecoder decoder;
    double firstText = 0;
    for (const Packet& p : sink.packets()) {
        if (decoder.decode(p.payload) == 1 && decoder.pictures() == 1)
            firstText =
                test::lumaPsnr(sourceLuma, decoder.lastPictureLuma(), kind.encodeWidth, text);
    }
    EXPECT_EQ(decoder.errors(), 0);
    ASSERT_EQ(decoder.width(), kind.encodeWidth);
    ASSERT_EQ(decoder.height(), kind.encodeHeight);
    const std::vector<uint8_t> last = decoder.lastPictureLuma();
    const double lastText = test::lumaPsnr(sourceLuma, last, kind.encodeWidth, text);
    const double lastChart = test::lumaPsnr(sourceLuma, last, kind.encodeWidth, chart);
    std::printf("text %.2f dB at first, %.2f dB at last (a key frame at the fine quantiser %.2f); "
                "chart %.2f dB (%.2f)\n",
                firstText, lastText, fineText, lastChart, fineChart);
    EXPECT_GE(lastText, fineText - 0.05);
    EXPECT_GE(lastChart, fineChart - 0.05);
    EXPECT_GT(lastText, firstText);
}

// The encoder opened again with another thread count in the middle of a cast (here every second;
// in use, when one thread cannot keep up): each new encoder's first frame is a key frame behind
// codec data, and the stream decodes throughout, a still screen's repeats included.
TEST_P(VideoSendersTest, EncoderThreadChangesStartWithCodecDataAndAKeyFrame) {
    MirrorVideoSink sink;
    ASSERT_TRUE(movePattern());
    makeSender(sink);
    VideoStreamSender::PipelineOptions options;
    options.changeEncoderThreadsEachSecondForTests = true;
    sender_->setPipelineOptionsForBenchmarks(options);
    sender_->startMrror();
    // Two changes, and the frame after the second.
    ASSERT_TRUE(pumpUntil(
        [&] {
            const auto stats = sender_->statistics();
            return stats.encoderThreadChanges >= 2 &&
                   stats.codecData == 1 + stats.encoderThreadChanges;
        },
        kEventLimitMs));
    EXPECT_EQ(sender_->statistics().encoderThreads, 1);  // one, two, one again
    // Then a still screen: the display-stream sender's repeats follow the new encoder's frames.
    pattern_.stop();
    if (GetParam().resendsStillScreen) {
        const uint64_t resent = sender_->statistics().resent;
        ASSERT_TRUE(
            pumpUntil([&] { return sender_->statistics().resent >= resent + 6; }, kEventLimitMs));
    }
    const auto stats = sender_->statistics();
    EXPECT_EQ(stats.codecData, 1 + stats.encoderThreadChanges);
    // What was handed to the connection has arrived.
    ASSERT_TRUE(pumpUntil(
        [&] {
            const auto p = sink.packets();
            return countOfType(p, 256) >= stats.codecData && countOfType(p, 257) >= stats.sent;
        },
        kEventLimitMs));
    const auto packets = sink.packets();
    for (size_t i = 0; i < packets.size(); ++i) {
        if (packets[i].type != 256) continue;
        ASSERT_LT(i + 1, packets.size());
        EXPECT_EQ(packets[i + 1].type, 257) << i;
        EXPECT_TRUE(isIdr(packets[i + 1])) << i;
    }
    H264TestDecoder decoder;
    for (const Packet& p : packets) decoder.decode(p.payload);
    EXPECT_EQ(decoder.errors(), 0);
    EXPECT_EQ(size_t(decoder.pictures()), countOfType(packets, 257));
}

// An encoder that cannot be opened again for another thread count: no frame comes any more, and
// the sender says so once (the session then ends the cast); the connection is left to the session.
TEST_P(VideoSendersTest, AnEncoderThatCannotBeOpenedAgainIsReported) {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0 || CPU_COUNT(&allowed) < 2)
        GTEST_SKIP() << "one processor: the encoder keeps one thread";
    MirrorVideoSink sink;
    ASSERT_TRUE(movePattern());
    makeSender(sink);
    VideoStreamSender::PipelineOptions options;
    options.changeEncoderThreadsEachSecondForTests = true;
    options.encoderReopenFailsForTests = true;
    sender_->setPipelineOptionsForBenchmarks(options);
    sender_->startMrror();
    ASSERT_TRUE(waitForFrames(sink, 1));
    ASSERT_TRUE(pumpUntil([&] { return !statuses_.empty(); }, kEventLimitMs));
    EXPECT_EQ(statuses_, std::vector<int32_t>{MIRROR_ENCODER_FAILED});
    const auto stats = sender_->statistics();
    pumpFor(300);  // nothing more: only its absence shows it
    EXPECT_EQ(sender_->statistics().sent, stats.sent);
    EXPECT_EQ(statuses_, std::vector<int32_t>{MIRROR_ENCODER_FAILED});
    EXPECT_TRUE(sink.connected());
}

TEST_P(VideoSendersTest, EndOfTheConnection) {
    enum class End { ReceiverCloses, SenderStops, NobodyListens };
    const struct {
        End end;
        std::vector<int32_t> statuses;
    } cases[] = {
        {End::ReceiverCloses, {-1}},
        {End::SenderStops, {}},
        {End::NobodyListens, {-1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(int(c.end));
        statuses_.clear();
        MirrorVideoSink sink;
        ASSERT_TRUE(movePattern());
        if (c.end == End::NobodyListens) {
            quint16 port = 0;
            {
                MirrorVideoSink closed;  // a port that was just free
                port = closed.port();
            }
            makeSender(port);
        } else {
            makeSender(sink);
        }
        EXPECT_TRUE(sender_->isBusy());
        sender_->startMrror();
        if (c.end != End::NobodyListens) {
            ASSERT_TRUE(waitForFrames(sink, 2));
            if (c.end == End::ReceiverCloses)
                sink.closeConnection();
            else
                sender_->stopMirror();
        }
        ASSERT_TRUE(pumpUntil([&] { return !sender_->isBusy(); }, kEventLimitMs));
        pumpUntil([&] { return statuses_.size() >= c.statuses.size(); }, kEventLimitMs);
        EXPECT_EQ(statuses_, c.statuses);
        EXPECT_FALSE(sender_->isCapturing());
        if (c.end == End::SenderStops) {
            EXPECT_TRUE(pumpUntil([&] { return sink.connectionsEnded() == 1; }, kEventLimitMs));
        }
        const size_t count = sink.packetCount();
        pumpFor(300);
        EXPECT_EQ(sink.packetCount(), count);  // nothing more is sent
        EXPECT_EQ(statuses_, c.statuses);      // nor reported
        // Starting again does nothing: a new cast makes a new sender.
        sender_->startMrror();
        pumpFor(100);
        EXPECT_EQ(sink.connectionsAccepted(), c.end == End::NobodyListens ? 0 : 1);
        pattern_.stop();
        sender_.reset();
    }
}

TEST_P(VideoSendersTest, StopWhileConnectingAbandonsTheConnection) {
    MirrorVideoSink sink;
    makeSender(sink);
    sender_->startMrror();
    sender_->stopMirror();  // before the connection is up
    ASSERT_TRUE(pumpUntil([&] { return !sender_->isBusy(); }, kEventLimitMs));
    pumpFor(300);
    EXPECT_TRUE(statuses_.empty());
    EXPECT_FALSE(sender_->isCapturing());
    EXPECT_EQ(sink.packetCount(), 0u);
}

// A receiver that reads 150 kB/s with a small receive buffer: frames are dropped at the source
// while a write is queued, so what arrives is recent; without the drop rule the delay would grow by
// seconds within the run. The encoder keeps its configured rate here, so the drop rule alone
// keeps the delay bounded.
TEST_P(VideoSendersTest, SlowReceiverMakesFramesDropAndKeepsTheDelayBounded) {
    MirrorVideoSink::Options options;
    options.receiveBuffer = 16 * 1024;
    options.bytesPerSecond = 150 * 1000;
    MirrorVideoSink sink(options);
    ASSERT_TRUE(movePattern());
    makeSender(sink);
    VideoStreamSender::PipelineOptions pipeline;
    pipeline.followReceiverRate = false;
    sender_->setPipelineOptionsForBenchmarks(pipeline);
    sender_->startMrror();
    ASSERT_TRUE(waitForFrames(sink, 1));
    pumpFor(3000);
    pattern_.stop();

    const auto stats = sender_->statistics();
    EXPECT_GT(stats.droppedBusy, stats.sent);  // most pictures were dropped
    EXPECT_LE(sender_->socketWriteQueueCount(), 2);

    // Pair the frames handed to the connection with those received, in order, and look at the
    // delay from capture to the last byte once the first (key) frame is through.
    const auto packets = sink.packets();
    const auto sent = sentFrames();
    std::vector<Packet> received;
    for (const Packet& p : packets)
        if (p.type == 257) received.push_back(p);
    ASSERT_GE(received.size(), 4u);
    ASSERT_LE(received.size(), sent.size());
    double worstMs = 0;
    for (size_t i = 1; i < received.size(); ++i)
        worstMs = std::max(worstMs, std::chrono::duration<double, std::milli>(received[i].received -
                                                                              sent[i].captured)
                                        .count());
    EXPECT_LT(worstMs, 1500.0);
    H264TestDecoder decoder;
    for (const Packet& p : packets) decoder.decode(p.payload);
    EXPECT_EQ(decoder.errors(), 0);
}

// A receiver that reads 150 kB/s, slower than the configured rate: the encoder's rate comes down
// to it and each frame stays small enough to be read quickly (80 % of the read rate a second,
// and no frame beyond what it reads in 150 ms); rate changes add no key frames. Once the receiver
// reads as fast as frames come, the rate climbs back to the configured one, and comes down again
// when it slows down again.
TEST_P(VideoSendersTest, SlowReceiverBringsTheEncoderRateDownAndAFasterOneBringsItBack) {
    constexpr int64_t kReadRate = 150 * 1000;
    MirrorVideoSink::Options options;
    options.receiveBuffer = 16 * 1024;
    options.bytesPerSecond = kReadRate;
    options.keepPayloads = false;
    MirrorVideoSink sink(options);
    ASSERT_TRUE(movePattern());
    makeSender(sink);
    sender_->startMrror();
    // The rate the encoder opens with.
    ASSERT_TRUE(pumpUntil([&] { return sender_->statistics().encoderBitRate > 0; }, kEventLimitMs));
    const int64_t configured = sender_->statistics().encoderBitRate;
    ASSERT_GT(configured, kReadRate * 8);

    ASSERT_TRUE(
        pumpUntil([&] { return sender_->statistics().encoderBitRate < configured; }, kEventLimitMs))
        << "the rate never followed the receiver";
    const int64_t followed = sender_->statistics().encoderBitRate;
    EXPECT_LE(followed, kReadRate * 8 * 0.8 * 1.1);
    EXPECT_GE(followed, kReadRate * 8 * 0.8 * 0.5);

    // Frames encoded from half a second after the change on.
    const auto settled = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
    const auto framesSince = [&] {
        std::vector<VideoStreamSender::SentFrame> after;
        for (const auto& f : sentFrames())
            if (f.encodeStarted > settled) after.push_back(f);
        return after;
    };
    ASSERT_TRUE(pumpUntil([&] { return framesSince().size() >= 30; }, kEventLimitMs));
    size_t total = 0, largest = 0;
    const auto after = framesSince();
    for (const auto& f : after) {
        total += f.payloadBytes;
        largest = std::max(largest, f.payloadBytes);
    }
    // A frame at most what the receiver reads in 150 ms (with room for one step of the rate
    // back up and the encoder's overshoot); the frames on average within 80 % of its rate.
    EXPECT_LE(largest, size_t(kReadRate * 0.15 * video::EncoderRateRule::kClimbPerStep * 1.15));
    EXPECT_LE(total / after.size(), size_t(kReadRate * 0.8 / 20 * 1.5));

    sink.setBytesPerSecond(0);
    // The rate climbs a step a second while the receiver keeps up. A receiver that a busy machine
    // kept from reading for a while was measured reading next to nothing, and the climb from there
    // takes many steps: wait as long as it climbs.
    int64_t rate = sender_->statistics().encoderBitRate;
    while (rate != configured &&
           pumpUntil([&] { return sender_->statistics().encoderBitRate > rate; }, kEventLimitMs))
        rate = sender_->statistics().encoderBitRate;
    EXPECT_EQ(rate, configured) << "the rate stopped climbing";
    // Slow again: the rate follows it again.
    sink.setBytesPerSecond(kReadRate);
    EXPECT_TRUE(pumpUntil([&] { return sender_->statistics().encoderBitRate < configured; },
                          kEventLimitMs));
    EXPECT_GE(sender_->statistics().encoderRateChanges, 3u);
    // Codec data (and a key frame) only at the start and for new encoder threads: a new encoder's
    // codec data goes out with its first frame, after it was counted.
    EXPECT_TRUE(pumpUntil(
        [&] {
            const auto stats = sender_->statistics();
            return stats.codecData == 1 + stats.encoderThreadChanges;
        },
        kEventLimitMs))
        << sender_->statistics().codecData << " codec data, "
        << sender_->statistics().encoderThreadChanges << " encoder thread changes";
}

INSTANTIATE_TEST_SUITE_P(Brands, VideoSendersTest, testing::ValuesIn(kKinds), kindName);
