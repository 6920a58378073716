// The extended screen's virtual display on private Xvfb servers. Xvfb keeps the size it was
// started with, so the display goes into free room to the right of the monitors: a wide Xvfb whose
// primary monitor covers only its left part takes it; a screen without that room reports that it
// cannot, and the connected view's extended-screen entry stays disabled with a tip. A cast of the
// extended screen sends the pictures of the virtual region, and reverse control places the pointer
// on it.
#include <gtest/gtest.h>

#include <QAction>
#include <QLabel>

#include "Others/FlatButton.h"

#include "ConnectSucceedView/CastClient.h"
#include "ConnectSucceedView/CastPartsFactory.h"
#include "ConnectSucceedView/ConnectSucceedViewController.h"
#include "Global/KelvraGlobal.h"
#include "KRVirtualExtendDisplay/KRVirtualExtendDisplay.h"
#include "Mirror/VideoStreamSender.h"
#include "Global/settings.h"
#include "Platform/Settings.h"
#include "Platform/VirtualDisplay.h"
#include "Platform/X11Pointer.h"
#include "RemoteControl/RemoteInputEvent.h"
#include "Global/RuntimeConfig.h"
#include "Rtsp/CastPorts.h"
#include "Rtsp/RTSPClient.h"
#include "support/FakeMirrorReceiver.h"
#include "support/H264TestDecoder.h"
#include "support/PrivateXvfb.h"
#include "support/TestUtil.h"
#include "support/XcbPainter.h"

using namespace kelvra;
using kelvra::test::FakeMirrorReceiver;

namespace {

constexpr int kMainWidth = 1280;
constexpr int kMainHeight = 800;

class VirtualDisplayTest : public testing::Test {
protected:
    void SetUp() override {
        oldDisplay_ = qgetenv("DISPLAY");
        Settings::reopenStandard();
        KelvraGlobal::resetForTesting();
        test::fileShareOnLoopback();
    }
    void TearDown() override {
        qputenv("DISPLAY", oldDisplay_);
        KelvraGlobal::resetForTesting();
    }
    // A wide server whose primary monitor (taking over its output) is its left 1280 x 800.
    void startWide() {
        ASSERT_TRUE(xvfb_.start(kMainWidth + 2560, 1600, 24)) << xvfb_.errorString();
        ASSERT_TRUE(painter_.open(xvfb_.display()));
        ASSERT_TRUE(painter_.setMonitorOverFirstOutput("main", 0, 0, kMainWidth, kMainHeight));
        qputenv("DISPLAY", QByteArray::fromStdString(xvfb_.display()));
    }

