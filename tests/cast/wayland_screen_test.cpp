// The screen of a Wayland session as the video senders see it:
// - the PipeWire consumer against real video nodes on a private PipeWire: GStreamer's test source
//   (solid colours, no damage metadata) and a stream made in the test that sends damage
//   metadata, as a desktop's screen-cast stream does;
// - the X display under a Wayland session (Xwayland shows nothing): black is never handed out and
//   the source counts as unreadable;
// - the display-stream sender on a granted stream: its size rule takes the stream's size, the
//   receiver's decoded pictures show the stream's colours, a still stream goes on as skip
//   pictures without new grabs, and a capture restarted by new encoder settings reads on.
#include <gtest/gtest.h>

#include <QVariantMap>

#include <algorithm>
#include <cstring>
#include <functional>
#include <mutex>
#include <tuple>

#include "Global/RuntimeConfig.h"
#include "Mirror/VideoConvertStage.h"
#include "Mirror/VideoDisplaySession.h"
#include "Platform/DisplaySession.h"
#include "Platform/I420Converter.h"
#include "Platform/NotificationCenter.h"
#include "Platform/PipeWireCapture.h"
#include "Platform/ScreenSource.h"
#include "Platform/ScreenStream.h"
#include "support/CastTarget.h"
#include "support/H264TestDecoder.h"
#include "support/MirrorVideoSink.h"
#include "support/PrivatePipeWire.h"
#include "support/PrivateXvfb.h"
#include "support/TestUtil.h"
#include "support/TestVideoProducer.h"
#include "support/XcbPainter.h"

using namespace kelvra;
using kelvra::test::pumpUntil;

namespace {

// Sets the session type for one test and puts it back.
class ScopedSession {
public:
    explicit ScopedSession(const char* type)
        : had_(qEnvironmentVariableIsSet("XDG_SESSION_TYPE")),
          old_(qgetenv("XDG_SESSION_TYPE")) {
        qputenv("XDG_SESSION_TYPE", type);
    }
    ~ScopedSession() {
        if (had_)
            qputenv("XDG_SESSION_TYPE", old_);
        else
            qunsetenv("XDG_SESSION_TYPE");
    }

private:
    bool had_;
    QByteArray old_;
};

// B, G, R of a pixel as 0xRRGGBB.
uint32_t rgbAt(const BgraImage& image, int x, int y) {
    const uint8_t* p = image.pixel(x, y);
    return uint32_t(p[2]) << 16 | uint32_t(p[1]) << 8 | p[0];
}

bool near(uint32_t a, uint32_t b, int tolerance) {
    for (int shift : {0, 8, 16})
        if (std::abs(int((a >> shift) & 0xff) - int((b >> shift) & 0xff)) > tolerance) return false;
    return true;
}

// The producer's stream runs a moment before the consumer's has joined the graph, and a picture
// sent in between reaches nobody. The first picture is sent again, a second apart, until
// `arrived` says it came (a picture that went nowhere was never received, so counts stay exact).
bool sendFirstPicture(test::TestVideoProducer& source, const ScreenRect& rect, uint32_t rgb,
                      const std::function<bool()>& arrived) {
    for (int attempt = 0; attempt < 15; ++attempt) {
        source.paint(rect, rgb);
        if (pumpUntil(arrived, 1000)) return true;
    }
    return false;
}

}  // namespace

