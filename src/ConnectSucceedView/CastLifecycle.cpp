#include "ConnectSucceedView/CastLifecycle.h"

#include <QPointer>
#include <QTimer>

#include <optional>

#include "Audio/CastSoundOutput.h"
#include "Audio/VirtualAudioDevice.h"
#include "ConnectSucceedView/ConnectedSessionUi.h"
#include "ConnectSucceedView/ScreenShare.h"
#include "Global/KelvraGlobal.h"
#include "Global/settings.h"
#include "Platform/DisplaySession.h"
#include "Platform/FreedMemory.h"
#include "Platform/Log.h"
#include "Platform/PowerAssertion.h"
#include "Platform/Resources.h"
#include "Platform/Settings.h"

namespace kelvra {

CastLifecycle::CastLifecycle(ConnectedSessionUi& ui, Options options, Hooks hooks, QObject* parent)
    : QObject(parent),
      ui_(ui),
      options_(std::move(options)),
      hooks_(std::move(hooks)),
      screenShare_(std::make_unique<ScreenShare>(options_.screenCastBus)) {
    QPointer<CastLifecycle> self(this);
    // The desktop stopped the sharing while a cast runs.
    screenShare_->setLostCallback([self] {
        if (self && self->isMirroring())
            self->screenNotCastable(int(ScreenShare::Obstacle::Unreadable));
    });
}

CastLifecycle::~CastLifecycle() {
    if (mRtspClient_) mRtspClient_->setMonitorCallback({});
}

void CastLifecycle::connectSucceed_initValue() {
    setPhase(CastPhase::Idle);
    isRsFirstTime_ =
        Settings::standard().objectForKey(defaults_key::rsAskFirstTime).toLongLong() == 1;
}

void CastLifecycle::castEnded() {
    if (hooks_.castEnded) hooks_.castEnded();
    // What the cast made and dropped (its sockets, senders, views) is freed by the end of the
    // current call: the memory goes back to the system then, or casts that end one after another
    // leave the process larger for good.
    QTimer::singleShot(0, this, [] { giveFreedMemoryBack(); });
}

void CastLifecycle::setPhase(CastPhase phase, int32_t attempt) {
    phase_ = phase;
    // The screen stays granted for the cast and its re-establishments only.
    if (phase == CastPhase::Idle) screenShare_->release();
    recastAttempt_ = phase == CastPhase::Reestablishing ? attempt : 0;
    KelvraGlobal::setIsRecasting(phase == CastPhase::Reestablishing);
}

void CastLifecycle::stopSteps() {
    if (mRtspClient_) mRtspClient_->stopMirror();
    mute_off();
    stopWakeTimer();
    KelvraGlobal::setIsCasting(false);
}

void CastLifecycle::dropCastClient() {
    // The old cast goes once this call is over: it may be the caller of this operation.
    QTimer::singleShot(0, [old = std::move(mRtspClient_)] {});
}

bool CastLifecycle::isMirroring() const { return mRtspClient_ && mRtspClient_->isBusy(); }

bool CastLifecycle::isStarting() const { return screenShare_->asking(); }

void CastLifecycle::startCastOperator(int64_t) {
    if (isMirroring()) {
        stopSteps();
        setPhase(CastPhase::Idle);
        castEnded();
        ui_.showConnectedView();
        KelvraGlobal::setIsPauseCast(false);
        return;
    }
    startMirror(receiver_);
}

void CastLifecycle::startCastUnlessCasting() {
    // startCastOperator toggles: an accepted invitation or a granted request must not end the
    // cast that runs (or is being re-established) when it comes.
    if (isCast() || isMirroring()) {
        KLOG_INFO("a cast runs already: it goes on");
        return;
    }
    startCastOperator(1);
}

void CastLifecycle::startMirror(const DeviceRef& device) {
    // Whatever starts the cast (the Cast button, an invitation, the receiver's start command, a
    // re-establishment): a screen that cannot be read is not cast. Under Wayland the desktop's
    // portal is asked first; the cast starts once it grants the screen.
    if (!screenShare_->ready()) {
        if (!screenShare_->canRecord()) {
            KLOG_WARN("the screen of this session cannot be cast: no cast starts");
            screenNotCastable(int(ScreenShare::Obstacle::NoPortal));
            return;
        }
        QPointer<CastLifecycle> self(this);
        screenShare_->request([self, device](std::optional<ScreenShare::Obstacle> obstacle) {
            if (!self || self->ended_ || self->isMirroring()) return;
            if (obstacle)
                self->screenNotCastable(int(*obstacle));
            else
                self->startMirror(device);
        });
        return;
    }
    // The cast and its monitor callback.
    mRtspClient_ = options_.castClientFactory ? options_.castClientFactory(device)
                                              : castClientFactory()(device);
    if (!mRtspClient_) {
        KLOG_ERROR("the cast could not be made");
        return;
    }
    CastClient* client = mRtspClient_.get();
    QPointer<CastLifecycle> self(this);
    mRtspClient_->setMonitorCallback([self, client](CastEvent event) {
        // A cast that was dropped has nothing more to say.
        if (self && self->mRtspClient_.get() == client) self->mirrorMonitorCallback(event);
    });
    keepScreenOn();
    mRtspClient_->startMrror();
    // The sound goes to the virtual device.
    mute_on();
    sayWhenTheCastCarriesNoSound();
    // Out of the way, unless a re-establishment keeps the window shown.
    const bool recasting = phase_ == CastPhase::Reestablishing;
    if (!recasting) ui_.miniaturizeMainWindow();
    // The casting view.
    if (!recasting) setPhase(CastPhase::Casting);
    KelvraGlobal::setIsCasting(true);
    ui_.showCastingView();
    // Out of any waiting room, silently.
    if (hooks_.castStarted) hooks_.castStarted();
}

void CastLifecycle::keepScreenOn() {
    assertion_ =
        preventDisplaySleep(QStringLiteral("Brisvel is casting"), options_.displaySleepBus);
    if (!assertion_->isHeld()) {
        KLOG_INFO("fail to keep screen from lock");
        assertion_.reset();
        assertionID_ = 0;
        return;
    }
    assertionID_ = assertion_->id();
}

void CastLifecycle::stopWakeTimer() {
    assertion_.reset();
    assertionID_ = 0;
}

void CastLifecycle::mute_on() {
    // Saves the current output (also in KelvraGlobal and on disk) and switches to "VoriReruv".
    defaultAudioId_ = switchSoundOutputToCast();
}

void CastLifecycle::sayWhenTheCastCarriesNoSound() {
    // The cast goes on without sound. The start of the cast puts the main window (and the tip
    // with it) out of the way at once: every cast without sound says so in a desktop
    // notification, and the tip, with the command that adds the output, waits in the window once
    // per run. A re-establishment is the same cast: it says nothing again.
    if (phase_ == CastPhase::Reestablishing || !castOutputMissing()) return;
    KLOG_WARN("the sound server has no output {}: the cast carries no sound",
              kVirtualAudioDeviceName);
    const QString text = KLocalized("CastWithoutSound").arg(QLatin1String(kVirtualAudioDeviceName));
    ui_.notifyOutsideTheWindow(KLocalized("CastWithoutSound_Title"), text);
    if (KelvraGlobal::getIsNoSoundTipShown()) return;
    KelvraGlobal::setIsNoSoundTipShown(true);
    ui_.showTip(text);
}

void CastLifecycle::mute_off() {
    if (defaultAudioId_.isEmpty()) return;  // nothing was switched
    restoreSoundOutputAfterCast(defaultAudioId_);
}

void CastLifecycle::mirrorMonitorCallback(CastEvent event) {
    const bool recasting = phase_ == CastPhase::Reestablishing;
    switch (event) {
    case CastEvent::Connected:
        // A re-established cast counts as alive only once it answers its first heartbeat.
        if (!recasting) recastSuccessPack();
        break;
    case CastEvent::FirstHeartbeatReply:
        if (recasting) recastSuccessPack();
        break;
    case CastEvent::ConnectionLost: {
        if (!KelvraGlobal::getIsConnecting()) return;
        // A re-establishment ends with the cast.
        if (recasting) ui_.closeReconnectingWindow();
        stopSteps();
        setPhase(CastPhase::Idle);
        ui_.showConnectedView();
        castEnded();
        QPointer<CastLifecycle> self(this);
        QTimer::singleShot(options_.showMainWindowDelayMs, this, [self] {
            if (self) self->packShowMainWindow();
        });
        KelvraGlobal::setIsPauseCast(false);
        break;
    }
    case CastEvent::ConnectTimedOut:
    case CastEvent::HeartbeatTimedOut:
        recastPack();
        break;
    case CastEvent::ReceiverClosed:
        KLOG_INFO("enter MIRROR_SOCKET_CLOSE_BY_SERVEREXIT call back--");
        break;
    case CastEvent::ScreenUnreadable:
        screenNotCastable(int(ScreenShare::Obstacle::Unreadable));
        break;
    case CastEvent::EncoderFailed:
        // Nothing more can be cast: the cast ends as for an unreadable screen, and says why.
        endCastThatCannotGoOn();
        ui_.frontAndKeyMainWindow();
        ui_.showTip(KLocalized("CastEndedEncoderFailed"));
        break;
    }
}

void CastLifecycle::recastPack() {
    ui_.frontAndKeyMainWindow();
    setPhase(CastPhase::Reestablishing, recastAttempt_);
    recastOperator();
}

void CastLifecycle::recastOperator() {
    const int32_t n = recastAttempt_;
    if (n < kRecastAttempts) {
        setPhase(CastPhase::Reestablishing, n + 1);
        ui_.creatReconnectingWindow(n + 1, kRecastAttempts);
        stopSteps();
        dropCastClient();
        startMirror(receiver_);
    } else {
        recastCancelPack();
        // The view says "Ready to cast" again: say why the cast is over.
        KLOG_INFO("the last re-establishment failed: the cast ended");
        ui_.showTip(KLocalized("CastEndedUnreachable"));
    }
}

void CastLifecycle::recastSuccessPack() {
    ui_.closeReconnectingWindow();
    // Also after a first start, where there is no re-establishment to end.
    setPhase(phase_ == CastPhase::Reestablishing ? CastPhase::Casting : phase_);
    ui_.miniaturizeMainWindow();
}

void CastLifecycle::recastCancelPack() {
    ui_.closeReconnectingWindow();
    setPhase(CastPhase::Idle);
    stopSteps();
    dropCastClient();
    ui_.showConnectedView();
}

void CastLifecycle::stopCast() {
    if (!isMirroring()) return;
    stopSteps();
    setPhase(CastPhase::Idle);
    castEnded();
    ui_.showConnectedView();
    KelvraGlobal::setIsPauseCast(false);
    ui_.frontAndKeyMainWindow();
}

void CastLifecycle::stopWithConnection() {
    if (isMirroring() || isCast()) {
        KLOG_INFO("enter cast_disConnectOperator to stop mirror....");
        stopSteps();
    }
    setPhase(CastPhase::Idle);
}

void CastLifecycle::pauseResumeCast() {
    if (!mRtspClient_) return;
    if (isCast() && !mRtspClient_->getPauseMark())
        mRtspClient_->setMirrorPause(true);
    else
        mRtspClient_->setMirrorPause(false);
}

void CastLifecycle::pauseCast() {
    if (mRtspClient_) mRtspClient_->setMirrorPause(true);
}

bool CastLifecycle::canRecordScreen() {
    // Under X11 the whole screen is readable by any client of the display. A Wayland session shows
    // an X11 client none of the desktop (Xwayland's root window stays black): there only the
    // desktop's screen-cast portal gives the screen.
    return screenShare_->canRecord();
}

void CastLifecycle::showScreenRecordingPrompt(int obstacle) {
    // There is no system prompt for screen recording: the first refusal shows the permission
    // window too, or the Cast click would seem to do nothing. Its text names the session and says
    // what stands in the way.
    const char* key = "GetPermission_Text_NoScreenCast";
    switch (ScreenShare::Obstacle(obstacle)) {
    case ScreenShare::Obstacle::NoPortal:
        break;
    case ScreenShare::Obstacle::Refused:
        key = "GetPermission_Text_ScreenCastRefused";
        break;
    case ScreenShare::Obstacle::Unreadable:
        key = "GetPermission_Text_ScreenUnreadable";
        break;
    }
    ui_.creatGetPermissionWindow(
        localizedString(QStringLiteral("GetPermission_Title_CaptureScreen"))
            .arg(KLocalized("app_name")),
        localizedString(QString::fromLatin1(key)).arg(displaySessionName()),
        QStringLiteral("getPermission_captureScreen"));
}

void CastLifecycle::endCastThatCannotGoOn() {
    if (!isMirroring() && phase_ == CastPhase::Idle) return;
    KLOG_INFO("the screen cannot be cast: the cast stops");
    if (phase_ == CastPhase::Reestablishing) ui_.closeReconnectingWindow();
    stopSteps();
    dropCastClient();
    setPhase(CastPhase::Idle);
    castEnded();
    ui_.showConnectedView();
    KelvraGlobal::setIsPauseCast(false);
}

void CastLifecycle::screenNotCastable(int obstacle) {
    endCastThatCannotGoOn();
    screenShare_->release();
    ui_.frontAndKeyMainWindow();
    showScreenRecordingPrompt(obstacle);
}

void CastLifecycle::showRemoteControlPermissionPrompt() {
    ui_.creatGetPermissionWindow(
        localizedString(QStringLiteral("GetPermission_Title_RemoteControl"))
            .arg(KLocalized("app_name")),
        KLocalized("GetPermission_Text"), QStringLiteral("getPermission_remoteControlUnavailable"));
}

void CastLifecycle::askReverseControlConsent() {
    ui_.creatGetPermissionWindow(KLocalized("GetPermission_Title_ReverseControlConsent"),
                                 KLocalized("GetPermission_Text_ReverseControlConsent"),
                                 QStringLiteral("getPermission_remoteControl"));
}

void CastLifecycle::showReverseControlOffTip() { ui_.showTip(KLocalized("ReverseControl_OffTip")); }

bool CastLifecycle::screenRecordingJudgePack() {
    if (canRecordScreen()) return true;
    showScreenRecordingPrompt();
    if (isRsFirstTime_) {
        Settings::standard().setInteger(0, defaults_key::rsAskFirstTime);
        isRsFirstTime_ = false;
    }
    return false;
}

void CastLifecycle::changeAspectAtCasting() {
    if (mRtspClient_) mRtspClient_->sendScreenChange();
}

void CastLifecycle::packShowMainWindow() { ui_.frontAndKeyMainWindow(); }

}  // namespace kelvra
