// The preview window against a fake receiver's control port on loopback: the mirror start and
// stop, the toolbar and its master-control gating, the watchdog's resends and its close, touches,
// long presses, typed text and keys, the closing paths, the pictures of the decoder (colour bars
// made with libx264) on the display, the portrait size rule, and the connected session's side
// (the "View screen" button, "ifpWindowWillClose", mirror mode 0, a re-established connection).
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include "ConnectSucceedView/ConnectSucceedViewController.h"
#include "Global/KelvraGlobal.h"
#include "Global/RuntimeConfig.h"
#include "HostPreview/HostPreviewSession.h"
#include "HostPreview/HostPreviewWindowController.h"
#include "HostPreview/PreviewInput.h"
#include "HostPreview/PreviewVideoView.h"
#include "HostPreview/PreviewVersionTwo/DecodeH264/H264Decoder.h"
#include "Kelvra/MainWindow.h"
#include "MasterControlWarnWindow/MasterControlWarnWindowController.h"
#include "Others/FlatButton.h"
#include "Platform/NotificationCenter.h"
#include "Platform/Resources.h"
#include "Platform/Settings.h"
#include "support/TestRsaKey.h"
#include "support/ColourBars.h"
#include "support/FakeReceiver.h"
#include "support/PreviewWindowFixture.h"
#include "support/PrivateXvfb.h"
#include "support/TestUtil.h"

using namespace kelvra;
using test::pumpFor;
using test::pumpUntil;