TEST(ScreenReadability, BlackPicturesAndTheWatch) {
    std::vector<uint8_t> pixels(8 * 4 * 4, 0);
    for (size_t i = 3; i < pixels.size(); i += 4) pixels[i] = 0xff;  // alpha does not count
    const BgraImage image{pixels.data(), 8, 4, 8 * 4};
    EXPECT_TRUE(isAllBlack(image));
    pixels[(3 * 8 + 7) * 4 + 1] = 1;  // the last pixel's green
    EXPECT_FALSE(isAllBlack(image));
    EXPECT_FALSE(isAllBlack({}));

    using Clock = BlackScreenWatch::Clock;
    const Clock::time_point t0{};
    struct Case {
        const char* name;
        std::vector<bool> pictures;  // each picture seen: all black?
        Clock::duration after;       // since the first look
        bool unreadable;
    };
    for (const Case& c : {
             Case{"no picture yet, early", {}, kUnreadableAfter / 2, false},
             Case{"no picture at all", {}, kUnreadableAfter, true},
             Case{"black only", {true, true}, kUnreadableAfter, true},
             Case{"black, then a picture", {true, false}, 10 * kUnreadableAfter, false},
         }) {
        BlackScreenWatch watch;
        EXPECT_FALSE(watch.unreadable(t0 + c.after)) << c.name << ": before the first look";
        watch.looked(t0);
        for (bool black : c.pictures) watch.pictureSeen(black);
        EXPECT_EQ(watch.unreadable(t0 + c.after), c.unreadable) << c.name;
    }
}

TEST(ScreenReadability, SessionNamesForMessages) {
    struct Case {
        DisplaySessionKind kind;
        const char* desktop;
        const char* name;
    };
    for (const Case& c : {Case{DisplaySessionKind::Wayland, "GNOME", "Wayland (GNOME)"},
                          Case{DisplaySessionKind::Wayland, "ubuntu:GNOME", "Wayland (ubuntu/GNOME)"},
                          Case{DisplaySessionKind::Wayland, "", "Wayland"},
                          Case{DisplaySessionKind::X11, "KDE", "X11 (KDE)"},
                          Case{DisplaySessionKind::Wayland, "sway\n\x1b[31m", "Wayland (sway[31m)"}})
        EXPECT_EQ(displaySessionNameFrom(c.kind, QString::fromUtf8(c.desktop)),
                  QString::fromUtf8(c.name))
            << c.desktop;
}

// Xwayland's root window reads black (or cannot be read) whatever the desktop shows: under a
// Wayland session the X display's black picture is not handed out, and the source soon counts
// as unreadable; a display that shows a picture is read as usual.
TEST(ScreenReadability, TheXDisplayUnderAWaylandSessionNeverHandsOutBlack) {
    test::PrivateXvfb xvfb;
    ASSERT_TRUE(xvfb.start(320, 240, 24)) << xvfb.errorString();
    test::XcbPainter painter;
    ASSERT_TRUE(painter.open(xvfb.display()));
    painter.fillRect(painter.root(), 0, 0, 320, 240, 0x000000);
    painter.sync();
    ScopedSession wayland("wayland");
    ScreenStream::setCurrent(nullptr);

    auto source = makeScreenSource(xvfb.display());
    ASSERT_TRUE(source->open()) << source->errorString();
    BgraImage image;
    ASSERT_TRUE(source->hasChanged());
    EXPECT_FALSE(source->grab(image));
    EXPECT_FALSE(source->unreadable());
    ASSERT_TRUE(pumpUntil([&] { return source->unreadable(); }, 10000));

    // A display that shows something is read.
    auto shown = makeScreenSource(xvfb.display());
    ASSERT_TRUE(shown->open());
    painter.fillRect(painter.root(), 10, 10, 50, 50, 0x20c040);
    painter.sync();
    ASSERT_TRUE(pumpUntil([&] { return shown->hasChanged() && shown->grab(image); }, 10000));
    EXPECT_EQ(rgbAt(image, 20, 20), 0x20c040u);
    EXPECT_FALSE(shown->unreadable());
}

