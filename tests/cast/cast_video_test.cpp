// A whole cast's video, end to end: the RTSP session with the application's own parts casts a
// private Xvfb showing a moving pattern to the fake receiver. The processor brand picks the
// sender: "Apple" the capture-session sender, "unknow" (what this system reads) the display-stream
// sender. The receiver's encoder settings arrive in an OPTIONS reply and change the size.
#include <gtest/gtest.h>

#include "Global/RuntimeConfig.h"
#include "ConnectSucceedView/CastClient.h"
#include "ConnectSucceedView/CastPartsFactory.h"
#include "Global/KelvraGlobal.h"
#include "Mirror/VideoStreamSender.h"
#include "Platform/Settings.h"
#include "Rtsp/CastPorts.h"
#include "Rtsp/RTSPClient.h"
#include "support/FakeMirrorReceiver.h"
#include "support/H264TestDecoder.h"
#include "support/MovingPattern.h"
#include "support/PrivateXvfb.h"
#include "support/TestUtil.h"

using namespace kelvra;
using kelvra::test::FakeMirrorReceiver;
using kelvra::test::H264TestDecoder;
using Packet = FakeMirrorReceiver::VideoPacket;

namespace {

constexpr int kScreenWidth = 1440;
constexpr int kScreenHeight = 900;

struct Brand {
    const char* brand;
    int encodeWidth;  // for the 1440 x 900 screen
    int encodeHeight;
};

void PrintTo(const Brand& b, std::ostream* os) { *os << b.brand; }

size_t framesFrom(const std::vector<Packet>& packets, size_t from) {
    size_t n = 0;
    for (size_t i = from; i < packets.size(); ++i) n += packets[i].type == 257;
    return n;
}

// Decodes packets[from...] and returns the decoder.
std::unique_ptr<H264TestDecoder> decodeFrom(const std::vector<Packet>& packets, size_t from) {
    auto decoder = std::make_unique<H264TestDecoder>();
    for (size_t i = from; i < packets.size(); ++i)
        decoder->decode(reinterpret_cast<const uint8_t*>(packets[i].payload.constData()),
                        size_t(packets[i].payload.size()));
    return decoder;
}

class CastVideoTest : public testing::TestWithParam<Brand> {
protected:
    static void SetUpTestSuite() {
        xvfb_ = new test::PrivateXvfb;
        ASSERT_TRUE(xvfb_->start(kScreenWidth, kScreenHeight, 24)) << xvfb_->errorString();
    }
    static void TearDownTestSuite() {
        delete xvfb_;
        xvfb_ = nullptr;
    }

    void SetUp() override {
        ASSERT_TRUE(xvfb_ && xvfb_->isRunning());
        Settings::reopenStandard();
        KelvraGlobal::resetForTesting();
        KelvraGlobal::setMacCpuChipBrand(QString::fromLatin1(GetParam().brand));
        test::changeConfig([&](RuntimeConfig& c) { c.cast = fake_.castPorts(); });
        test::changeConfig([&](RuntimeConfig& c) { c.captureDisplay = xvfb_->display(); });
    }
    void TearDown() override {
        pattern_.stop();
        // A test that ended mid-way stops its cast before it lets go: the session and its senders
        // may still report while the connections close, and their reports go to this fixture.
        if (client_) {
            client_->stopMirror();
            client_->setMonitorCallback({});
        }
        client_.reset();
        test::pumpFor(50);
        setRuntimeConfig({});
        setRuntimeConfig({});
        KelvraGlobal::resetForTesting();
    }

    static test::PrivateXvfb* xvfb_;
    test::ScopedHome home_;
    FakeMirrorReceiver fake_;
    test::MovingPattern pattern_;
    std::shared_ptr<RTSPClient> client_;
    std::vector<int32_t> statuses_;
};

test::PrivateXvfb* CastVideoTest::xvfb_ = nullptr;

}  // namespace

