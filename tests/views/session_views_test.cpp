// The connected view and the casting view: texts, language-dependent frames, the cast-source
// controls, the pause flow, the keyboard key, no overlapping or clipped controls in English, and
// grabs of both views on a private X server.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QDBusMessage>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFontMetrics>
#include <QHash>
#include <QImage>
#include <QLabel>
#include <QMenu>
#include <QPixmap>
#include <QProcess>
#include <QPushButton>
#include <QSlider>
#include <QCoreApplication>
#include <QTemporaryDir>

#include "CastView/CastViewController.h"
#include "CastView/KeyboardReqWindow.h"
#include "Others/OnScreenKeyboard.h"
#include "ConnectSucceedView/ConnectSucceedViewController.h"
#include "ConnectSucceedView/LinkQuality.h"
#include "ConnectSucceedView/ReconnectingWindowController.h"
#include "Global/KelvraGlobal.h"
#include "Global/settings.h"
#include "Kelvra/MainWindow.h"
#include "Others/FlatButton.h"
#include "Others/OtherTipWindowController.h"
#include "Others/QDCustomBtn.h"
#include "Others/UnflippedFrame.h"
#include "Platform/Resources.h"
#include "Platform/Settings.h"
#include "support/FakeBusService.h"
#include "support/PrivatePulseAudio.h"
#include "support/PrivateXvfb.h"
#include "support/QuietCast.h"
#include "support/TestUtil.h"

using namespace kelvra;
using test::pumpFor;
using test::pumpUntil;

namespace {

// Takes the session's place as the delegate of a casting view. Each override only appends its own
// word to `calls`, so a press that reaches the delegate leaves a trace but pauses, stops or shares
// nothing.
class RecordingCastOperator : public CastOperator {
public:
    // In order of arrival. Tests compare the whole vector or its size, so a call too many fails
    // them just like a missing one.
    std::vector<QString> calls;
    void cast_disConnectOperator() override { calls.push_back("disconnect"); }
    void cast_pauseCastOperator() override { calls.push_back("pause"); }
    void cast_stopCastOperator() override { calls.push_back("stop"); }
    void cast_fullScreenOperator() override { calls.push_back("fullScreen"); }
    void cast_fileShareOperator() override { calls.push_back("fileShare"); }
};

// The views read their device, language and modes from process-wide state (KelvraGlobal, the
// standard settings), so each test starts from a reset of it and owns one main window. A test that
// needs another receiver or mode sets it before it builds its view.
class SessionViewsTest : public ::testing::Test {
protected:
    // The order matters: the settings are moved to a file in the scoped home before any window
    // exists, so nothing a test stores reaches the user's own settings, and the language is set
    // before the first control is given its text.
    void SetUp() override {
        KelvraGlobal::resetForTesting();
        Settings::reopenStandard(home_.path() + "/kelvra.ini");
        setLocalizationLanguage("en");
        test::fileShareOnLoopback();
        window_ = std::make_unique<MainWindow>();
        // Passes a plain pointer; `window_` stays the owner and lives until TearDown.
        KelvraGlobal::setOnlyWindow(window_.get());
        // The views show an address that is not contacted: no direct-cast heartbeat (a Windows
        // receiver has none), no master control (feature bit clear), no ping queue.
        KelvraGlobal::setIsWindowReceiver(true);
        choose("Conference Room 4", "192.168.10.24", 0x100);
    }
    // The keyboard goes first because a test that ends between the two presses leaves its child
    // process running. The settings are reopened without the path while `home_` still exists, as
    // members are destroyed only after TearDown.
    void TearDown() override {
        stopOnScreenKeyboard();
        window_.reset();
        KelvraGlobal::resetForTesting();
        Settings::reopenStandard();
    }
    // Makes a fresh device the chosen one. Call it before constructing a view, since the tests
    // hand `getChoseDevice()` to the constructor.
    static void choose(const QString& name, const QString& ip, int64_t features) {
        Device d;
        d.setMDevicename(name);
        d.setMHostIp(ip);
        d.setMServer_features(features);
        KelvraGlobal::setChoseDevice(makeDevice(d));
    }
    // Declared before `window_`, so it is destroyed after it: the directory with the settings file
    // outlasts the window.
    test::ScopedHome home_;
    std::unique_ptr<MainWindow> window_;
};

// Every visible control of `view` (the panel behind the bar aside): none overlaps another, each
// lies inside the view, and each text fits its control.
void expectNoOverlapOrClipping(QWidget* view) {
    std::vector<QWidget*> controls;
    // Direct children only, because `geometry()` is relative to the parent: siblings share one
    // coordinate system and can be compared with each other and with `view->rect()`, while deeper
    // widgets could not.
    for (QWidget* w : view->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly)) {
        // `isVisibleTo` asks whether the control would show if the view did, so the check also
        // works on a view that was never shown. The panel is left out because it lies behind other
        // controls and would count as overlapping them.
        if (!w->isVisibleTo(view) || w->objectName().endsWith("boxView")) continue;
        controls.push_back(w);
    }
    // Keeps the check from passing on nothing: with eight controls or fewer it stops here. The
    // ASSERT leaves only this helper, and the calling test goes on, marked as failed.
    ASSERT_GT(controls.size(), 8u);
    for (QWidget* w : controls) {
        EXPECT_TRUE(view->rect().contains(w->geometry()))
            << w->objectName().toStdString() << " " << w->geometry().x() << "," << w->geometry().y()
            << " " << w->width() << "x" << w->height();
        // Stays empty for widgets of other kinds, such as a slider, and for labels that hold only
        // an image; for those the bounds and the overlaps are still checked, but no text.
        QString text;
        QFont font = w->font();
        if (auto* l = qobject_cast<QLabel*>(w))
            text = l->text();
        else if (auto* b = qobject_cast<QPushButton*>(w))
            text = b->text();
        else if (auto* c = qobject_cast<QDCustomBtn*>(w)) {
            // This button keeps its title and font itself, so the widget's own font, taken above,
            // could give the wrong measure.
            text = c->defaultTitle();
            font = c->defaultFont();
        }
        if (!text.isEmpty()) {
            const QFontMetrics fm(font);
            // Measures the text as one line, so a label that relies on word wrap would fail here
            // even if it looks right.
            EXPECT_LE(fm.horizontalAdvance(text), w->width())
                << w->objectName().toStdString() << " '" << text.toStdString() << "'";
            // Two points of slack: a control 17 high accepts a font whose line height is up to 19.
            EXPECT_LE(fm.height(), w->height() + 2) << w->objectName().toStdString();
            EXPECT_NE(text.toStdString().find('_'), 0u);  // a key, not a text
        }
    }
    // The arrow beside the cast-source button lies 2 points inside the button's right edge, by design.
    auto designed = [](QWidget* a, QWidget* b) {
        // Depends on the order of its arguments, the button first and the arrow second, which is
        // why the loop below asks it both ways round.
        return a->objectName().endsWith("castSourceButton") &&
               b->objectName().endsWith("castSourceImgButton");
    };
    // `j` starts after `i`, so each pair is compared once and no control with itself: 9 controls
    // give 36 pairs. Frames that only touch do not intersect; one at x 0 with width 10 and one at
    // x 10 pass.
    for (size_t i = 0; i < controls.size(); ++i)
        for (size_t j = i + 1; j < controls.size(); ++j)
            if (!designed(controls[i], controls[j]) && !designed(controls[j], controls[i])) {
                EXPECT_FALSE(controls[i]->geometry().intersects(controls[j]->geometry()))
                    << controls[i]->objectName().toStdString() << " overlaps "
                    << controls[j]->objectName().toStdString();
            }
}