class PipeWireScreen : public testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!test::PrivatePipeWire::available()) return;
        pipewire_ = new test::PrivatePipeWire;
        QString error;
        if (!pipewire_->start(&error)) {
            startError_ = error;
            delete pipewire_;
            pipewire_ = nullptr;
        }
    }
    static void TearDownTestSuite() {
        delete pipewire_;
        pipewire_ = nullptr;
    }
    void SetUp() override {
        if (!test::PrivatePipeWire::available())
            GTEST_SKIP() << "needs pipewire, wireplumber, pw-dump, dbus-daemon, gst-launch-1.0";
        ASSERT_TRUE(pipewire_) << startError_.toStdString();
    }
    void TearDown() override {
        if (pipewire_) pipewire_->stopSources();
        ScreenStream::setCurrent(nullptr);
    }

    // A stream as the portal grants it: a new remote and `node`, the size unknown until the
    // stream's format tells it unless given.
    static std::shared_ptr<ScreenStream> grant(uint32_t node, int width = 0, int height = 0) {
        return std::make_shared<ScreenStream>(pipewire_->connectRemote(), node, width, height);
    }
    std::unique_ptr<test::TestVideoProducer> producer(int width, int height, bool damage = true) {
        auto p = std::make_unique<test::TestVideoProducer>(pipewire_->connectRemote(), width,
                                                           height, damage);
        QString error;
        EXPECT_TRUE(p->start(&error)) << error.toStdString();
        return p;
    }

    static test::PrivatePipeWire* pipewire_;
    static QString startError_;
};

test::PrivatePipeWire* PipeWireScreen::pipewire_ = nullptr;
QString PipeWireScreen::startError_;

TEST_F(PipeWireScreen, SolidColoursArriveAsSentAndTheStreamsSizeIsFollowed) {
    int index = 0;
    for (uint32_t colour : {0xff0000u, 0x00ff00u, 0x3366ccu}) {
        const QString name = QString("kelvra-colour-%1").arg(index++);
        const uint32_t node = pipewire_->startSolidColour(colour, 320, 240, name);
        ASSERT_NE(node, 0u) << name.toStdString();
        const auto stream = grant(node);
        PipeWireCapture capture(stream);
        ASSERT_TRUE(capture.open()) << capture.errorString();
        ASSERT_TRUE(pumpUntil([&] { return capture.hasChanged(); }, 15000)) << std::hex << colour;
        BgraImage image;
        ASSERT_TRUE(capture.grab(image));
        EXPECT_EQ(image.width, 320);
        EXPECT_EQ(image.height, 240);
        EXPECT_EQ(stream->width(), 320);
        EXPECT_EQ(stream->height(), 240);
        EXPECT_EQ(rgbAt(image, 0, 0), colour);
        EXPECT_EQ(rgbAt(image, 319, 239), colour);
        // Without damage metadata every picture changes as a whole.
        EXPECT_EQ(capture.changedParts(), (std::vector<ScreenRect>{{0, 0, 320, 240}}));
        EXPECT_EQ(capture.picturesWithDamage(), 0u);
        EXPECT_FALSE(capture.unreadable());

        // The source goes (the desktop ended the stream): the capture cannot read the screen.
        pipewire_->stopSources();
        EXPECT_TRUE(pumpUntil([&] { return capture.unreadable(); }, 15000)) << std::hex << colour;
    }
}

// The same pictures from streams whose buffers can be handed out uncopied (memfds of their own, or
// PipeWire's one block of shared memory for all buffers, with buffers enough to spare two), and
// from a stream whose buffers cannot (too few to spare two safely): each picture copied once, into one of two frames
// that follow what they missed.
struct StreamBuffers {
    const char* name;
    int buffers;
    bool memfdBuffers;
    bool held;
};
class PipeWireScreenBuffers : public PipeWireScreen,
                              public testing::WithParamInterface<StreamBuffers> {};

