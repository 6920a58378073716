/*
 * Shows a cast and hands the user's presses to the cast delegate, which is looked up at the moment
 * of each call. Pausing takes a longer path: the press raises isClickPauseCast_ and minimises the
 * window, then either the application-wide event filter or the fallback timer reaches
 * afterWindowMiniaturizePack, which lowers the flag and schedules the delegate's call.
 * isPauseCast_ holds what the view shows, and KelvraGlobal is given the same value on each change
 * by a press. A keyboard notification toggles the on-screen keyboard or, when none is installed,
 * may open the tip window.
 */
#include "CastView/CastViewController.h"

#include <QApplication>
#include <QEvent>
#include <QLabel>
#include <QSlider>
#include <QTimer>
#include <QWindow>

#include "CastView/KeyboardReqWindow.h"
#include "Others/OnScreenKeyboard.h"
#include "Global/KelvraGlobal.h"
#include "Global/settings.h"
#include "Others/ConnectedViewParts.h"
#include "Others/MainWindowContent.h"
#include "Others/PeerTextLabel.h"
#include "Others/QDCustomBtn.h"
#include "Others/TextFieldExpand/ButtonExpand.h"
#include "Others/UnflippedFrame.h"
#include "Platform/Log.h"
#include "Platform/Resources.h"
#include "Platform/Settings.h"
#include "ui_CastViewController.h"
#include "SettingsMenu/SettingsMenu.h"