using ReportingCast = test::QuietCast;

// A connected view's options whose every cast is a ReportingCast, kept in `casts`; no display
// sleep assertion (the cast goes on).
ConnectedSession::Options reportingCasts(std::vector<std::shared_ptr<ReportingCast>>& casts) {
    // The factory holds `casts` by reference and is copied along with the options, so the vector
    // must outlive the view that uses them. Tests therefore declare it before the controller.
    ConnectedSession::Options options;
    options.displaySleepBus = "unix:path=/nonexistent";
    options.castClientFactory = [&casts](const DeviceRef&) {
        // The vector shares ownership, so a cast stays alive after the session has dropped it, and
        // a test can still count it or fire its callback.
        casts.push_back(std::make_shared<ReportingCast>());
        return casts.back();
    };
    return options;
}

}  // namespace

TEST_F(SessionViewsTest, ConnectedViewShowsTheReceiverAndEnglishTextsWithoutOverlaps) {
    ConnectSucceedViewController view(KelvraGlobal::getChoseDevice());
    EXPECT_EQ(view.connectSucceed_connectDeviceName()->text(), "Conference Room 4");
    EXPECT_EQ(view.connectSucceed_connectDeviceIp()->text(), "192.168.10.24");
    EXPECT_EQ(view.connectSucceed_castButton()->text(), "Cast");
    EXPECT_EQ(view.connectSucceed_connectToLable()->text(),
              KLocalized("ConnectSucceed_ConnectToLable"));
    // The comparison above would also pass if the text were missing and both sides gave the bare
    // key; this line rules that out.
    EXPECT_NE(view.connectSucceed_connectToLable()->text(), "ConnectSucceed_ConnectToLable");
    EXPECT_EQ(KelvraGlobal::getCastSourceType(), 0);
    EXPECT_TRUE(view.connectSucceed_castFromMainScreen()->isChecked());
    EXPECT_FALSE(view.connectSucceed_castFromExpandScreen()->isEnabled());
    // Hidden at this point, so the overlap check below does not take the slider into account.
    EXPECT_FALSE(view.connectSucceed_volumeAdjustSlider()->isVisibleTo(&view));
    expectNoOverlapOrClipping(&view);
}