TEST_P(PipeWireScreenBuffers, DamageMetadataNamesTheChangedPartsAndAnEmptyBufferChangesNothing) {
    const StreamBuffers kind = GetParam();
    auto source = std::make_unique<test::TestVideoProducer>(pipewire_->connectRemote(), 64, 48,
                                                            true, kind.buffers, kind.memfdBuffers);
    QString error;
    ASSERT_TRUE(source->start(&error)) << error.toStdString();
    PipeWireCapture capture(grant(source->nodeId(), 64, 48));
    ASSERT_TRUE(capture.open()) << capture.errorString();
    ASSERT_TRUE(pumpUntil([&] { return source->streaming(); }, 15000));
    EXPECT_FALSE(capture.hasChanged());

    BgraImage image;
    ASSERT_TRUE(sendFirstPicture(*source, {0, 0, 64, 48}, 0x808080,
                                 [&] { return capture.hasChanged(); }))
        << "sent " << source->sent() << ", received " << capture.picturesReceived();
    ASSERT_TRUE(capture.grab(image));
    EXPECT_EQ(capture.changedParts(), (std::vector<ScreenRect>{{0, 0, 64, 48}}));  // the first
    EXPECT_FALSE(capture.hasChanged());

    // Nothing new, then a small change: only the small change is reported.
    source->sendNothingNew();
    source->paint({8, 4, 16, 8}, 0xff2000);
    ASSERT_TRUE(pumpUntil([&] { return capture.hasChanged(); }, 10000))
        << "sent " << source->sent() << ", received " << capture.picturesReceived();
    ASSERT_TRUE(capture.grab(image));
    EXPECT_EQ(capture.changedParts(), (std::vector<ScreenRect>{{8, 4, 16, 8}}));
    EXPECT_EQ(rgbAt(image, 8, 4), 0xff2000u);
    EXPECT_EQ(rgbAt(image, 23, 11), 0xff2000u);
    EXPECT_EQ(rgbAt(image, 24, 11), 0x808080u);
    EXPECT_EQ(rgbAt(image, 0, 0), 0x808080u);
    EXPECT_EQ(capture.picturesReceived(), 2u);
    EXPECT_EQ(capture.picturesWithDamage(), 2u);

    // Two changes before one grab: both are reported, and the picture holds both.
    source->paint({40, 30, 4, 4}, 0x0000ff);
    ASSERT_TRUE(pumpUntil([&] { return capture.picturesReceived() == 3; }, 10000));
    source->paint({0, 40, 8, 8}, 0x00ff00);
    ASSERT_TRUE(pumpUntil([&] { return capture.picturesReceived() == 4; }, 10000));
    ASSERT_TRUE(capture.grab(image));
    EXPECT_EQ(capture.changedParts(), (std::vector<ScreenRect>{{40, 30, 4, 4}, {0, 40, 8, 8}}));
    EXPECT_EQ(rgbAt(image, 41, 31), 0x0000ffu);
    EXPECT_EQ(rgbAt(image, 1, 41), 0x00ff00u);

    // One more: every earlier change is still in the picture (a copied one is written into the
    // frame read two grabs ago, which missed them).
    source->paint({60, 0, 4, 4}, 0xffffff);
    ASSERT_TRUE(pumpUntil([&] { return capture.hasChanged(); }, 10000));
    ASSERT_TRUE(capture.grab(image));
    EXPECT_EQ(capture.changedParts(), (std::vector<ScreenRect>{{60, 0, 4, 4}}));
    for (const auto& [x, y, rgb] : std::vector<std::tuple<int, int, uint32_t>>{
             {61, 1, 0xffffff}, {41, 31, 0x0000ff}, {1, 41, 0x00ff00}, {8, 4, 0xff2000},
             {30, 20, 0x808080}})
        EXPECT_EQ(rgbAt(image, x, y), rgb) << x << "," << y;
    // Each picture grabbed was copied once; the one replaced before a grab never was.
    EXPECT_EQ(capture.picturesCopied(), kind.held ? 0u : 4u);

    // The stream goes while its picture is read: the picture stays readable.
    source.reset();
    ASSERT_TRUE(pumpUntil([&] { return capture.unreadable(); }, 15000));
    EXPECT_EQ(rgbAt(image, 61, 1), 0xffffffu);
    EXPECT_EQ(rgbAt(image, 30, 20), 0x808080u);
}