namespace {

const QByteArray kMirrorStart = "TVMirrorStart\r\n0\r\n";
const QByteArray kMirrorStop = "TVMirrorStop\r\n0\r\n";

// ---- Rules ------------------------------------------------------------------------------------------

TEST(PreviewInputTest, PositionsMapToTheReceiversScreen) {
    struct Case {
        double x, y, w, h;
        std::optional<ReceiverPoint> expected;
    };
    const std::vector<Case> cases = {
        {0, 0, 960, 540, ReceiverPoint{0, 0}},
        {320, 180, 640, 360, ReceiverPoint{640, 360}},
        {960, 540, 960, 540, ReceiverPoint{1280, 720}},   // right and bottom edges
        {-10, 600, 960, 540, ReceiverPoint{-13, 800}},    // a release outside is still sent
        {100.9, 50.9, 405, 720, ReceiverPoint{318, 50}},  // truncated toward zero
        {10, 10, 0, 540, std::nullopt},                   // no width: nothing
        {10, 10, 960, 0, std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(preview_input::mapToReceiver(c.x, c.y, c.w, c.h), c.expected)
            << c.x << "," << c.y << " in " << c.w << "x" << c.h;
    EXPECT_EQ(preview_input::touchCommand(TouchAction::Move, {12, 34}),
              QByteArray("MIRRORTOUCHEVENT\r\n2\r\n{12,34}\r\n"));
    EXPECT_EQ(preview_input::longPressCommand({5, 6}),
              QByteArray("SWICHEVENT\r\n1\r\n\r\nTOUCHLOGNPRESS\r\n{5,6}\r\n"));
}

TEST(PreviewInputTest, MovesAreThrottledKeysMappedAndThePortraitWindowSized) {
    MoveThrottle throttle;
    EXPECT_TRUE(throttle.take(1000.4));
    EXPECT_FALSE(throttle.take(1010));  // 10 ms later
    EXPECT_FALSE(throttle.take(1015));  // 15 ms: not yet
    EXPECT_TRUE(throttle.take(1016));
    EXPECT_EQ(throttle.curTime(), 1016);

    EXPECT_EQ(preview_input::receiverKeyCode(Qt::Key_Return), 66);
    EXPECT_EQ(preview_input::receiverKeyCode(Qt::Key_Enter), 66);
    EXPECT_EQ(preview_input::receiverKeyCode(Qt::Key_Backspace), 67);
    EXPECT_EQ(preview_input::receiverKeyCode(Qt::Key_Delete), 112);
    EXPECT_EQ(preview_input::receiverKeyCode(Qt::Key_A), std::nullopt);

    EXPECT_EQ(preview_input::portraitWindowSize(900, 24), (preview_input::WindowSize{490, 872}));
    EXPECT_EQ(preview_input::portraitWindowSize(1080, 25), (preview_input::WindowSize{588, 1047}));
    EXPECT_EQ(preview_input::portraitWindowSize(1080, 0), (preview_input::WindowSize{603, 1072}));
}

// ---- The window against a fake receiver -------------------------------------------------------------

class HostPreviewTest : public test::PreviewWindowFixture {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(PreviewWindowFixture::SetUp());
        test::fileShareOnLoopback();
        Device d;
        d.setMHostIp(QStringLiteral("127.0.0.1"));
        d.setMDevicename(QStringLiteral("Meeting room"));
        KelvraGlobal::setChoseDevice(makeDevice(d));
        decoder_ = H264Decoder::create({.watchdogIntervalMs = watchdogMs_});
        closeNotes_ = NotificationCenter::defaultCenter().observe(
            QStringLiteral("ifpWindowWillClose"), [this](const Notification&) { ++closeNotes; });
    }
    void feedBars(int width, int height, int count) {
        const test::ColourBarStream s = test::colourBarStream(width, height, count);
        decoder_->decodeFrameData(reinterpret_cast<const uint8_t*>(s.codecData.data()),
                                  int32_t(s.codecData.size()), 0, "127.0.0.1");
        for (const std::string& p : s.pictures) {
            decoder_->decodeFrameData(reinterpret_cast<const uint8_t*>(p.data()), int32_t(p.size()),
                                      1, "127.0.0.1");
            QCoreApplication::processEvents();
        }
    }
    QWidget* view() const { return window_->videoView(); }
    QString noticeIdentifier() const {
        auto* warn = MasterControlWarnWindowController::sharedInteractionTipWindow();
        return warn->isVisible() ? warn->masterConWarn_button()->identifier() : QString();
    }

    int watchdogMs_ = 4000;
    NotificationCenter::Token closeNotes_;
    int closeNotes = 0;
};

TEST_F(HostPreviewTest, StartsTheMirrorShowsThePicturesAndStopsWhenClosed) {
    open();
    EXPECT_TRUE(KelvraGlobal::getIsHostPreview());
    EXPECT_TRUE(window_->loadingTipTextField()->isVisible());
    EXPECT_TRUE(decoder_->isDetectingFirstFrame());
    feedBars(320, 180, 8);
    ASSERT_TRUE(pumpUntil([&] { return window_->videoView()->picture() != nullptr; }));
    EXPECT_FALSE(window_->loadingTipTextField()->isVisible());
    // The display shows the bars stretched over the whole view.
    const QImage shot = view()->grab().toImage();
    for (int bar = 0; bar < 8; ++bar) {
        const int x = shot.width() * bar / 8 + shot.width() / 16;
        const QColor got = shot.pixelColor(x, shot.height() / 2);
        EXPECT_TRUE(test::coloursClose(got, test::colourBarAt(x, shot.width()), 24))
            << "bar " << bar << ": " << got.name().toStdString();
    }
    // The title bar's close button: stop, and "ifpWindowWillClose" half a second later.
    window_->close();
    EXPECT_TRUE(received(kMirrorStop));
    EXPECT_FALSE(KelvraGlobal::getIsHostPreview());
    EXPECT_EQ(closeNotes, 0);
    EXPECT_TRUE(pumpUntil([&] { return closeNotes == 1; }));
    // The decoder's session ends 0.3 s after the close.
    EXPECT_TRUE(pumpUntil([&] { return !decoder_->isSessionInitialized(); }));
    EXPECT_FALSE(decoder_->isDetectingFirstFrame());
}

TEST_F(HostPreviewTest, MouseAndKeyboardBecomeTheReceiversTouchesTextAndKeys) {
    open();
    window_->resize(960, window_->height());
    ASSERT_TRUE(pumpUntil([&] { return bytes().contains(kMirrorStart); }));
    // Mouse events as the window system delivers them (QTest takes the point 0,0 for the centre).
    auto mouse = [&](QEvent::Type type, Qt::MouseButton button, Qt::MouseButtons held, QPointF at) {
        QMouseEvent e(type, at, view()->mapToGlobal(at), button, held, Qt::NoModifier);
        QApplication::sendEvent(view(), &e);
    };
    // A click at the top-left corner.
    mouse(QEvent::MouseButtonPress, Qt::LeftButton, Qt::LeftButton, {0, 0});
    mouse(QEvent::MouseButtonRelease, Qt::LeftButton, Qt::NoButton, {0, 0});
    EXPECT_TRUE(received("MIRRORTOUCHEVENT\r\n0\r\n{0,0}\r\n")) << bytes().toStdString();
    EXPECT_TRUE(received("MIRRORTOUCHEVENT\r\n1\r\n{0,0}\r\n"));
    // A drag inside: one move; the release at the bottom-right corner maps to {1280,720}.
    const QSizeF s = view()->size();
    mouse(QEvent::MouseButtonPress, Qt::LeftButton, Qt::LeftButton,
          {s.width() / 2, s.height() / 2});
    mouse(QEvent::MouseMove, Qt::NoButton, Qt::LeftButton, {s.width() / 4, s.height() / 4});
    mouse(QEvent::MouseMove, Qt::NoButton, Qt::LeftButton, {s.width() / 8, s.height() / 8});
    mouse(QEvent::MouseButtonRelease, Qt::LeftButton, Qt::NoButton, {s.width(), s.height()});
    EXPECT_TRUE(received("MIRRORTOUCHEVENT\r\n2\r\n{320,180}\r\n"));
    EXPECT_TRUE(received("MIRRORTOUCHEVENT\r\n1\r\n{1280,720}\r\n"));
    EXPECT_EQ(bytes().count("MIRRORTOUCHEVENT\r\n2\r\n"), 1);  // the second move came too soon
    // A right click: only the long press, once, at the release.
    mouse(QEvent::MouseButtonPress, Qt::RightButton, Qt::RightButton,
          {s.width() / 2, s.height() / 2});
    mouse(QEvent::MouseButtonRelease, Qt::RightButton, Qt::NoButton,
          {s.width() / 2, s.height() / 2});
    EXPECT_TRUE(received("SWICHEVENT\r\n1\r\n\r\nTOUCHLOGNPRESS\r\n{640,360}\r\n"));
    EXPECT_EQ(bytes().count("MIRRORTOUCHEVENT\r\n0\r\n"), 2);
    // Typing goes through the hidden field, which empties after each change.
    QLineEdit* field = window_->input_touch_textField();
    QTest::keyClicks(field, "h");
    QKeyEvent typed(QEvent::KeyPress, Qt::Key_Eacute, Qt::NoModifier, QStringLiteral("é"));
    QApplication::sendEvent(field, &typed);
    EXPECT_TRUE(field->text().isEmpty());
    EXPECT_TRUE(received("CONTENT\r\n1\r\n1 h\r\n\r\n"));
    EXPECT_TRUE(received(QStringLiteral("CONTENT\r\n1\r\n1 é\r\n\r\n").toUtf8()));
    QTest::keyClick(field, Qt::Key_Return);
    QTest::keyClick(field, Qt::Key_Backspace);
    QTest::keyClick(field, Qt::Key_Delete);
    QTest::keyClick(field, Qt::Key_A);
    EXPECT_TRUE(received("KEYEVENT\r\n112\r\n\r\n"));
    const QByteArray all = bytes();
    EXPECT_TRUE(
        all.contains("KEYEVENT\r\n66\r\n\r\nKEYEVENT\r\n67\r\n\r\nKEYEVENT\r\n112\r\n\r\n"));
    // Back and Home.
    window_->btnTVBack()->trigger();
    window_->btnTVHome()->trigger();
    EXPECT_TRUE(received("KEYEVENT\r\n4\r\n\r\nKEYEVENT\r\n3\r\n\r\n"));
}

TEST_F(HostPreviewTest, UnderMasterControlTheMirrorModeGatesTheToolbar) {
    KelvraGlobal::setIsSupportMasterCon(true);
    KelvraGlobal::setMirrorMode(2);
    open();
    struct Case {
        QAction* action;
        const char* identifier;
    };
    for (const Case& c :
         {Case{window_->btnTVBack(), "TVBack_forbid"}, Case{window_->btnTVHome(), "TVHome_forbid"},
          Case{window_->btnTVPen(), "TVPen_forbid"},
          Case{window_->btnTVDelete(), "TVDelete_forbid"}}) {
        c.action->trigger();
        EXPECT_EQ(noticeIdentifier(), QString::fromLatin1(c.identifier));
    }
    pumpFor(100);
    EXPECT_FALSE(bytes().contains("KEYEVENT"));
    // "mirrorModeBecomeOnlyView" shows the pen's notice too.
    MasterControlWarnWindowController::sharedInteractionTipWindow()->close();
    NotificationCenter::defaultCenter().post(QStringLiteral("mirrorModeBecomeOnlyView"));
    EXPECT_EQ(noticeIdentifier(), QStringLiteral("TVPen_forbid"));
    // Mode 3 lets the keys through; mode 0 closes the window, without "ifpWindowWillClose".
    KelvraGlobal::setMirrorMode(3);
    window_->btnTVHome()->trigger();
    EXPECT_TRUE(received("KEYEVENT\r\n3\r\n\r\n"));
    KelvraGlobal::setMirrorMode(0);
    window_->btnTVBack()->trigger();
    EXPECT_FALSE(window_->isVisible());
    EXPECT_TRUE(received(kMirrorStop));
    pumpFor(700);
    EXPECT_EQ(closeNotes, 0);
    EXPECT_FALSE(bytes().contains("KEYEVENT\r\n4"));
}

class HostPreviewWatchdogTest : public HostPreviewTest {
protected:
    HostPreviewWatchdogTest() { watchdogMs_ = 100; }
};

TEST_F(HostPreviewWatchdogTest, AReceiverThatNeverMirrorsIsAskedTwiceMoreThenTheWindowCloses) {
    open();
    EXPECT_TRUE(received(kMirrorStart, 3));
    ASSERT_TRUE(pumpUntil([&] { return !window_->isVisible(); }, kTimeoutMs));
    EXPECT_TRUE(received(kMirrorStop));
    EXPECT_EQ(bytes().count(kMirrorStart), 3);
    pumpFor(700);
    EXPECT_EQ(closeNotes, 0);
    // The window did not go silently: the notice says why.
    EXPECT_EQ(noticeIdentifier(), QStringLiteral("IfpNoAnswer_forbid"));
    EXPECT_EQ(MasterControlWarnWindowController::sharedInteractionTipWindow()
                  ->masterConWarn_multiText()
                  ->text(),
              KLocalized("PreviewNoAnswer"));
}

// A receiver that sends no picture: the tip says that the picture is awaited, after the limit that
// the receiver did not answer, and a picture that comes later still replaces it.
TEST_F(HostPreviewTest, WithoutAPictureTheTipSaysTheReceiverDidNotAnswer) {
    test::changeConfig([](RuntimeConfig& c) { c.previewPictureLimitMs = 300; });
    open();
    QLabel* tip = window_->loadingTipTextField();
    EXPECT_TRUE(tip->isVisible());
    EXPECT_EQ(tip->text(), KLocalized("LoadPreviewV2Tips"));
    ASSERT_TRUE(pumpUntil([&] { return tip->text() == KLocalized("PreviewNoAnswer"); }));
    EXPECT_TRUE(tip->isVisible());
    EXPECT_TRUE(window_->isVisible());
    feedBars(320, 180, 8);
    ASSERT_TRUE(pumpUntil([&] { return window_->videoView()->picture() != nullptr; }));
    EXPECT_FALSE(tip->isVisible());
}

TEST_F(HostPreviewTest, TheReceiversAbnormalEndClosesTheWindowWithANotice) {
    open();
    std::thread([&] { decoder_->exitPreviewForAbnormalBySelf(); }).join();
    ASSERT_TRUE(pumpUntil([&] { return !window_->isVisible(); }));
    EXPECT_EQ(noticeIdentifier(), QStringLiteral("IfpForbid_forbid"));
    EXPECT_TRUE(received(kMirrorStop));
}

TEST_F(HostPreviewTest, ThePortraitWindowFollowsTheSizeRule) {
    open(true);
    const preview_input::WindowSize size = preview_input::portraitWindowSize(
        VerticalHostPreviewWindowController::screenRect().height(),
        VerticalHostPreviewWindowController::mainMenuBarHeight());
    EXPECT_EQ(window_->size(), QSize(size.width, size.height));
    EXPECT_FALSE(window_->windowFlags() & Qt::WindowMaximizeButtonHint);
}

TEST_F(HostPreviewTest, TheConnectedViewOpensBringsBackAndDropsThePreview) {
    // The built-in receiver's key is set, as the screen view needs it.
    Settings::standard().setString(QString::fromStdString(test::TestRsaKey::shared().privatePem),
                                   "MirrorReceiverPrivateKey");
    MainWindow main;
    KelvraGlobal::setOnlyWindow(&main);
    auto* connected = new ConnectSucceedViewController(KelvraGlobal::getChoseDevice(), &main);
    connected->setPreviewDecoder(decoder_);
    main.setCentralWidget(connected);
    main.show();
    // Without master control "View screen" opens the landscape window for rotation 0.
    connected->connectSucceed_ifpButton()->click();
    HostPreviewWindowController* landscape = connected->hostPreviewWindowController();
    ASSERT_TRUE(landscape);
    EXPECT_TRUE(landscape->isVisible());
    EXPECT_TRUE(received(kMirrorStart));
    // A second click brings it to the front and opens nothing new.
    connected->connectSucceed_ifpButton()->click();
    EXPECT_EQ(connected->hostPreviewWindowController(), landscape);
    // A re-established connection with the window's socket still connected asks nothing more.
    connected->judgeIfpReconnect();
    pumpFor(100);
    EXPECT_EQ(bytes().count(kMirrorStart), 1);
    // Closed by the user: the reference goes after "ifpWindowWillClose".
    landscape->close();
    EXPECT_TRUE(received(kMirrorStop));
    ASSERT_TRUE(pumpUntil([&] { return !connected->hostPreviewWindowController(); }));
    // The receiver turns to 90 degrees while the landscape window is open: it closes, and the
    // portrait window opens half a second later; turning to 270 keeps the portrait one.
    connected->startIfpOperator();
    ASSERT_TRUE(connected->hostPreviewWindowController());
    KelvraGlobal::setServerRotation(90);
    connected->serverRotationChangedOperatePack(90);
    EXPECT_FALSE(connected->hostPreviewWindowController());
    EXPECT_FALSE(connected->verticalHostPreviewWindowController());
    ASSERT_TRUE(pumpUntil([&] { return connected->verticalHostPreviewWindowController(); }));
    HostPreviewWindowController* portrait = connected->verticalHostPreviewWindowController();
    EXPECT_TRUE(portrait->isVisible());
    KelvraGlobal::setServerRotation(270);
    connected->serverRotationChangedOperatePack(270);
    pumpFor(700);
    EXPECT_EQ(connected->verticalHostPreviewWindowController(), portrait);
    EXPECT_TRUE(pumpUntil([&] { return receiver_->connectionCount() == 3; }));
    // Mirror mode 0 under master control closes it.
    connected->closePreviewWindows();
    EXPECT_FALSE(connected->verticalHostPreviewWindowController()->isVisible());
    EXPECT_FALSE(KelvraGlobal::getIsHostPreview());
    // Another rotation opens nothing.
    KelvraGlobal::setServerRotation(45);
    connected->dropPreviewWindows();
    connected->startIfpOperator();
    EXPECT_FALSE(connected->verticalHostPreviewWindowController());
    EXPECT_FALSE(connected->hostPreviewWindowController());
}

// Runs in a child process on a private display (see below): the landscape window with the bars.
TEST_F(HostPreviewTest, GrabOnDisplay) {
    const QString dir = qEnvironmentVariable("KELVRA_PREVIEW_GRAB_DIR");
    if (dir.isEmpty()) GTEST_SKIP() << "runs only as the child of GrabsOnAPrivateXServer";
    open();
    feedBars(1280, 720, 8);
    ASSERT_TRUE(pumpUntil([&] { return window_->videoView()->picture() != nullptr; }));
    pumpFor(200);
    ASSERT_TRUE(window_->grab().save(dir + "/preview_window.png"));
}

TEST(HostPreviewOnX, GrabsOnAPrivateXServerAtScaleOneAndTwo) {
    test::PrivateXvfb xvfb;
    if (!xvfb.start(1920, 1080)) GTEST_SKIP() << "no Xvfb: " << xvfb.errorString();
    for (const char* scale : {"1", "2"}) {
        QString dir;
        ASSERT_NO_FATAL_FAILURE(test::runOnPrivateDisplay(xvfb.display(), scale,
                                                          "HostPreviewTest.GrabOnDisplay",
                                                          "KELVRA_PREVIEW_GRAB_DIR", dir));
        QImage shot(dir + "/preview_window.png");
        ASSERT_FALSE(shot.isNull()) << "scale " << scale;
        if (const QString keep = qEnvironmentVariable("KELVRA_KEEP_GRABS"); !keep.isEmpty())
            shot.save(keep + "/preview_window_x" + scale + ".png");
        // The bars fill the picture area under the toolbar: sample the lower half.
        for (int bar = 0; bar < 8; ++bar) {
            const int x = shot.width() * bar / 8 + shot.width() / 16;
            const QColor got = shot.pixelColor(x, shot.height() * 3 / 4);
            EXPECT_TRUE(test::coloursClose(got, test::colourBarAt(x, shot.width()), 30))
                << "scale " << scale << " bar " << bar << ": " << got.name().toStdString();
        }
    }
}

}  // namespace