TEST_F(SessionViewsTest, CastSourceControlsFollowTheCastButton) {
    ConnectSucceedViewController view(KelvraGlobal::getChoseDevice());
    // Reads the frames anew at each call and checks only distances from the Cast button, so it
    // holds wherever the button stands. With the button at (198, 167) the caption must be at (208,
    // 143); at (350, 167) it must be at (360, 143). The arrow starts at caption width + source
    // width + 3 and the source button ends at + 5, which gives their 2 points of overlap.
    auto check = [&] {
        const QRect cast = unflippedFrame(view.connectSucceed_castButton());
        const QRect caption = unflippedFrame(view.connectSucceed_castSourceLabel());
        const QRect source = unflippedFrame(view.connectSucceed_castSourceButton());
        const QRect arrow = unflippedFrame(view.connectSucceed_castSourceImgButton());
        EXPECT_EQ(caption.topLeft(), QPoint(cast.x() + 10, cast.y() - 24));
        EXPECT_EQ(source.topLeft(), QPoint(caption.x() + caption.width() + 5, caption.y()));
        EXPECT_EQ(arrow.topLeft(),
                  QPoint(caption.x() + caption.width() + source.width() + 3, caption.y() - 3));
    };
    check();
    EXPECT_EQ(unflippedFrame(view.connectSucceed_castButton()), QRect(198, 167, 160, 50));
    // A receiver that offers no preview: one button, in the middle; the source controls follow it.
    QMetaObject::invokeMethod(
        &view, [&] {}, Qt::DirectConnection);
    // Calls the session through the delegate interface, as if a master control channel had
    // reported the receiver's data; no channel is open. The second argument decides on the preview
    // button: 0 hides it and centres Cast, 1 further down brings both back. The view must follow
    // before the call returns, since nothing is pumped in between.
    static_cast<MasterControlChannelDelegate&>(view.session())
        .masterControl_clientInfo("Renamed", 0);
    EXPECT_FALSE(view.connectSucceed_ifpButton()->isVisibleTo(&view));
    EXPECT_EQ(unflippedFrame(view.connectSucceed_castButton()), QRect(350, 167, 160, 50));
    EXPECT_EQ(view.connectSucceed_connectDeviceName()->text(), "Renamed");
    // The new name must reach the chosen device as well as the label, so that views built later
    // show it too.
    EXPECT_EQ(KelvraGlobal::getChoseDevice()->mDevicename(), "Renamed");
    check();
    static_cast<MasterControlChannelDelegate&>(view.session())
        .masterControl_clientInfo("Renamed", 1);
    EXPECT_TRUE(view.connectSucceed_ifpButton()->isVisibleTo(&view));
    EXPECT_EQ(unflippedFrame(view.connectSucceed_castButton()), QRect(198, 167, 160, 50));
    check();
}

TEST_F(SessionViewsTest, TypedAddressWithoutANameShowsOnlyTheAddress) {
    // The name is a single space rather than an empty string, and must still count as no name.
    choose(" ", "10.0.0.9", 0x100);
    KelvraGlobal::setIsConnectByIp(true);
    ConnectSucceedViewController view(KelvraGlobal::getChoseDevice());
    EXPECT_FALSE(view.connectSucceed_connectDeviceName()->isVisibleTo(&view));
    // The address moves to the same place in both views; the same frame is expected of the casting
    // view below.
    EXPECT_EQ(unflippedFrame(view.connectSucceed_connectDeviceIp()), QRect(120, 23, 95, 17));
    CastViewController cast;
    EXPECT_FALSE(cast.cast_connectDeviceName()->isVisibleTo(&cast));
    EXPECT_EQ(unflippedFrame(cast.cast_connectDeviceIp()), QRect(120, 23, 95, 17));
}

TEST_F(SessionViewsTest, LanguageDependentFramesAndFonts) {
    // The frames and the button font expected for one language code. Fields that a language leaves
    // alone are filled with the frames of the reference views.
    struct Case {
        const char* language;
        QRect fullScreen, fullScreenLabel, caption, name, address;
        bool smallFont;
    };
    // Built before the loop sets any language code, so the `def...` frames below are the layout
    // without a language's exceptions.
    ConnectSucceedViewController reference(KelvraGlobal::getChoseDevice());
    CastViewController castReference;
    const QRect defFull = unflippedFrame(castReference.cast_fullScreenButton());
    const QRect defFullLabel = unflippedFrame(castReference.cast_fullScreenLabel());
    const QRect defCaption = unflippedFrame(reference.connectSucceed_connectToLable());
    const QRect defName = unflippedFrame(reference.connectSucceed_connectDeviceName());
    const QRect defAddress = unflippedFrame(reference.connectSucceed_connectDeviceIp());
    // The exceptions hang on the full code and not on its first part: ru-CN moves the full-screen
    // button and its label, while ru-RU keeps the default. ja-CN moves the caption, the name and
    // the address; fr-CN changes only the font size.
    const Case cases[] = {
        {"ru-CN", {674, 21, 40, 40}, {620, 6, 142, 17}, defCaption, defName, defAddress, false},
        {"ja-CN",
         defFull,
         defFullLabel,
         {3, 23, 198, 19},
         {209, 29, 426, 24},
         {209, 13, 220, 17},
         false},
        {"fr-CN", defFull, defFullLabel, defCaption, defName, defAddress, true},
        {"ru-RU", defFull, defFullLabel, defCaption, defName, defAddress, false},
        {"en-US", defFull, defFullLabel, defCaption, defName, defAddress, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.language);
        // Must come before the two views are built; each case makes a fresh pair instead of
        // switching the language of an existing one.
        KelvraGlobal::setLanguage(c.language);
        ConnectSucceedViewController view(KelvraGlobal::getChoseDevice());
        CastViewController cast;
        EXPECT_EQ(unflippedFrame(view.connectSucceed_fullScreenButton()), c.fullScreen);
        EXPECT_EQ(unflippedFrame(view.connectSucceed_fullScreenLabel()), c.fullScreenLabel);
        EXPECT_EQ(unflippedFrame(cast.cast_fullScreenButton()), c.fullScreen);
        EXPECT_EQ(unflippedFrame(cast.cast_fullScreenLabel()), c.fullScreenLabel);
        for (QWidget* w : {static_cast<QWidget*>(view.connectSucceed_connectToLable()),
                           static_cast<QWidget*>(cast.cast_connectToLable())})
            EXPECT_EQ(unflippedFrame(w), c.caption);
        EXPECT_EQ(unflippedFrame(view.connectSucceed_connectDeviceName()), c.name);
        EXPECT_EQ(unflippedFrame(cast.cast_connectDeviceName()), c.name);
        EXPECT_EQ(unflippedFrame(view.connectSucceed_connectDeviceIp()), c.address);
        EXPECT_EQ(unflippedFrame(cast.cast_connectDeviceIp()), c.address);
        // Compares two truth values, so it fails both when fr-CN lacks the 13-point font and when
        // another language has it.
        EXPECT_EQ(view.connectSucceed_castButton()->font().pointSizeF() == 13.0, c.smallFont);
        EXPECT_EQ(view.connectSucceed_ifpButton()->font().pointSizeF() == 13.0, c.smallFont);
    }
}