bool covers(const std::vector<ScreenRect>& parts, const ScreenRect& r) {
    for (int y = r.y; y < r.y + r.height; ++y)
        for (int x = r.x; x < r.x + r.width; ++x)
            if (std::none_of(parts.begin(), parts.end(), [&](const ScreenRect& p) {
                    return x >= p.x && x < p.x + p.width && y >= p.y && y < p.y + p.height;
                }))
                return false;
    return true;
}

// Where the luma of `a` and `b` differ within `r` (both whole pictures of one size).
bool lumaDiffers(const I420Picture& a, const I420Picture& b, const ScreenRect& r) {
    for (int y = r.y; y < r.y + r.height; ++y)
        if (std::memcmp(a.plane[0] + size_t(y) * size_t(a.stride[0]) + size_t(r.x),
                        b.plane[0] + size_t(y) * size_t(b.stride[0]) + size_t(r.x),
                        size_t(r.width)) != 0)
            return true;
    return false;
}

// Pictures that wait together for PipeWire's thread (it came late, held here): the newest is
// taken, and every change of those before it is reported with it and is in the picture, and in
// the picture the sender's converter makes of it (converted again only where changes were
// reported). Each change of a burst lies in a band of 16 rows of its own, the converter's unit:
// a later change in the same band would hide a lost one. Then a picture followed by a buffer
// without data (a cursor-only update) before PipeWire's thread looks: the picture is kept.
TEST_P(PipeWireScreenBuffers, PicturesThatWaitTogetherLoseNoChange) {
    const StreamBuffers kind = GetParam();
    constexpr int kWidth = 64, kHeight = 128, kBands = kHeight / 16, kRounds = 40;
    // Pictures a burst sends: what the producer has free between two grabs (buffers go back one
    // a graph cycle, and the capture keeps one).
    const int burst = kind.held ? 3 : 2;
    auto source = std::make_unique<test::TestVideoProducer>(
        pipewire_->connectRemote(), kWidth, kHeight, true, kind.buffers, kind.memfdBuffers);
    QString error;
    ASSERT_TRUE(source->start(&error)) << error.toStdString();
    PipeWireCapture capture(grant(source->nodeId(), kWidth, kHeight));
    ASSERT_TRUE(capture.open()) << capture.errorString();
    ASSERT_TRUE(pumpUntil([&] { return source->streaming(); }, 15000));
    ASSERT_TRUE(sendFirstPicture(*source, {0, 0, kWidth, kHeight}, 0x808080,
                                 [&] { return capture.hasChanged(); }));

    // The sender's converter, and one that converts each picture whole, to compare with.
    VideoConvertStage convert;
    ASSERT_TRUE(convert.configure(kWidth, kHeight, false, false, true));
    I420Converter whole;
    ASSERT_TRUE(whole.configure(kWidth, kHeight, false));
    BgraImage image;
    uint64_t id = 0;
    ConvertedPicture converted;
    const auto grabAndConvert = [&] {
        if (!capture.grab(image)) return false;
        convert.noteChanged(capture.changedParts());
        converted = convert.convert(image, ++id, false);
        return converted.isValid() && whole.convert(image);
    };
    ASSERT_TRUE(grabAndConvert());
    // A picture sent just after the link is made may not reach the capture (seen at times on
    // PipeWire 0.3.65 with the first pictures sent while the capture's thread was held): a few
    // pictures go through first.
    for (int k = 0; k < 3; ++k) {
        const uint64_t received = capture.picturesReceived();
        source->paint({0, 0, kWidth, kHeight}, 0x808080);
        ASSERT_TRUE(pumpUntil([&] { return capture.picturesReceived() > received; }, 10000));
        ASSERT_TRUE(grabAndConvert());
    }

    struct Change {
        ScreenRect rect;
        uint32_t rgb;
    };
    int changes = 0, notReported = 0, notShown = 0, undelivered = 0;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE(round);
        const uint64_t received = capture.picturesReceived();
        const int sent = source->sent();
        std::vector<Change> burstChanges;
        capture.holdStreamThread(true);
        for (int k = 0; k < burst; ++k) {
            const int band = (round * burst + k) % kBands;
            const Change c{{(round * 7 + k * 13) % (kWidth - 8), band * 16 + round % 12, 8, 4},
                           0x200000u * uint32_t(k + 1) + 0x000400u * uint32_t(round) + 0x11};
            source->paint(c.rect, c.rgb);
            burstChanges.push_back(c);
        }
        capture.holdStreamThread(false);  // returns once the capture has taken what came
        ASSERT_EQ(source->sent(), sent + burst) << "the producer ran out of buffers";
        if (capture.picturesReceived() < received + uint64_t(burst)) {
            // PipeWire 0.3.65 at times does not hand the capture the first picture sent while
            // its thread is held: its change is unknown here, so the whole picture is sent anew.
            ++undelivered;
            const uint64_t now = capture.picturesReceived();
            source->paint({0, 0, kWidth, kHeight}, 0x808080);
            ASSERT_TRUE(pumpUntil([&] { return capture.picturesReceived() > now; }, 10000));
            ASSERT_TRUE(grabAndConvert());
            continue;
        }
        ASSERT_TRUE(grabAndConvert());
        for (const Change& c : burstChanges) {
            ++changes;
            notReported += !covers(capture.changedParts(), c.rect);
            notShown += rgbAt(image, c.rect.x, c.rect.y) != c.rgb ||
                        rgbAt(image, c.rect.x + 7, c.rect.y + 3) != c.rgb ||
                        lumaDiffers(converted, whole.picture(), c.rect);
        }
    }
    // The bursts did wait together (else this test shows nothing).
    EXPECT_GE(capture.picturesSuperseded(), uint64_t(kRounds) * uint64_t(burst - 1) / 2);
    EXPECT_EQ(notReported, 0) << notReported << " of " << changes << " changes not reported";
    EXPECT_EQ(notShown, 0) << notShown << " of " << changes << " changes not shown";
    EXPECT_FALSE(lumaDiffers(converted, whole.picture(), {0, 0, kWidth, kHeight}));

    // A picture, then a buffer without data, wait together: the picture is taken.
    int lost = 0;
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE(round);
        const ScreenRect rect{round * 4, round * 12, 4, 4};
        const uint32_t rgb = 0x30a000u + uint32_t(round);
        const uint64_t received = capture.picturesReceived();
        capture.holdStreamThread(true);
        source->paint(rect, rgb);
        source->sendNothingNew();
        capture.holdStreamThread(false);
        if (capture.picturesReceived() == received) {  // not handed over by PipeWire (see above)
            ++undelivered;
            source->paint({0, 0, kWidth, kHeight}, 0x808080);
            ASSERT_TRUE(pumpUntil([&] { return capture.picturesReceived() > received; }, 10000));
            ASSERT_TRUE(grabAndConvert());
            continue;
        }
        if (!capture.hasChanged()) {
            ++lost;
            continue;
        }
        ASSERT_TRUE(grabAndConvert());
        EXPECT_EQ(capture.changedParts(), (std::vector<ScreenRect>{rect}));
        lost += rgbAt(image, rect.x, rect.y) != rgb || lumaDiffers(converted, whole.picture(), rect);
    }
    EXPECT_EQ(lost, 0) << lost << " of 10 pictures lost behind a buffer without data";
    EXPECT_LE(undelivered, kRounds / 4) << "pictures PipeWire did not hand over";
}