TEST_P(CastVideoTest, CastsTheScreenAndFollowsTheReceiversSettings) {
    const Brand& brand = GetParam();
    ASSERT_TRUE(pattern_.start(xvfb_->display(), kScreenWidth, kScreenHeight, 30));
    Device d;
    d.setMHostIp(QStringLiteral("127.0.0.1"));
    client_ = RTSPClient::create(makeDevice(d), defaultCastPartsFactory(), rtspClientContext());
    EXPECT_EQ(client_->isCpuBrandOfApple(), std::string(brand.brand) == "Apple");
    client_->setMonitorCallback([this](int32_t s) { statuses_.push_back(s); });
    client_->startMrror();
    ASSERT_TRUE(test::pumpUntil([&] { return framesFrom(fake_.videoPackets(), 0) >= 6; }, 30000));
    EXPECT_EQ(fake_.videoConnectionsAccepted(), 1);

    auto packets = fake_.videoPackets();
    EXPECT_EQ(packets.front().type, 256);
    for (const Packet& p : packets) {
        EXPECT_TRUE(p.reservedZero);
        EXPECT_TRUE(p.type == 256 || p.type == 257);
    }
    auto decoder = decodeFrom(packets, 0);
    EXPECT_EQ(decoder->errors(), 0);
    EXPECT_EQ(decoder->width(), brand.encodeWidth);
    EXPECT_EQ(decoder->height(), brand.encodeHeight);

    // A receiver asking for 1280 x 720: the screen fits it as 1152 x 720; codec data of that size
    // comes, and every frame after it carries that size. (Codec data of the old size may come
    // before it: the encoder opened again with a second thread when one cannot keep up, as on a
    // busy machine.)
    const size_t before = fake_.videoPackets().size();
    fake_.setOptionsReplyBody(
        R"({"casting_win_width":1280,"casting_win_height":720,"Framerate":20,"feature":1})");
    size_t codecAt = 0;
    size_t searchFrom = before;  // codec data before this index is of the old size
    ASSERT_TRUE(test::pumpUntil(
        [&] {
            packets = fake_.videoPackets();
            for (size_t i = searchFrom; i < packets.size(); ++i) {
                if (packets[i].type != 256) continue;
                // The size: of the first frame after the codec data.
                size_t frame = i + 1;
                while (frame < packets.size() && packets[frame].type != 257) ++frame;
                if (frame == packets.size()) return false;
                H264TestDecoder first;
                for (size_t k : {i, frame})
                    first.decode(reinterpret_cast<const uint8_t*>(packets[k].payload.constData()),
                                 size_t(packets[k].payload.size()));
                if (first.width() != 1152 || first.height() != 720) {
                    searchFrom = i + 1;
                    continue;
                }
                codecAt = i;
                return framesFrom(packets, i) >= 4;
            }
            return false;
        },
        30000));
    decoder = decodeFrom(packets, codecAt);
    EXPECT_EQ(decoder->errors(), 0);
    EXPECT_GE(decoder->pictures(), 4);
    EXPECT_EQ(decoder->width(), 1152);
    EXPECT_EQ(decoder->height(), 720);
    fake_.setOptionsReplyBody({});

    // The end of the cast closes the video connection without a report.
    client_->stopMirror();
    ASSERT_TRUE(test::pumpUntil([&] { return !client_->isBusy(); }, 5000));
    ASSERT_TRUE(test::pumpUntil([&] { return fake_.videoConnectionsEnded() == 1; }, 10000));
    const size_t atEnd = fake_.videoPackets().size();
    test::pumpFor(300);  // no new connection and nothing more: only its absence shows it
    EXPECT_EQ(fake_.videoPackets().size(), atEnd);
    EXPECT_EQ(fake_.videoConnectionsAccepted(), 1);
    EXPECT_EQ(statuses_, std::vector<int32_t>{MIRROR_SOCKET_CONNECT_SUCCESS});
}

INSTANTIATE_TEST_SUITE_P(Brands, CastVideoTest,
                         testing::Values(Brand{"Apple", 1440, 904}, Brand{"unknow", 1440, 900}),
                         [](const testing::TestParamInfo<Brand>& info) {
                             return std::string(info.param.brand) == "Apple"
                                        ? "CaptureSessionSender"
                                        : "DisplayStreamSender";
                         });