TEST_F(SessionViewsTest, CastingViewTextsFullScreenControlAndNoOverlaps) {
    // Set before the view is built, as the full-screen control is offered only with it. The end of
    // this test takes away one condition at a time: first multi-screen is switched on, then master
    // control is switched off with multi-screen back at 0.
    KelvraGlobal::setIsSupportMasterCon(true);
    CastViewController cast;
    EXPECT_EQ(cast.cast_imageViewLabel()->text(), KLocalized("Cast_ImageViewLabel"));
    EXPECT_EQ(cast.cast_waitingRoomTips()->text(), KLocalized("WaitingRoom_Tips"));
    EXPECT_TRUE(cast.cast_fullScreenButton()->isVisibleTo(&cast));
    cast.updateFullScreenControl(CastState::FullScreen);
    EXPECT_EQ(cast.cast_fullScreenLabel()->text(),
              KLocalized("ConnectSucceed_CancelFullScreenLabel"));
    expectNoOverlapOrClipping(&cast);
    // `show()` is enough to make `isVisibleTo` true although the view itself is not on screen, so
    // the second pass includes the tip among the controls.
    cast.cast_waitingRoomTips()->show();  // the tip fits too
    expectNoOverlapOrClipping(&cast);

    KelvraGlobal::setMultiScreen(1);
    CastViewController multi;
    EXPECT_FALSE(multi.cast_fullScreenButton()->isVisibleTo(&multi));
    EXPECT_FALSE(multi.cast_fullScreenLabel()->isVisibleTo(&multi));
    KelvraGlobal::setMultiScreen(0);
    KelvraGlobal::setIsSupportMasterCon(false);
    CastViewController plain;
    EXPECT_FALSE(plain.cast_fullScreenButton()->isVisibleTo(&plain));
}

TEST_F(SessionViewsTest, PauseWaitsForTheWindowToMinimiseAndResumeGoesAtOnce) {
    CastViewController cast;
    RecordingCastOperator op;
    cast.setCastDelegate(&op);
    window_->setContentView(&cast);
    window_->show();
    // The first press does its visible part at once: the window is minimised, the global flag set,
    // the caption and the button image changed. Only the call to the delegate waits.
    cast.cast_pauseButtonClickAction();
    EXPECT_TRUE(window_->isMinimized());
    EXPECT_TRUE(op.calls.empty());  // not yet
    EXPECT_TRUE(KelvraGlobal::getIsPauseCast());
    EXPECT_EQ(cast.cast_imageViewLabel()->text(), KLocalized("PauseCast_ImageViewLabel"));
    // Compared as images because QPixmap has no comparison by content. While paused, the button
    // carries the play image.
    EXPECT_EQ(cast.cast_pauseButton()->defaultBackgroundImage().toImage(),
              namedImage("ic_share_play_normal").toImage());
    // Together with the next wait this brackets the delay: nothing may arrive in the first 100 ms,
    // and the pause must come within the 2000 ms after that.
    pumpFor(100);
    EXPECT_TRUE(op.calls.empty());
    ASSERT_TRUE(pumpUntil([&] { return op.calls.size() == 1; }, 2000));
    EXPECT_EQ(op.calls[0], "pause");

    // Resuming needs no wait for the window, so the second call must be recorded before this one
    // returns; no events are pumped here.
    cast.cast_pauseButtonClickAction();
    EXPECT_EQ(op.calls.size(), 2u);  // at once
    EXPECT_FALSE(KelvraGlobal::getIsPauseCast());
    EXPECT_EQ(cast.cast_pauseButton()->defaultBackgroundImage().toImage(),
              namedImage("ic_share_pause_normal").toImage());
    // The view is a local and dies at the end of this body, while the window lives until TearDown.
    // Taking the view out and clearing its parent leaves the window with no hold on it. The other
    // tests that put a local view into the window end the same way.
    window_->setContentView(nullptr);
    cast.setParent(nullptr);
}

TEST_F(SessionViewsTest, PauseInTheWaitingRoomGoesToTheSessionAndLeavesTheViewAlone) {
    CastViewController cast;
    RecordingCastOperator op;
    cast.setCastDelegate(&op);
    // With this flag the press goes straight to the delegate: it is recorded without pumping, the
    // view does not become paused, the caption stays, and the window is not minimised.
    KelvraGlobal::setIsWaitingRoomState(true);
    const QString caption = cast.cast_imageViewLabel()->text();
    cast.cast_pauseButtonClickAction();
    EXPECT_EQ(op.calls, (std::vector<QString>{"pause"}));
    EXPECT_FALSE(cast.isPauseCast());
    EXPECT_EQ(cast.cast_imageViewLabel()->text(), caption);
    EXPECT_FALSE(window_->isMinimized());
}