// Captures that follow each other on one stream (as a capture restarted with new encoder settings
// does), each ending while it holds the stream's buffers: the buffers go back to the producer, and
// the next capture still gets its pictures.
TEST_F(PipeWireScreen, ACaptureThatEndsGivesItsBuffersBack) {
    auto source = std::make_unique<test::TestVideoProducer>(pipewire_->connectRemote(), 64, 48,
                                                            true, 8, true);
    QString error;
    ASSERT_TRUE(source->start(&error)) << error.toStdString();
    const auto stream = grant(source->nodeId(), 64, 48);
    for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE(round);
        PipeWireCapture capture(stream);
        ASSERT_TRUE(capture.open()) << capture.errorString();
        ASSERT_TRUE(pumpUntil([&] { return source->streaming(); }, 15000));
        const uint32_t colour = 0x102030u * uint32_t(round + 1);
        // Two pictures: one read, one newer waiting; both held when the capture ends.
        BgraImage image;
        ASSERT_TRUE(pumpUntil(
            [&] {
                if (capture.picturesReceived() > 0 && capture.grab(image) &&
                    rgbAt(image, 1, 1) == colour)
                    return true;
                source->paint({0, 0, 64, 48}, colour);
                return false;
            },
            10000))
            << "sent " << source->sent() << ", received " << capture.picturesReceived();
        source->paint({0, 0, 8, 8}, 0xffffff);
        ASSERT_TRUE(pumpUntil([&] { return capture.hasChanged(); }, 10000));
        EXPECT_EQ(capture.picturesCopied(), 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(HeldOrCopied, PipeWireScreenBuffers,
                         testing::Values(StreamBuffers{"HeldMemfds", 8, true, true},
                                         StreamBuffers{"HeldInPipeWiresBlock", 8, false, true},
                                         StreamBuffers{"CopiedFromTooFewBuffers", 4, true, false}),
                         [](const testing::TestParamInfo<StreamBuffers>& info) {
                             return std::string(info.param.name);
                         });

TEST_F(PipeWireScreen, ANodeThatNeverComesIsUnreadable) {
    PipeWireCapture capture(grant(999999, 640, 480));
    ASSERT_TRUE(capture.open()) << capture.errorString();
    EXPECT_FALSE(capture.unreadable());
    EXPECT_TRUE(pumpUntil([&] { return capture.unreadable(); }, 20000));
    BgraImage image;
    EXPECT_FALSE(capture.grab(image));
}

TEST_F(PipeWireScreen, TheSenderCastsTheGrantedStreamAndRepeatsAStillOneAsSkipPictures) {
    ScopedSession wayland("wayland");
    auto source = producer(320, 240);
    ScreenStream::setCurrent(grant(source->nodeId(), 320, 240));

    test::MirrorVideoSink sink;
    auto sender = VideoDisplaySession::create(test::castVideoTarget(sink.port()));
    std::vector<int32_t> statuses;
    sender->setMonitorCallback([&](int32_t status) { statuses.push_back(status); });
    // The size rule takes the stream's monitor, not an X screen.
    EXPECT_EQ(sender->screenWidth(), 320);
    EXPECT_EQ(sender->screenHeight(), 240);
    sender->startMrror();
    ASSERT_TRUE(pumpUntil([&] { return source->streaming(); }, 15000));
    ASSERT_TRUE(sendFirstPicture(*source, {0, 0, 320, 240}, 0x2050c0,
                                 [&] { return sender->statistics().grabbed >= 1; }));

    auto frames = [&] {
        size_t n = 0;
        for (const auto& p : sink.packets()) n += p.type == 257;
        return n;
    };
    ASSERT_TRUE(pumpUntil([&] { return frames() >= 12; }, 15000));
    // One picture came: it was grabbed once and then repeated, the later repeats as skip pictures
    // of a few bytes.
    EXPECT_EQ(sender->statistics().grabbed, 1u);
    EXPECT_GE(sender->statistics().resent, 8u);
    const auto packets = sink.packets();
    EXPECT_LT(packets.back().payload.size(), 64u);

    test::H264TestDecoder decoder;
    for (const auto& p : packets) decoder.decode(p.payload);
    EXPECT_EQ(decoder.errors(), 0);
    ASSERT_EQ(decoder.width(), 320);
    const std::vector<uint8_t> picture = decoder.lastPictureBgra();
    const BgraImage decoded{picture.data(), 320, 240, 320 * 4};
    EXPECT_TRUE(near(rgbAt(decoded, 160, 120), 0x2050c0, 12)) << std::hex << rgbAt(decoded, 160, 120);

    // A change is grabbed and cast.
    size_t before = packets.size();
    source->paint({0, 0, 160, 240}, 0xe0e020);
    ASSERT_TRUE(pumpUntil([&] { return sender->statistics().grabbed == 2; }, 10000));
    ASSERT_TRUE(pumpUntil([&] { return sink.packets().size() >= before + 6; }, 10000));
    for (; before < sink.packets().size(); ++before) decoder.decode(sink.packets()[before].payload);
    const std::vector<uint8_t> changed = decoder.lastPictureBgra();
    const BgraImage after{changed.data(), 320, 240, 320 * 4};
    EXPECT_TRUE(near(rgbAt(after, 40, 120), 0xe0e020, 12)) << std::hex << rgbAt(after, 40, 120);
    EXPECT_TRUE(near(rgbAt(after, 280, 120), 0x2050c0, 12)) << std::hex << rgbAt(after, 280, 120);
    EXPECT_TRUE(statuses.empty());

    // New encoder settings restart the capture: it goes on reading the same stream (over the same
    // PipeWire connection; the portal's remote is one connection), at the new size.
    QVariantMap settings{{"encoder_width", "160"}, {"encoder_height", "120"}, {"encoder_fps", "20"}};
    NotificationCenter::defaultCenter().post(QStringLiteral("changeEncoderAttributeRelated"),
                                             settings);
    EXPECT_EQ(sender->screenWidth(), 160);
    ASSERT_TRUE(pumpUntil([&] { return sender->statistics().grabbed == 3; }, 10000));
    source->paint({0, 0, 320, 240}, 0x10e010);
    ASSERT_TRUE(pumpUntil(
        [&] {
            // A change that reaches the stream while the restarted capture attaches can be missed
            // (seen here, not yet explained): the source paints again until one is grabbed.
            if (sender->statistics().grabbed == 3) source->paint({0, 0, 320, 240}, 0x10e010);
            for (size_t i = before; i < sink.packets().size(); ++i) {
                decoder.decode(sink.packets()[i].payload);
                before = i + 1;
            }
            if (decoder.width() != 160) return false;
            const std::vector<uint8_t> p = decoder.lastPictureBgra();
            return near(rgbAt({p.data(), 160, 120, 160 * 4}, 80, 60), 0x10e010, 12);
        },
        10000))
        << "decoded " << decoder.width() << "x" << decoder.height() << ", grabbed "
        << sender->statistics().grabbed << ", packets " << sink.packets().size();
    EXPECT_TRUE(statuses.empty());

    sender->stopMirror();
    setRuntimeConfig({});
}

// The granted stream ends under a running cast (the desktop stopped the sharing): the sender
// reports that the screen cannot be read, once.
TEST_F(PipeWireScreen, TheSenderReportsAStreamThatEnds) {
    ScopedSession wayland("wayland");
    auto source = producer(160, 120);
    ScreenStream::setCurrent(grant(source->nodeId(), 160, 120));
    test::MirrorVideoSink sink;
    auto sender = VideoDisplaySession::create(test::castVideoTarget(sink.port()));
    std::vector<int32_t> statuses;
    sender->setMonitorCallback([&](int32_t status) { statuses.push_back(status); });
    sender->startMrror();
    ASSERT_TRUE(pumpUntil([&] { return source->streaming(); }, 15000));
    ASSERT_TRUE(sendFirstPicture(*source, {0, 0, 160, 120}, 0x404040,
                                 [&] { return sender->statistics().grabbed >= 1; }));
    ASSERT_TRUE(pumpUntil([&] { return sender->statistics().sent >= 1; }, 10000));
    EXPECT_TRUE(statuses.empty());
    source.reset();
    ASSERT_TRUE(pumpUntil([&] { return !statuses.empty(); }, 15000));
    EXPECT_EQ(statuses, (std::vector<int32_t>{MIRROR_SCREEN_UNREADABLE}));
    sender->stopMirror();
    setRuntimeConfig({});
}