namespace kelvra {

CastViewController::CastViewController(QWidget* parent)
    : QWidget(parent), ui_(new Ui::CastViewController) {
    ui_->setupUi(this);
    // The actions are passed as strings, which the compiler does not check against the slots;
    // renaming a slot means changing its string here too.
    wireImageButton(ui_->cast_fullScreenButton, this, "cast_fullScreenButtonClickAction");
    wireImageButton(ui_->cast_disconnectButton, this, "cast_disconnectButtonClickAction");
    wireImageButton(ui_->cast_pauseButton, this, "cast_pauseButtonClickAction");
    wireImageButton(ui_->cast_stopButton, this, "cast_stopButtonClickAction");
    wireImageButton(ui_->cast_fileShareButton, this, "cast_fileShareButtonClickAction");
    wireImageButton(ui_->cast_masterControlButton, this, "cast_masterControlButtonClickAction");
    wireImageButton(ui_->cast_volumeAdjustButton, this, "cast_volumeAdjustButtonClickAction");
    wireImageButton(ui_->cast_screenGroupButton, this, "cast_screenGroupButtonClickAction");
    // The keyboard starts at the cast's own controls.
    setFirstControl(this, ui_->cast_pauseButton);
    viewDidLoad();
}

CastViewController::~CastViewController() {
    // The filter goes first, so that events sent while the child widgets are being destroyed no
    // longer come through this view. Deleting ui_ frees only the struct of pointers; the widgets
    // are children of the view and go with the QWidget destructor.
    qApp->removeEventFilter(this);
    delete ui_;
}

QFrame* CastViewController::cast_boxView() const { return ui_->cast_boxView; }
QLabel* CastViewController::cast_connectToLable() const { return ui_->cast_connectToLable; }
QLabel* CastViewController::cast_connectDeviceName() const { return ui_->cast_connectDeviceName; }
QLabel* CastViewController::cast_connectDeviceIp() const { return ui_->cast_connectDeviceIp; }
QDCustomBtn* CastViewController::cast_fullScreenButton() const {
    return ui_->cast_fullScreenButton;
}
QLabel* CastViewController::cast_fullScreenLabel() const { return ui_->cast_fullScreenLabel; }
QDCustomBtn* CastViewController::cast_disconnectButton() const {
    return ui_->cast_disconnectButton;
}
QLabel* CastViewController::cast_disconnectLabel() const { return ui_->cast_disconnectLabel; }
QLabel* CastViewController::cast_signalImage() const { return ui_->cast_signalImage; }
QLabel* CastViewController::cast_imageView() const { return ui_->cast_imageView; }
QLabel* CastViewController::cast_imageViewLabel() const { return ui_->cast_imageViewLabel; }
QDCustomBtn* CastViewController::cast_pauseButton() const { return ui_->cast_pauseButton; }
QDCustomBtn* CastViewController::cast_stopButton() const { return ui_->cast_stopButton; }
QDCustomBtn* CastViewController::cast_masterControlButton() const {
    return ui_->cast_masterControlButton;
}
QDCustomBtn* CastViewController::cast_fileShareButton() const { return ui_->cast_fileShareButton; }
QDCustomBtn* CastViewController::cast_volumeAdjustButton() const {
    return ui_->cast_volumeAdjustButton;
}
QLabel* CastViewController::cast_volumeBackGroundImage() const {
    return ui_->cast_volumeBackGroundImage;
}
QSlider* CastViewController::cast_volumeAdjustSlider() const {
    return ui_->cast_volumeAdjustSlider;
}
QDCustomBtn* CastViewController::cast_screenGroupButton() const {
    return ui_->cast_screenGroupButton;
}
ButtonExpand* CastViewController::cast_setButton() const { return ui_->cast_setButton; }
QLabel* CastViewController::cast_waitingRoomTips() const { return ui_->cast_waitingRoomTips; }

void CastViewController::viewDidLoad() {
    // Language-dependent frames, white view and grey-green panel, the receiver.
    showReceiverHeader(
        this, {ui_->cast_boxView, ui_->cast_connectToLable, ui_->cast_connectDeviceName,
               ui_->cast_connectDeviceIp, ui_->cast_fullScreenButton, ui_->cast_fullScreenLabel});
    // Captions.
    ui_->cast_fullScreenLabel->setText(KLocalized("ConnectSucceed_FullScreenLabel"));
    ui_->cast_disconnectLabel->setText(KLocalized("ConnectSucceed_DisconnectLabel"));
    ui_->cast_imageViewLabel->setText(KLocalized("Cast_ImageViewLabel"));
    // No full-screen control for a multi-screen receiver or without master control.
    if (KelvraGlobal::getMultiScreen() == 1 || !KelvraGlobal::getIsSupportMasterCon()) {
        ui_->cast_fullScreenButton->hide();
        ui_->cast_fullScreenLabel->hide();
    }
    // Volume hidden; the waiting-room tip's text.
    ui_->cast_volumeBackGroundImage->hide();
    ui_->cast_volumeAdjustSlider->hide();
    ui_->cast_waitingRoomTips->setText(KLocalized("WaitingRoom_Tips"));
    // Settings button and pause flags.
    ui_->cast_setButton->setButtonExpandDelegate(this);
    ui_->cast_setButton->setIcon(QIcon(namedImage(QStringLiteral("ic_main_setting_normal"))));
    isPauseCast_ = false;
    isClickPauseCast_ = false;

    // Images of the layout.
    ui_->cast_imageView->setPixmap(namedImage(QStringLiteral("img_casting_screen")));
    ui_->cast_signalImage->setPixmap(namedImage(QStringLiteral("ic_signal_unknown")));
    // Matches isPauseCast_, which was set to false above; the two must change together, or the
    // button would offer the wrong action.
    showPauseImages(false);
    setButtonImages(ui_->cast_stopButton, "ic_share_stop_normal", "ic_share_stop_pressed");
    setButtonImages(ui_->cast_disconnectButton, "ic_main_control_disconnect_normal",
                    "ic_main_control_disconnect_pressed");
    setButtonImages(ui_->cast_fileShareButton, "ic_main_control_file_normal",
                    "ic_main_control_file_pressed");
    // The cast state may already be full screen when the view is built; the control then starts
    // out offering to leave it, and the caption set above is replaced.
    updateFullScreenControl(CastState(KelvraGlobal::getCastState()));

    // Observers: the receiver's keyboard key, and any window of the application that minimises.
    keyboardToken_ = NotificationCenter::defaultCenter().observe(
        QStringLiteral("toggleKeyboardViewer"),
        [this](const Notification&) { toggleKeyboardViewer(); });
    // Installed on the application object, the filter is offered the events of all its widgets,
    // not just this view's, so eventFilter has to stay cheap and tests the event type first.
    qApp->installEventFilter(this);
    pauseFallback_ = new QTimer(this);
    pauseFallback_->setSingleShot(true);
    connect(pauseFallback_, &QTimer::timeout, this, [this] {
        // A lowered flag means that a minimise was reported and the delegate's call is already
        // scheduled.
        if (!isClickPauseCast_) return;
        KLOG_INFO("no minimise was reported: the pause goes out now");
        // This takes the same path as a reported minimise, including its delay, so without a
        // minimise the delegate is called about 1000 + 200 = 1200 ms after the press.
        afterWindowMiniaturizePack();
    });
}

void CastViewController::setDeviceName(const QString& name) {
    showPeerText(ui_->cast_connectDeviceName, name);
}

// Every state other than FullScreen gets the control for entering full screen. Only the images and
// the caption change: a control hidden by viewDidLoad stays hidden.
void CastViewController::updateFullScreenControl(CastState castState) {
    if (castState == CastState::FullScreen) {
        setButtonImages(ui_->cast_fullScreenButton, "connected_control_cancel_full_btn_normal",
                        "connected_control_cancel_full_btn_pressed");
        ui_->cast_fullScreenLabel->setText(KLocalized("ConnectSucceed_CancelFullScreenLabel"));
    } else {
        setButtonImages(ui_->cast_fullScreenButton, "ic_main_control_screen_full_normal",
                        "ic_main_control_screen_full_pressed");
        ui_->cast_fullScreenLabel->setText(KLocalized("ConnectSucceed_FullScreenLabel"));
    }
}

void CastViewController::showWaitingRoom(bool waiting) {
    ui_->cast_waitingRoomTips->setVisible(waiting);
    // Waiting takes precedence over a pause but leaves isPauseCast_ alone. That is how a cast
    // paused before the waiting room gets its paused caption back on showWaitingRoom(false).
    const char* caption = waiting        ? "WaitingRoom_ImageViewLabel"
                          : isPauseCast_ ? "PauseCast_ImageViewLabel"
                                         : "Cast_ImageViewLabel";
    ui_->cast_imageViewLabel->setText(KLocalized(caption));
}

// The button shows what the next press will do, not the present state: play while paused, pause
// while running.
void CastViewController::showPauseImages(bool paused) {
    if (paused)
        setButtonImages(ui_->cast_pauseButton, "ic_share_play_normal", "ic_share_play_pressed");
    else
        setButtonImages(ui_->cast_pauseButton, "ic_share_pause_normal", "ic_share_pause_pressed");
}

// ---- Buttons -----------------------------------------------------------------------------------------

void CastViewController::cast_fullScreenButtonClickAction(QObject*) {
    if (CastOperator* d = castDelegate_.get()) d->cast_fullScreenOperator();
}

void CastViewController::cast_disconnectButtonClickAction(QObject*) {
    if (CastOperator* d = castDelegate_.get()) d->cast_disConnectOperator();
}

void CastViewController::cast_stopButtonClickAction(QObject*) {
    if (CastOperator* d = castDelegate_.get()) d->cast_stopCastOperator();
}

void CastViewController::cast_fileShareButtonClickAction(QObject*) {
    if (CastOperator* d = castDelegate_.get()) d->cast_fileShareOperator();
}

void CastViewController::cast_masterControlButtonClickAction(QObject*) {}
void CastViewController::cast_volumeAdjustButtonClickAction(QObject*) {}
void CastViewController::cast_screenGroupButtonClickAction(QObject*) {}

// Pauses or resumes, depending on isPauseCast_. The delegate has one call for both and is not told
// which is meant; outside the waiting room, isPauseCast_ and the KelvraGlobal flag already hold
// the new state when it is called.
void CastViewController::cast_pauseButtonClickAction(QObject*) {
    if (KelvraGlobal::getIsWaitingRoomState()) {
        // Refused by the session with a notice; the view stays as it is.
        if (CastOperator* d = castDelegate_.get()) d->cast_pauseCastOperator();
        return;
    }
    if (!isPauseCast_) {
        // Must be raised before showMinimized, which may deliver the state change before it
        // returns. Raised afterwards, that report would be ignored and the pause would wait for
        // the fallback timer.
        isClickPauseCast_ = true;
        // With no window to minimise, nothing may be reported, and the fallback timer started
        // below sends the pause.
        if (QWidget* window = KelvraGlobal::getOnlyWindow()) window->showMinimized();
        isPauseCast_ = true;
        showPauseImages(true);
        ui_->cast_imageViewLabel->setText(KLocalized("PauseCast_ImageViewLabel"));
        KelvraGlobal::setIsPauseCast(true);
        // The minimise may already have been reported from inside showMinimized.
        if (isClickPauseCast_) pauseFallback_->start(kPauseWithoutMinimiseMs);
    } else {
        // Resuming has no window to wait for, so the delegate is called at once.
        isPauseCast_ = false;
        showPauseImages(false);
        ui_->cast_imageViewLabel->setText(KLocalized("Cast_ImageViewLabel"));
        KelvraGlobal::setIsPauseCast(false);
        if (CastOperator* d = castDelegate_.get()) d->cast_pauseCastOperator();
    }
}

// Only watches: the event is passed on to its receiver. The isWidgetType test is what makes the
// static_cast valid. A window the user minimises also gets this far, but without a pause press
// afterWindowMiniaturizePack ignores it.
bool CastViewController::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::WindowStateChange && watched->isWidgetType()) {
        auto* widget = static_cast<QWidget*>(watched);
        if (widget->isWindow() && widget->isMinimized()) afterWindowMiniaturizePack();
    }
    return QWidget::eventFilter(watched, event);
}