TEST_F(SessionViewsTest, ButtonsGoToTheDelegate) {
    CastViewController cast;
    RecordingCastOperator op;
    cast.setCastDelegate(&op);
    cast.cast_stopButtonClickAction();
    cast.cast_disconnectButtonClickAction();
    cast.cast_fullScreenButtonClickAction();
    cast.cast_fileShareButtonClickAction();
    // Adds nothing to the list: five presses, four entries expected.
    cast.cast_masterControlButtonClickAction();
    EXPECT_EQ(op.calls, (std::vector<QString>{"stop", "disconnect", "fullScreen", "fileShare"}));
}

TEST_F(SessionViewsTest, KeyboardKeyTogglesAnOnScreenKeyboardOrShowsTheTip) {
    // The environment belongs to the whole process, so the old PATH is kept and put back at the
    // end for the tests that follow.
    const QByteArray oldPath = qgetenv("PATH");
    QDir bin(home_.path());
    bin.mkpath("bin");
    // No keyboard on the PATH: the tip, until it is told not to come back.
    qputenv("PATH", (home_.path() + "/bin").toUtf8());
    CastViewController cast;
    // Posted as a notification and not called directly, so this first press also proves that the
    // view listens for it. The later ones call the method.
    NotificationCenter::defaultCenter().post("toggleKeyboardViewer");
    ASSERT_TRUE(cast.keybodWindows());
    EXPECT_TRUE(cast.keybodWindows()->isVisible());
    EXPECT_EQ(cast.keybodWindows()->tvContent()->text(), KLocalized("KdbTipContent"));
    cast.keybodWindows()->btnClose()->click();  // stores nothing
    // Asks whether a value is stored at all, which a plain read could not tell from a stored 0.
    // With nothing stored, the next press must show the tip again.
    EXPECT_FALSE(Settings::standard().hasStoredValue(defaults_key::krShowKbodTip));
    cast.toggleKeyboardViewer();
    ASSERT_TRUE(cast.keybodWindows()->isVisible());
    // Here the ticked box and the open button together store 1, and from then on a press without a
    // keyboard shows nothing.
    cast.keybodWindows()->cbShow()->setChecked(true);
    cast.keybodWindows()->btnOpen()->click();
    EXPECT_EQ(Settings::standard().integerForKey(defaults_key::krShowKbodTip), 1);
    EXPECT_FALSE(cast.keybodWindows()->isVisible());
    cast.toggleKeyboardViewer();
    EXPECT_FALSE(cast.keybodWindows()->isVisible());

    // An on-screen keyboard: started by one press, closed by the next.
    QFile script(home_.path() + "/bin/onboard");
    ASSERT_TRUE(script.open(QIODevice::WriteOnly));
    script.write("#!/bin/sh\nexec sleep 30\n");
    script.close();
    // The owner's execute permission is what makes the file a program that can be started; a newly
    // written file does not have it.
    script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    // The setting that silences the tip is still stored, and must not keep an available keyboard
    // from starting.
    cast.toggleKeyboardViewer();
    EXPECT_TRUE(onScreenKeyboardRunning());
    EXPECT_TRUE(cast.keyboardIsShowing());
    cast.toggleKeyboardViewer();
    EXPECT_FALSE(onScreenKeyboardRunning());
    qputenv("PATH", oldPath);
}

// What the session does reaches the main window and the shared windows: the casting view on a
// cast, the reconnecting window on a break, the connected view after a cancel.
TEST_F(SessionViewsTest, TheControllerShowsWhatTheSessionDoes) {
    using Cast = ReportingCast;
    std::vector<std::shared_ptr<Cast>> casts;
    const ConnectedSession::Options options = reportingCasts(casts);
    // Uses the options with the recorded casts, so the click below runs the real session logic
    // without a real cast. `casts` is declared earlier and therefore outlives this controller.
    ConnectSucceedViewController connected(KelvraGlobal::getChoseDevice(), nullptr, options);
    window_->setContentView(&connected);
    window_->show();
    KelvraGlobal::setIsConnecting(true);

    // All of this happens within the click: one cast is made, the casting view replaces the
    // connected one in the window, and the window is minimised.
    connected.connectSucceed_castButton()->click();
    ASSERT_EQ(casts.size(), 1u);
    ASSERT_TRUE(connected.castViewController());
    EXPECT_EQ(window_->contentView(), connected.castViewController());
    EXPECT_TRUE(window_->isMinimized());

    // Fires the callback as the cast itself would on losing its receiver. The session answers with
    // the first of five attempts, and the window comes back from its minimised state.
    casts[0]->callback(CastEvent::HeartbeatTimedOut);
    ReconnectingWindowController* reconnecting =
        ReconnectingWindowController::sharedReconnectingWindow();
    ASSERT_TRUE(reconnecting->isVisible());
    EXPECT_TRUE(reconnecting->reconnecting_tipContext()->text().contains("1 of 5"))
        << reconnecting->reconnecting_tipContext()->text().toStdString();
    EXPECT_FALSE(window_->isMinimized());
    // Cancelling ends the cast as a whole: the connected view returns and `isCast()` turns false.
    reconnecting->reconnecting_cancelButton()->click();
    EXPECT_FALSE(reconnecting->isVisible());
    EXPECT_EQ(window_->contentView(), &connected);
    EXPECT_FALSE(connected.isCast());

    window_->setContentView(nullptr);
    connected.setParent(nullptr);
}