    QByteArray oldDisplay_;
    test::ScopedHome home_;
    test::PrivateXvfb xvfb_;
    test::XcbPainter painter_;
};

TEST_F(VirtualDisplayTest, CreatedRightOfTheMonitorsEnabledAndRemoved) {
    startWide();
    {
        KRVirtualExtendDisplay display;
        EXPECT_EQ(display.getKRVirtualExtendDisplayId(), 0u);
        EXPECT_FALSE(KRVirtualExtendDisplay::isEnableGetFrame());
        EXPECT_TRUE(KRVirtualExtendDisplay::isSupported(xvfb_.display()));
        ASSERT_TRUE(display.create(xvfb_.display()));
        const uint32_t id = display.getKRVirtualExtendDisplayId();
        EXPECT_NE(id, 0u);
        EXPECT_EQ(KRVirtualExtendDisplay::currentRect(), (ScreenRect{kMainWidth, 0, 2560, 1600}));
        // The server's screen-change notification enables it.
        EXPECT_TRUE(test::pumpUntil([] { return KRVirtualExtendDisplay::isEnableGetFrame(); }));
        // A second creation changes nothing.
        EXPECT_TRUE(display.create(xvfb_.display()));
        EXPECT_EQ(display.getKRVirtualExtendDisplayId(), id);
        // While it is there, a second one has no room.
        EXPECT_FALSE(KRVirtualExtendDisplay::isSupported(xvfb_.display()));

        display.destory();
        EXPECT_EQ(display.getKRVirtualExtendDisplayId(), 0u);
        EXPECT_TRUE(KRVirtualExtendDisplay::currentRect().isEmpty());
        EXPECT_TRUE(KRVirtualExtendDisplay::isEnableGetFrame());  // the flag stays
        // Gone from the server: the room is free again, and a new one can be made.
        EXPECT_TRUE(KRVirtualExtendDisplay::isSupported(xvfb_.display()));
        ASSERT_TRUE(display.create(xvfb_.display()));
        EXPECT_TRUE(test::pumpUntil([] { return KRVirtualExtendDisplay::isEnableGetFrame(); }));
    }
    // The object's end removed it.
    EXPECT_TRUE(KRVirtualExtendDisplay::isSupported(xvfb_.display()));
}

// In a Wayland session the extended screen is not offered, even where Xwayland could take it.
TEST_F(VirtualDisplayTest, AWaylandSessionHasNoExtendedScreen) {
    startWide();
    ASSERT_TRUE(KRVirtualExtendDisplay::isSupported(xvfb_.display()));
    qputenv("XDG_SESSION_TYPE", "wayland");
    QString tip;
    EXPECT_FALSE(KRVirtualExtendDisplay::isSupported(xvfb_.display(), &tip));
    EXPECT_TRUE(tip.contains(QStringLiteral("Wayland"))) << tip.toStdString();
    qunsetenv("XDG_SESSION_TYPE");
}

TEST_F(VirtualDisplayTest, AScreenThatCannotGrowReportsIt) {
    ASSERT_TRUE(xvfb_.start(kMainWidth, kMainHeight, 24)) << xvfb_.errorString();
    std::string why;
    EXPECT_FALSE(VirtualDisplay::canCreate(xvfb_.display(), 2560, 1600, &why));
    EXPECT_NE(why.find("cannot grow its screen to 3840 x 1600 (largest 1280 x 800)"),
              std::string::npos)
        << why;
    KRVirtualExtendDisplay display;
    EXPECT_FALSE(display.create(xvfb_.display()));
    EXPECT_EQ(display.getKRVirtualExtendDisplayId(), 0u);
    QString tip;
    EXPECT_FALSE(KRVirtualExtendDisplay::isSupported(xvfb_.display(), &tip));
    EXPECT_TRUE(tip.contains(QStringLiteral("2560 x 1600"))) << tip.toStdString();
}

// The connected view offers the extended screen only where the X server can take the display;
// elsewhere the entry is disabled and its tip says why.
TEST_F(VirtualDisplayTest, TheCastSourceEntryFollowsTheServer) {
    ASSERT_TRUE(xvfb_.start(kMainWidth, kMainHeight, 24)) << xvfb_.errorString();
    qputenv("DISPLAY", QByteArray::fromStdString(xvfb_.display()));
    KelvraGlobal::setIsWindowReceiver(true);  // no heartbeat to the address below
    Device d;
    d.setMHostIp(QStringLiteral("192.168.10.24"));
    KelvraGlobal::setChoseDevice(makeDevice(d));
    {
        ConnectSucceedViewController view(KelvraGlobal::getChoseDevice());
        QAction* entry = view.connectSucceed_castFromExpandScreen();
        EXPECT_FALSE(entry->isEnabled());
        EXPECT_TRUE(entry->toolTip().contains(QStringLiteral("cannot grow its screen")))
            << entry->toolTip().toStdString();
    }
    xvfb_.stop();
    startWide();
    ConnectSucceedViewController view(KelvraGlobal::getChoseDevice());
    EXPECT_TRUE(view.connectSucceed_castFromExpandScreen()->isEnabled());
    // (an action without a tip of its own shows its text)
    EXPECT_EQ(view.connectSucceed_castFromExpandScreen()->toolTip(),
              view.connectSucceed_castFromExpandScreen()->text());
}

// The extended screen cast with the application's parts: the receiver gets the virtual region's
// pictures (green), not the main monitor's (blue), and reverse control's 5500 lands in the middle
// of the virtual display.
TEST_F(VirtualDisplayTest, CastsTheVirtualRegionAndPointsIntoIt) {
    startWide();
    painter_.fillRect(painter_.root(), 0, 0, kMainWidth, 1600, 0x0000ff);
    painter_.fillRect(painter_.root(), kMainWidth, 0, 2560, 1600, 0x00ff00);
    painter_.sync();
    FakeMirrorReceiver fake;
    test::changeConfig([&](RuntimeConfig& c) { c.cast = fake.castPorts(); });
    test::changeConfig([&](RuntimeConfig& c) { c.captureDisplay = xvfb_.display(); });
    KelvraGlobal::setCastSourceType(1);
    // The user allowed reverse control.
    Settings::standard().setString(QStringLiteral("true"), defaults_key::ReverseControlAllowed);
    Device d;
    d.setMHostIp(QStringLiteral("127.0.0.1"));
    auto client = RTSPClient::create(makeDevice(d), defaultCastPartsFactory(), rtspClientContext());
    client->startMrror();
    ASSERT_TRUE(test::pumpUntil(
        [&] {
            for (const auto& p : fake.videoPackets())
                if (p.type == 257) return true;
            return false;
        },
        20000));
    EXPECT_EQ(fake.requestsOf(FakeMirrorReceiver::Kind::SetupVideo)
                  .front()
                  .stream()
                  .value(QStringLiteral("extend_screen")),
              QVariant(qint64(1)));
    test::H264TestDecoder decoder;
    for (const auto& p : fake.videoPackets())
        decoder.decode(reinterpret_cast<const uint8_t*>(p.payload.constData()),
                       size_t(p.payload.size()));
    ASSERT_GT(decoder.width(), 0);
    EXPECT_EQ(decoder.width() * 1600, decoder.height() * 2560);  // the virtual display's shape
    const std::vector<uint8_t> bgra = decoder.lastPictureBgra();
    ASSERT_FALSE(bgra.empty());
    const size_t middle =
        (size_t(decoder.height() / 2) * decoder.width() + decoder.width() / 2) * 4;
    EXPECT_LT(bgra[middle + 0], 60);   // blue
    EXPECT_GT(bgra[middle + 1], 190);  // green
    EXPECT_LT(bgra[middle + 2], 60);   // red

    ASSERT_TRUE(test::pumpUntil([&] { return fake.remoteControlConnectionsAccepted() == 1; }));
    fake.sendRemoteControl(RemoteInputEvent{8, 5500, 0, 0}.encode() +
                           RemoteInputEvent{9, 5500, 0, 0}.encode());
    X11Pointer pointer;
    ASSERT_TRUE(pointer.open(xvfb_.display()));
    EXPECT_TRUE(test::pumpUntil([&] {
        const X11Pointer::Position p = pointer.query();
        return p.x == kMainWidth + 1280 && p.y == 800;
    }));

    client->stopMirror();
    ASSERT_TRUE(test::pumpUntil([&] { return !client->isBusy(); }, 10000));
    client->setMonitorCallback({});
    client.reset();
    // The end of the cast removed the display.
    EXPECT_TRUE(test::pumpUntil([&] { return KRVirtualExtendDisplay::currentRect().isEmpty(); }));
    setRuntimeConfig({});
}

}  // namespace