void CastViewController::afterWindowMiniaturizePack() {
    if (!isClickPauseCast_) return;
    // Lowering the flag here lets one press schedule one delegate call, even when several windows
    // report a minimise or the fallback timer fires as well.
    isClickPauseCast_ = false;
    // Has no effect when the timer is not running, as when the minimise is reported from inside
    // showMinimized.
    pauseFallback_->stop();
    QPointer<CastViewController> self(this);
    // With `this` as the context object, the shot is dropped if the view is destroyed during the
    // 200 ms.
    QTimer::singleShot(kPauseAfterMinimiseMs, this, [self] {
        if (self) self->packPauseCastClick();
    });
}

void CastViewController::packPauseCastClick() {
    // The delegate is looked up now, not at the press, so one set during the delay gets the call,
    // and with none set nothing happens.
    if (CastOperator* d = castDelegate_.get()) d->cast_pauseCastOperator();
}

// ---- Keyboard key ------------------------------------------------------------------------------------

void CastViewController::toggleKeyboardViewer() {
    KLOG_INFO("toggleKeyboardViewer");
    // An on-screen keyboard opens and closes in turn; without one, the tip says so.
    const OnScreenKeyboardToggle done = toggleOnScreenKeyboard();
    // True only when this toggle started a keyboard; any other outcome, a missing keyboard
    // included, leaves it false.
    keyboardIsShowing_ = done == OnScreenKeyboardToggle::Started;
    if (done != OnScreenKeyboardToggle::NotInstalled) return;
    // KeyboardReqWindow::openSys stores 1 when its box is ticked on confirming; any other value
    // lets the tip show.
    if (Settings::standard().integerForKey(defaults_key::krShowKbodTip) != 1)
        showKbodWindow();
    else
        KLOG_INFO("no on-screen keyboard installed; the tip is not to be shown again");
}

void CastViewController::showKbodWindow() {
    // Closing only hides the old tip; the assignment below then destroys it, so there is one tip
    // at a time and each starts with a fresh box.
    if (keybodWindows_) keybodWindows_->close();
    keybodWindows_ = std::make_unique<KeyboardReqWindow>();
    if (!keybodWindows_->isVisible()) keybodWindows_->show();
    keybodWindows_->raise();
    keybodWindows_->activateWindow();
}

void CastViewController::castView_buttonExpand_mouseDownOperator(const QMouseEvent&) {
    // The view receives this call as the settings button's delegate, set in viewDidLoad.
    SettingsMenu::popUp(SettingsMenu::Source::Casting, ui_->cast_setButton);
}

}  // namespace kelvra