// What the casts tell: a sound server without the cast's output, in a desktop notification at
// every cast (a fake notification service on a private session bus) and in the one-button tip once
// per run, the cast going on; and a re-establishment whose last attempt failed, in the tip.
TEST_F(SessionViewsTest, TheTipSaysWhenACastHasNoSoundAndWhenTheReceiverCannotBeReached) {
    test::PrivatePulseAudio pulse;
    test::PrivatePulseAudio::Options withoutTheCastsOutput;
    // The sound server runs but lacks the output the cast needs, which is the state under test; no
    // sound server at all would be a different one.
    withoutTheCastsOutput.virtualSink = false;
    if (!test::PrivatePulseAudio::available() || !pulse.start(withoutTheCastsOutput))
        GTEST_SKIP() << "no private sound server";
    // Declared before the fake service and the controller, so the bus is still there while they
    // are being destroyed.
    test::PrivateBus bus;
    if (bus.address().isEmpty()) GTEST_SKIP() << "dbus-daemon is not available";
    test::FakeBusService notifications(bus.address(), "org.freedesktop.Notifications",
                                       "/org/freedesktop/Notifications",
                                       [](const QDBusMessage&, QString*) -> QVariantList {
                                           // The notification standard has Notify return an
                                           // unsigned 32-bit id, hence the explicit `uint`; a
                                           // plain int would go over the bus as another type.
                                           return {QVariant::fromValue(uint(1))};
                                       });
    ASSERT_TRUE(notifications.registered());
    auto notified = [&] {
        QStringList out;
        // Keeps only Notify, as a client may ask the service other things too. Arguments 3 and 4
        // of that call are the title and the body, joined by a bar to match `noSound`.
        for (const QDBusMessage& m : notifications.calls())
            if (m.member() == "Notify")
                out << m.arguments().value(3).toString() + "|" + m.arguments().value(4).toString();
        return out;
    };
    const QString noSound = KLocalized("CastWithoutSound_Title") + "|" +
                            KLocalized("CastWithoutSound").arg("VoriReruv");
    using Cast = ReportingCast;
    std::vector<std::shared_ptr<Cast>> casts;
    ConnectedSession::Options options = reportingCasts(casts);
    options.notificationBus = bus.address();
    ConnectSucceedViewController connected(KelvraGlobal::getChoseDevice(), nullptr, options);
    window_->setContentView(&connected);
    window_->show();
    KelvraGlobal::setIsConnecting(true);
    OtherTipWindowController* tip = OtherTipWindowController::sharedOtherTipWindow();
    // The tip window is shared by the whole process and may have been left open; closing it first
    // makes the later `isVisible` checks speak of this test's casts.
    tip->close();

    connected.connectSucceed_castButton()->click();
    ASSERT_EQ(casts.size(), 1u);
    EXPECT_EQ(window_->contentView(), connected.castViewController());  // the cast goes on
    ASSERT_TRUE(tip->isVisible());
    EXPECT_EQ(tip->otherTipWindow_textLabel()->text(),
              KLocalized("CastWithoutSound").arg("VoriReruv"));
    // The notification travels over the bus, so it is waited for, unlike the tip. The whole list
    // is compared: one that came twice would not match.
    EXPECT_TRUE(pumpUntil([&] { return notified() == QStringList{noSound}; }))
        << notified().join('\n').toStdString();
    tip->otherTipWindow_button()->click();
    EXPECT_FALSE(tip->isVisible());

    // The next cast of the run says it again in a notification only; its breaks end in the tip
    // that the receiver could not be reached.
    connected.castViewController()->cast_stopButtonClickAction();
    ASSERT_EQ(window_->contentView(), &connected);
    connected.connectSucceed_castButton()->click();
    ASSERT_EQ(casts.size(), 2u);
    EXPECT_FALSE(tip->isVisible());
    EXPECT_TRUE(pumpUntil([&] { return notified() == QStringList({noSound, noSound}); }))
        << notified().join('\n').toStdString();
    // Each break but the last makes a new cast at once, and `casts.back()` is always the newest
    // attempt. Starting from 2 casts, breaks one to five bring the count to 3, 4, 5, 6 and 7; the
    // sixth finds the five attempts used up, makes none and ends the cast.
    for (int i = 0; i < 6; ++i) casts.back()->callback(CastEvent::HeartbeatTimedOut);
    EXPECT_EQ(casts.size(), 7u);
    EXPECT_EQ(window_->contentView(), &connected);
    ASSERT_TRUE(tip->isVisible());
    EXPECT_EQ(tip->otherTipWindow_textLabel()->text(), KLocalized("CastEndedUnreachable"));
    tip->close();

    window_->setContentView(nullptr);
    connected.setParent(nullptr);
}

// The chooser of a file to share says what it is for, and its filter names the files it lists.
TEST_F(SessionViewsTest, TheFileChooserHasATitleAndANamedFilter) {
    ConnectSucceedViewController connected(KelvraGlobal::getChoseDevice());
    int answers = 0;
    // Closing the chooser without a choice must still answer the caller, with an empty file name.
    // Otherwise whoever asked would wait for good.
    connected.runFileSharePanel({"pptx", "pdf"}, [&](const QString& file) {
        EXPECT_TRUE(file.isEmpty());
        ++answers;
    });
    QFileDialog* panel = connected.shareFilePanel();
    ASSERT_TRUE(panel);
    EXPECT_EQ(panel->windowTitle(), KLocalized("FileShare_ChooserTitle"));
    // Each ending appears in lower and in upper case, so with "pptx" and "pdf" the filter has four
    // patterns, in the order the endings were given.
    EXPECT_EQ(panel->nameFilters(),
              QStringList{KLocalized("FileShare_ChooserFilter") +
                          " (*.pptx *.PPTX *.pdf *.PDF)"});
    EXPECT_FALSE(KLocalized("FileShare_ChooserFilter").startsWith("FileShare_"));
    connected.closeFileSharePanel();
    EXPECT_TRUE(pumpUntil([&] { return answers == 1; }));
}

// Cast mode 4: the Cast button leads into the waiting room, where the casting view's caption says
// so (nothing is cast yet) beside the waiting-room tip; a cast that starts leaves the waiting room
// and brings the casting caption back.
TEST_F(SessionViewsTest, TheWaitingRoomSaysSoAndTheCastThatFollowsSaysItCasts) {
    // A cast that does nothing. It drops the monitor callback, so no event can reach the session
    // and the view changes only through the calls this test makes.
    class Cast : public CastClient {
    public:
        void setMonitorCallback(MonitorCallback) override {}
        void startMrror() override {}
        void stopMirror() override {}
        bool isBusy() const override { return true; }
        void setMirrorPause(bool) override {}
        bool getPauseMark() const override { return false; }
        void sendScreenChange() override {}
    };
    ConnectedSession::Options options;
    options.displaySleepBus = "unix:path=/nonexistent";
    options.castClientFactory = [](const DeviceRef&) { return std::make_shared<Cast>(); };
    ConnectSucceedViewController connected(KelvraGlobal::getChoseDevice(), nullptr, options);
    window_->setContentView(&connected);
    // The window has to be shown: the checks below use `isVisible`, which is true only when all
    // the parents are shown as well.
    window_->show();
    KelvraGlobal::setIsConnecting(true);
    KelvraGlobal::setIsSupportMasterCon(true);
    KelvraGlobal::setCastMode(4);

    connected.connectSucceed_castButton()->click();
    // Waits instead of checking right after the click, so the way into the waiting room may take
    // some turns of the event loop.
    ASSERT_TRUE(pumpUntil([&] {
        return connected.castViewController() &&
               window_->contentView() == connected.castViewController();
    }));
    CastViewController* cast = connected.castViewController();
    ASSERT_TRUE(pumpUntil([&] { return cast->cast_waitingRoomTips()->isVisible(); }));
    EXPECT_EQ(cast->cast_imageViewLabel()->text(), KLocalized("WaitingRoom_ImageViewLabel"));
    EXPECT_NE(cast->cast_imageViewLabel()->text(), KLocalized("Cast_ImageViewLabel"));
    // The tip is on screen now, so this pass also covers its place among the other controls,
    // together with the waiting-room caption.
    expectNoOverlapOrClipping(cast);

    // Starts the cast directly on the session. The tip must be gone and the caption changed by the
    // time the call returns.
    connected.session().startCastOperator(1);
    EXPECT_FALSE(cast->cast_waitingRoomTips()->isVisible());
    EXPECT_EQ(cast->cast_imageViewLabel()->text(), KLocalized("Cast_ImageViewLabel"));

    window_->setContentView(nullptr);
    connected.setParent(nullptr);
}

// Counts the paint events of the widgets it watches.
class PaintCounter : public QObject {
public:
    explicit PaintCounter(std::initializer_list<QWidget*> widgets) {
        // Qt drops an event filter when either side is destroyed, so the counter and the widgets
        // may go in any order.
        for (QWidget* w : widgets) w->installEventFilter(this);
    }
    int paints(QObject* widget) const { return counts_.value(widget); }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        // Counts and then returns false, which passes the event on; returning true would swallow
        // it and the widget would not be painted.
        if (event->type() == QEvent::Paint) ++counts_[watched];
        return false;
    }

private:
    QHash<QObject*, int> counts_;
};

// The link-quality image lies on the screen being cast, where every drawing is a picture the cast
// grabs and encodes: an echo that keeps the image draws nothing (it drew both views about once a
// second), a change is drawn, and a casting view made later shows the image measured so far.
TEST_F(SessionViewsTest, TheLinkImageIsDrawnOnlyWhenItChanges) {
    ConnectSucceedViewController connected(KelvraGlobal::getChoseDevice());
    // The calls below go through the interface the session uses, so the test takes the session's
    // part in driving the view.
    ConnectedSessionUi& ui = connected;
    window_->setContentView(&connected);
    window_->show();
    ui.showCastingView();
    CastViewController* cast = connected.castViewController();
    ASSERT_TRUE(cast);
    ASSERT_TRUE(pumpUntil([&] { return cast->isVisible(); }));
    QLabel* image = cast->cast_signalImage();
    QLabel* other = cast->cast_connectDeviceIp();  // a label elsewhere in the same window
    PaintCounter counter{image, other};
    const auto pixmapOf = [](QLabel* label) { return label->pixmap().toImage(); };

    // The first image, drawn together with whatever the window had still to draw.
    ui.showLinkQuality(kSignalGreen);
    other->update();
    ASSERT_TRUE(pumpUntil([&] { return counter.paints(image) > 0 && counter.paints(other) > 0; }));
    EXPECT_EQ(pixmapOf(image), namedImage(kSignalGreen).toImage());
    EXPECT_EQ(pixmapOf(connected.connectSucceed_signalImage()), pixmapOf(image));
    // The same image for a few echoes: once the window has drawn what came after them (the other
    // label, drawn in the same pass as anything waiting), the image was not drawn again.
    for (int echo = 0; echo < 3; ++echo) {
        // Both counts are taken before the echo, for instance 1 and 1. Afterwards the other label
        // must have risen above its count while the image still stands at its own. The other label
        // is tested with "greater", because it may be painted more than once.
        const int imagePaints = counter.paints(image);
        const int otherPaints = counter.paints(other);
        ui.showLinkQuality(kSignalGreen);
        other->update();
        ASSERT_TRUE(pumpUntil([&] { return counter.paints(other) > otherPaints; }));
        EXPECT_EQ(counter.paints(image), imagePaints) << "echo " << echo;
    }
    // Another image is drawn.
    const int imagePaints = counter.paints(image);
    ui.showLinkQuality(kSignalYellow);
    ASSERT_TRUE(pumpUntil([&] { return counter.paints(image) > imagePaints; }));
    EXPECT_EQ(pixmapOf(image), namedImage(kSignalYellow).toImage());
    EXPECT_EQ(pixmapOf(connected.connectSucceed_signalImage()), pixmapOf(image));

    // The next cast's view starts with the image measured so far, not the neutral one.
    ui.newCastViewController();
    ASSERT_TRUE(connected.castViewController());
    // From here on `cast` is only compared as a pointer. The view it named has been replaced, so
    // neither it nor `image` and `other` should be used any more.
    EXPECT_NE(connected.castViewController(), cast);
    EXPECT_EQ(pixmapOf(connected.castViewController()->cast_signalImage()),
              namedImage(kSignalYellow).toImage());

    window_->setContentView(nullptr);
    connected.setParent(nullptr);
}

// ---- Grabs on a private X server --------------------------------------------------------------------------

// Runs in a child process on the private display (see the test below): grabs both views to PNG.
TEST_F(SessionViewsTest, GrabOnDisplay) {
    // The variable is set by the parent test below. In an ordinary run it is empty and the test
    // skips itself.
    const QString dir = qEnvironmentVariable("KELVRA_GRAB_DIR");
    if (dir.isEmpty()) GTEST_SKIP() << "runs only as the child of GrabsOnAPrivateXServer";
    KelvraGlobal::setIsSupportMasterCon(true);
    KelvraGlobal::setCastState(1);
    ConnectSucceedViewController connected(KelvraGlobal::getChoseDevice());
    window_->setContentView(&connected);
    window_->show();
    // Gives the event loop time to lay out and draw the window on the display before the picture
    // is taken.
    pumpFor(300);
    ASSERT_TRUE(connected.grab().save(dir + "/connected_view.png"));
    KelvraGlobal::setIsSupportMasterCon(true);  // the casting view offers full screen
    CastViewController cast;
    window_->setContentView(&cast);
    pumpFor(300);
    ASSERT_TRUE(cast.grab().save(dir + "/casting_view.png"));
    window_->setContentView(nullptr);
    cast.setParent(nullptr);
    connected.setParent(nullptr);
}

// A plain TEST, as the parent needs no window of its own. Qt picks its platform when the
// application object is created, so showing the views on another display takes a second process.
TEST(SessionViewsOnX, GrabsOnAPrivateXServer) {
    test::PrivateXvfb xvfb;
    if (!xvfb.start(1280, 800)) GTEST_SKIP() << "no Xvfb: " << xvfb.errorString();
    // A directory given here keeps the pictures for a look afterwards; otherwise they go to the
    // temporary one, which is deleted at the end of the test.
    QString dir = qEnvironmentVariable("KELVRA_GRAB_OUT");
    QTemporaryDir tmp;
    if (dir.isEmpty()) dir = tmp.path();
    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // Replaces the values inherited from the parent, so the child opens its windows on the private
    // server and not on the user's screen.
    env.insert("QT_QPA_PLATFORM", "xcb");
    env.insert("DISPLAY", QString::fromStdString(xvfb.display()));
    env.insert("KELVRA_GRAB_DIR", dir);
    child.setProcessEnvironment(env);
    // Puts the error output in with the rest, so the message of the exit-code check below shows
    // everything the child wrote.
    child.setProcessChannelMode(QProcess::MergedChannels);
    // Starts this same test program again, limited by the filter to the one test that takes the
    // grabs. Renaming that test means changing the filter too.
    child.start(QCoreApplication::applicationFilePath(),
                {"--gtest_filter=SessionViewsTest.GrabOnDisplay"});
    ASSERT_TRUE(child.waitForFinished(60000));
    const QByteArray out = child.readAll();
    ASSERT_EQ(child.exitCode(), 0) << out.toStdString();
    for (const char* name : {"connected_view.png", "casting_view.png"}) {
        // A null image means the file is missing or unreadable. This also catches a child that
        // skipped its test, because a skip still ends with exit code 0.
        QImage image(dir + "/" + name);
        ASSERT_FALSE(image.isNull()) << name;
        EXPECT_EQ(image.size(), QSize(860, 540)) << name;
        // Not blank: the white view with the panel and the controls drawn on it.
        int nonWhite = 0;
        // Looks at every fourth pixel in both directions: 215 columns by 135 rows, 29025 samples
        // for an 860 by 540 picture. More than 1000 of them, about 3.4 percent, must differ from
        // pure white.
        for (int y = 0; y < image.height(); y += 4)
            for (int x = 0; x < image.width(); x += 4)
                nonWhite += image.pixel(x, y) != qRgb(255, 255, 255);
        EXPECT_GT(nonWhite, 1000) << name;
    }
}
