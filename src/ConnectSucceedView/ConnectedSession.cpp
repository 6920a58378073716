#include "ConnectSucceedView/ConnectedSession.h"

#include <QPointer>
#include <QTimer>

#include <optional>

#include "Audio/CastSoundOutput.h"
#include "ConnectSucceedView/ConnectedSessionUi.h"
#include "ConnectSucceedView/LinkQuality.h"
#include "ConnectSucceedView/ScreenShare.h"
#include "Global/KelvraGlobal.h"
#include "Global/settings.h"
#include "HostPreview/PreviewVersionTwo/MirrorReceiverHost.h"
#include "Platform/DisplaySession.h"
#include "Platform/Log.h"
#include "Platform/MainQueue.h"
#include "Platform/PowerAssertion.h"
#include "Platform/Resources.h"
#include "Platform/Settings.h"
#include "Platform/SleepWatcher.h"
#include "RemoteControl/RemoteController.h"

namespace kelvra {

namespace {

// The screen view of a receiver that mirrors its screen back shows it through the built-in mirror
// receiver, which cannot take a connection without its private key: without one, the user is told
// at once which setting is missing and where it goes, instead of a window that waits in vain. A
// receiver whose screen comes as polled snapshots needs no key.
bool sayWhenPreviewKeyMissing(ConnectedSessionUi& ui) {
    if (!KelvraGlobal::getIsSupportHostPreviewV2() || !MirrorReceiverHost::keyMissing())
        return false;
    KLOG_WARN("the screen view needs the setting {}", MirrorReceiverHost::kPrivateKeySetting);
    ui.creatWarnWindow(KLocalized("PreviewNeedsKey")
                           .arg(QLatin1String(MirrorReceiverHost::kPrivateKeySetting),
                                Settings::standard().filePath()),
                       KLocalized("ConfirmButton"), QStringLiteral("preview_noKey"));
    return true;
}

}  // namespace

namespace {

// Which preview window a receiver rotation takes: the portrait one for 90 and 270 degrees, the
// landscape one for 0 and 180, none for any other value.
std::optional<bool> portraitPreview(int64_t rotation) {
    if (rotation == 90 || rotation == 270) return true;
    if (rotation == 0 || rotation == 180) return false;
    return std::nullopt;
}

}  // namespace

ConnectedSession::ConnectedSession(ConnectedSessionUi& ui, Options options, QObject* parent)
    : QObject(parent),
      ui_(ui),
      options_(std::move(options)),
      screenShare_(std::make_unique<ScreenShare>(options_.screenCastBus)) {
    QPointer<ConnectedSession> self(this);
    // The desktop stopped the sharing while a cast runs.
    screenShare_->setLostCallback([self] {
        if (self && self->isMirroring())
            self->screenNotCastable(int(ScreenShare::Obstacle::Unreadable));
    });
}

ConnectedSession::~ConnectedSession() {
    observers_.clear();
    if (directCast_) directCast_->stop();
    if (linkQuality_) linkQuality_->stopPing();
    if (masterControl_) {
        masterControl_->setDelegate(nullptr);
        masterControl_->MasterConStopTimer();
    }
    if (mRtspClient_) mRtspClient_->setMonitorCallback({});
}

int64_t ConnectedSession::supportMirrorType() const {
    return masterControl_ ? masterControl_->supportMirrorType() : 0;
}

// ---- Start of a connection --------------------------------------------------------------------

void ConnectedSession::start() {
    connectSucceed_initValue();
    connectSucceed_initListen();
    // The receiver's master-control bit, kept here and in KelvraGlobal.
    const DeviceRef device = KelvraGlobal::getChoseDevice();
    isSupportMasterControl_ =
        device && KelvraGlobal::isSupportMasterCon(device->mServer_features());
    KelvraGlobal::setIsSupportMasterCon(isSupportMasterControl_);
    // The master-control channel, for a receiver that takes part in master control.
    if (isSupportMasterControl_) {
        masterControl_ = MasterControlChannel::create(device->mHostIp(), options_.masterControl);
        masterControl_->setDelegate(this);
        masterControl_->start();
        KCONSOLE("this server support masterControl!");
    }
    // The direct-cast heartbeat, unless the receiver is a Windows receiver or a Zopi box.
    if (device && !KelvraGlobal::getIsWindowReceiver() && KelvraGlobal::getZopiAtvVersion() == 0) {
        directCast_ = DirectCastHeartbeat::create(device->mHostIp(), this);
        directCast_->start();
    }
    // The link-quality ping, on the ping queue.
    QPointer<ConnectedSession> self(this);
    linkQuality_ = LinkQuality::create([self](const QString& imageName) {
        if (self) self->ui_.showLinkQuality(imageName);
    });
    if (const std::shared_ptr<SerialQueue> queue = KelvraGlobal::getPingQueue())
        queue->async([quality = linkQuality_] { quality->pingTV(); });
    // The file-share server of this connection.
    initHttpServer();
    // Out of any waiting room; the window comes to the front.
    KelvraGlobal::setIsWaitingRoomState(false);
    ui_.frontAndKeyMainWindow();
}

void ConnectedSession::connectSucceed_initValue() {
    isSupportMasterControl_ = false;
    setPhase(CastPhase::Idle);
    isCancelCast_ = isInviteCast_ = isCancelIfp_ = isCancelShareFile_ = isCancelFullScreen_ = false;
    isTouchable_ = 0;
    isIniativeDisconnect_ = true;
    isRsFirstTime_ =
        Settings::standard().objectForKey(defaults_key::rsAskFirstTime).toLongLong() == 1;
    // The shared receive-file window reports to this connection.
    ui_.setReceiveFileDelegate(this);
}

void ConnectedSession::connectSucceed_initListen() {
    NotificationCenter& center = NotificationCenter::defaultCenter();
    auto on = [&](const char* name, std::function<void()> handler) {
        observers_.push_back(center.observe(
            QString::fromLatin1(name), [h = std::move(handler)](const Notification&) { h(); }));
    };
    on("iniativeCancelRequestCast", [this] { iniativeCancelRequestCast(); });
    on("iniativeCancelFullScreen", [this] { iniativeCancelFullScreen(); });
    on("iniativeCancelRequestIfp", [this] { iniativeCancelRequestIfp(); });
    on("iniativeCancelRequestFileShare", [this] { iniativeCancelRequestFileShare(); });
    on("confirmInviteCast", [this] { confirmInviteCast(); });
    on("cancelInviteCast", [this] { cancelInviteCast(); });
    on("ifpWindowWillClose", [this] { ui_.dropPreviewWindows(); });
    on("sendClientInformation", [this] { sendClientInformation(); });
    on("changeAspectAtCasting", [this] { changeAspectAtCasting(); });
    on("stopBeforeAppWillExit", [this] { stopBeforeAppWillExit(); });
    observers_.push_back(center.observe(kRemoteControlNeedsPermission, [this](const Notification&) {
        showRemoteControlPermissionPrompt();
    }));
    SleepWatcher::ensureStarted();
    observers_.push_back(workspaceNotificationCenter().observe(
        kWorkspaceWillSleepNotification, [this](const Notification& n) { receiveSleepNote(n); }));
    observers_.push_back(workspaceNotificationCenter().observe(
        kWorkspaceDidWakeNotification, [this](const Notification& n) { receiveWakeNote(n); }));
}

void ConnectedSession::startMasterControlRelated() {
    if (masterControl_) masterControl_->startMasterControlRelated();
}

void ConnectedSession::sendClientInformation() {
    if (masterControl_) masterControl_->sendClientInformation();
}

void ConnectedSession::MasterConStopTimer() {
    if (masterControl_) masterControl_->MasterConStopTimer();
}

void ConnectedSession::adjustSockConfig(const QString& ip) {
    // The main control socket's replies go to the same reader as the master-control lines.
    KelvraGlobal::CreateSocket(ip, KelvraGlobal::controlPorts().mainControl, masterControl_);
}

void ConnectedSession::judgeIfpReconnect() {
    if (!KelvraGlobal::getIsHostPreview()) return;
    if (const std::optional<bool> portrait = portraitPreview(KelvraGlobal::getServerRotation()))
        ui_.frontPreviewWindow(*portrait);
    else
        KLOG_INFO("judgeIfpReconnect get server rotation error!");
    const DeviceRef device = KelvraGlobal::getChoseDevice();
    if (KelvraGlobal::getIsSupportHostPreviewV2() && device)
        ui_.reconnectPreviewWindow(device->mHostIp());
}

void ConnectedSession::pingTV() {
    if (linkQuality_) linkQuality_->pingTV();
}

void ConnectedSession::packReplyInfoToReceiver() {
    MasterControlChannel::send(MasterControlMessage::replyInfo());
}

void ConnectedSession::receiveWakeNote(const Notification& note) {
    KLOG_INFO("receiveWakeNote: {}", note.name.toStdString());
}

void ConnectedSession::receiveSleepNote(const Notification& note) {
    KLOG_INFO("receiveSleepNote: {}", note.name.toStdString());
    cast_stopCastOperator();
}

// ---- Master-control events (main thread) -------------------------------------------------------

void ConnectedSession::masterControl_heartbeatReplied(int64_t multiScreen, CastState castState) {
    if (KelvraGlobal::getIsCasting()) ui_.showCastingFullScreenControl(multiScreen != 1);
    ui_.updateFullScreenControl(castState);
}

void ConnectedSession::masterControl_waitingRoomLeft() { ui_.showConnectedView(); }

void ConnectedSession::masterControl_previewForbidden() {
    ui_.closePreviewWindows();
    replaceRequestByNotice("Master_Forbid", QStringLiteral("cast_isIfp_forbid"));
}

void ConnectedSession::masterControl_clientInfo(const QString& deviceName,
                                                int64_t supportMirrorType) {
    KelvraGlobal::setChoseDeviceName(deviceName);
    showDeviceName(deviceName);
    ui_.showPreviewOffered(supportMirrorType != 0);
}

void ConnectedSession::masterControl_disconnectClient() {
    // The receiver ended the connection: it is not told "disconnect" in answer.
    isIniativeDisconnect_ = false;
    cast_disConnectOperator();
}

void ConnectedSession::masterControl_castRequestAnswered(CastRequestAnswer answer) {
    stopInteractionTipWindowTimer();
    isCancelCast_ = isCancelIfp_ = isCancelFullScreen_ = isCancelShareFile_ = false;
    switch (answer) {
    case CastRequestAnswer::TimedOut:
        replaceRequestByNotice("Master_Timeout", QStringLiteral("cast_timeout"));
        break;
    case CastRequestAnswer::Granted:
        carryOutGrantedRequest();
        break;
    case CastRequestAnswer::Rejected:
        replaceRequestByNotice("Master_Reject", QStringLiteral("cast_rejected"));
        break;
    }
}

void ConnectedSession::masterControl_inviteCast(const QString& text) {
    KLOG_INFO("invitation: {}", text.toStdString());
    const QString autoAccept = Settings::standard().stringForKey(defaults_key::MacClientAutoAccept);
    switch (gate::invitation(screenRecordingJudgePack(), autoAccept)) {
    case gate::Invitation::Refuse:
        MasterControlChannel::send(MasterControlMessage::replyCastInvite(InviteAnswer::Refused));
        break;
    case gate::Invitation::Accept:
        isInviteCast_ = true;
        ui_.stopSettingsMenuTracking();
        MasterControlChannel::send(MasterControlMessage::replyCastInvite(InviteAnswer::Accepted));
        confirmInviteCast();
        break;
    case gate::Invitation::Ask:
        ui_.closeWarnWindow();
        ui_.creatRequestWindow(text, gate::kInviteIdentifier);
        startRequestInteractionTipWindowTimer();
        break;
    case gate::Invitation::Ignore:
        break;
    }
}

void ConnectedSession::masterControl_cancelCastInvite() {
    stopRequestInteractionTipWindowTimer();
    closeInvitationWindow();
}

void ConnectedSession::masterControl_reportInfo(const QString& deviceName, int64_t rotation) {
    KelvraGlobal::setChoseDeviceName(deviceName);
    showDeviceName(deviceName);
    serverRotationChangedOperatePack(rotation);
}

void ConnectedSession::serverRotationChangedOperatePack(int64_t rotation) {
    KCONSOLE("here enter server rotation change:{}", rotation);
    if (!KelvraGlobal::getIsHostPreview()) return;
    const std::optional<bool> portrait = portraitPreview(rotation);
    if (!portrait) {
        KLOG_INFO("get server rotation error!");
        return;
    }
    // The window of the other orientation goes; half a second later the matching one is opened,
    // or brought back when it is hidden.
    ui_.closeAndDropPreviewWindow(!*portrait);
    QTimer::singleShot(500, this, [this, p = *portrait] { changeToPreview(p); });
}

void ConnectedSession::changeToPreview(bool portrait) {
    if (!ui_.previewWindowExists(portrait))
        startIfpOperator();
    else if (!ui_.previewWindowVisible(portrait))
        ui_.frontPreviewWindow(portrait);
}

void ConnectedSession::masterControl_requestShareFile(const QString& address, const QString& mime,
                                                      const QString& name) {
    KLOG_INFO("the receiver offers a file ({})", mime.toStdString());
    const DeviceRef device = KelvraGlobal::getChoseDevice();
    ui_.showReceiveFileWindow(device ? device->mDevicename() : QString(), name, address);
}

void ConnectedSession::masterControl_reestablished() {
    judgeIfpReconnect();
    const DeviceRef device = KelvraGlobal::getChoseDevice();
    if (device && !KelvraGlobal::isControlSocketConnected(device->mHostIp()))
        adjustSockConfig(device->mHostIp());
}

void ConnectedSession::masterControl_giveUp() { cast_disConnectOperator(); }

// ---- Direct-cast heartbeat ---------------------------------------------------------------------

void ConnectedSession::directCastStartCast() {
    KCONSOLE("recv start command from receiver");
    if (isMirroring()) return;
    // As the toggle starts one: no cast-mode gating. The start itself refuses a screen that
    // cannot be cast (and says why).
    ui_.newCastViewController();
    startCastOperator(1);
}

void ConnectedSession::directCastStopCast() {
    KCONSOLE("recv stop command from receiver");
    if (isMirroring()) startCastOperator(1);
}

void ConnectedSession::directCastOtherInput(const QByteArray& data, long) {
    // The first reply of each direct-cast socket is read as master-control input.
    if (const std::shared_ptr<MasterControlChannel> channel = masterControl_)
        channel->readDirectCastInput(data);
}

void ConnectedSession::showDeviceName(const QString& name) { ui_.showDeviceName(name); }

void ConnectedSession::replaceRequestByNotice(const char* textKey, const QString& identifier) {
    ui_.closeRequestWindow();
    ui_.creatWarnWindow(KLocalized(textKey), KLocalized("ConfirmButton"), identifier);
}

// ---- The buttons of the views ------------------------------------------------------------------

void ConnectedSession::castButtonClicked() {
    // A notice is showing: nothing.
    if (ui_.warnWindowVisible()) return;
    if (!screenRecordingJudgePack()) return;
    ui_.newCastViewController();
    // Not while the receiver's screen is previewed; without master control the cast starts at
    // once, under master control the receiver's cast mode decides.
    switch (gate::castButton(KelvraGlobal::getIsSupportMasterCon(),
                             CastMode(KelvraGlobal::getCastMode()),
                             KelvraGlobal::getIsHostPreview())) {
    case gate::Verdict::ForbidWithPreview:
        ui_.creatWarnWindow(KLocalized("ForbidIFPWithCast"), KLocalized("ConfirmButton"),
                            QStringLiteral("forbid_ifpWithCast"));
        break;
    case gate::Verdict::Forbid:
        replaceRequestByNotice("Master_Forbid", QStringLiteral("cast_forbid"));
        break;
    case gate::Verdict::Start:
        startCastOperator(1);
        break;
    case gate::Verdict::Request:
        requestPack(gate::Request::Cast);
        break;
    case gate::Verdict::WaitingRoom:
        enterWaitingRoomStatePack();
        break;
    default:
        break;
    }
}

void ConnectedSession::previewButtonClicked() {
    if (ui_.warnWindowVisible()) return;
    if (!KelvraGlobal::getIsHostPreview() && sayWhenPreviewKeyMissing(ui_)) return;
    if (KelvraGlobal::getIsHostPreview()) {
        if (const std::optional<bool> portrait = portraitPreview(KelvraGlobal::getServerRotation()))
            ui_.frontPreviewWindow(*portrait);
        else
            KLOG_INFO("get server rotation error!");
        return;
    }
    switch (gate::previewButton(KelvraGlobal::getIsSupportMasterCon(),
                                MirrorMode(KelvraGlobal::getMirrorMode()))) {
    case gate::Verdict::Forbid:
        replaceRequestByNotice("Master_Forbid", QStringLiteral("cast_forbid"));
        break;
    case gate::Verdict::Start:
        startIfpOperator();
        break;
    case gate::Verdict::Request:
        requestPack(gate::Request::Preview);
        break;
    default:
        break;
    }
}

void ConnectedSession::fileShareButtonClickPack() {
    if (ui_.fileSharePanelVisible()) return;
    switch (gate::fileShare(KelvraGlobal::getIsSupportMasterCon(),
                            CastMode(KelvraGlobal::getCastMode()))) {
    case gate::Verdict::Request:
        requestPack(gate::Request::FileShare);
        break;
    case gate::Verdict::Start:
        shareFileItemsPack();
        break;
    case gate::Verdict::Forbid:
        replaceRequestByNotice("Master_Forbid", QStringLiteral("fileShare_forbid"));
        break;
    default:
        break;
    }
}

void ConnectedSession::disconnectButtonClicked() {
    isInviteCast_ = false;
    ui_.closeRequestWindow();
    ui_.closeWarnWindow();
    cast_disConnectOperator();
}

// ---- Requests and the waiting room -------------------------------------------------------------

void ConnectedSession::enterWaitingRoomStatePack() {
    KelvraGlobal::setIsWaitingRoomState(true);
    MasterControlChannel::send(MasterControlMessage::requestCast(RequestKind::Cast));
    QPointer<ConnectedSession> self(this);
    MainQueue::runAsync([self] {
        if (!self) return;
        self->ui_.showCastingView();
        KLOG_INFO("<enterWaitingRoomStatePack> change view");
        self->updateWaitingRoomRelateUI(true);
    });
}

void ConnectedSession::exitWaitingRoomStatePack(int64_t value) {
    KelvraGlobal::setIsWaitingRoomState(false);
    if (value != 0) return;
    MasterControlChannel::send(MasterControlMessage::exitWait());
    QPointer<ConnectedSession> self(this);
    MainQueue::runAsync([self] {
        if (self) self->ui_.showConnectedView();
    });
}

void ConnectedSession::updateWaitingRoomRelateUI(bool waiting) {
    // Waiting hides the full-screen controls; leaving the waiting room shows them again.
    ui_.updateWaitingRoomRelateUI(waiting, true);
}

// ---- Casts -------------------------------------------------------------------------------------

void ConnectedSession::setPhase(CastPhase phase, int32_t attempt) {
    phase_ = phase;
    // The screen stays granted for the cast and its re-establishments only.
    if (phase == CastPhase::Idle) screenShare_->release();
    recastAttempt_ = phase == CastPhase::Reestablishing ? attempt : 0;
    KelvraGlobal::setIsRecasting(phase == CastPhase::Reestablishing);
}

void ConnectedSession::stopSteps() {
    if (mRtspClient_) mRtspClient_->stopMirror();
    mute_off();
    stopWakeTimer();
    KelvraGlobal::setIsCasting(false);
}

void ConnectedSession::dropCastClient() {
    // The old cast goes once this call is over: it may be the caller of this operation.
    QTimer::singleShot(0, [old = std::move(mRtspClient_)] {});
}

bool ConnectedSession::isMirroring() const { return mRtspClient_ && mRtspClient_->isBusy(); }

void ConnectedSession::startCastOperator(int64_t) {
    if (isMirroring()) {
        stopSteps();
        setPhase(CastPhase::Idle);
        isInviteCast_ = false;
        ui_.showConnectedView();
        KelvraGlobal::setIsPauseCast(false);
        return;
    }
    startMirror(KelvraGlobal::getChoseDevice());
}

void ConnectedSession::startCastUnlessCasting() {
    // startCastOperator toggles: an accepted invitation or a granted request must not end the
    // cast that runs (or is being re-established) when it comes.
    if (isCast() || isMirroring()) {
        KLOG_INFO("a cast runs already: it goes on");
        return;
    }
    startCastOperator(1);
}

void ConnectedSession::startMirror(const DeviceRef& device) {
    // Whatever starts the cast (the Cast button, an invitation, the receiver's start command, a
    // re-establishment): a screen that cannot be read is not cast. Under Wayland the desktop's
    // portal is asked first; the cast starts once it grants the screen.
    if (!screenShare_->ready()) {
        if (!screenShare_->canRecord()) {
            KLOG_WARN("the screen of this session cannot be cast: no cast starts");
            screenNotCastable(int(ScreenShare::Obstacle::NoPortal));
            return;
        }
        QPointer<ConnectedSession> self(this);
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
    QPointer<ConnectedSession> self(this);
    mRtspClient_->setMonitorCallback([self, client](CastEvent event) {
        // A cast that was dropped has nothing more to say.
        if (self && self->mRtspClient_.get() == client) self->mirrorMonitorCallback(event);
    });
    keepScreenOn();
    mRtspClient_->startMrror();
    // The sound goes to the virtual device.
    mute_on();
    // Out of the way, unless a re-establishment keeps the window shown.
    const bool recasting = phase_ == CastPhase::Reestablishing;
    if (!recasting) ui_.miniaturizeMainWindow();
    // The casting view.
    if (!recasting) setPhase(CastPhase::Casting);
    KelvraGlobal::setIsCasting(true);
    ui_.showCastingView();
    // Out of any waiting room, silently.
    updateWaitingRoomRelateUI(false);
    exitWaitingRoomStatePack(1);
}

void ConnectedSession::keepScreenOn() {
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

void ConnectedSession::stopWakeTimer() {
    assertion_.reset();
    assertionID_ = 0;
}

void ConnectedSession::mute_on() {
    // Saves the current output (also in KelvraGlobal and on disk) and switches to "VoriReruv".
    defaultAudioId_ = switchSoundOutputToCast();
}

void ConnectedSession::mute_off() {
    if (defaultAudioId_.isEmpty()) return;  // nothing was switched
    restoreSoundOutputAfterCast(defaultAudioId_);
}

void ConnectedSession::mirrorMonitorCallback(CastEvent event) {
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
        isInviteCast_ = false;
        QPointer<ConnectedSession> self(this);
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
    }
}

void ConnectedSession::recastPack() {
    ui_.frontAndKeyMainWindow();
    setPhase(CastPhase::Reestablishing, recastAttempt_);
    recastOperator();
}

void ConnectedSession::recastOperator() {
    const int32_t n = recastAttempt_;
    if (n < kRecastAttempts) {
        setPhase(CastPhase::Reestablishing, n + 1);
        ui_.creatReconnectingWindow(n + 1, kRecastAttempts);
        stopSteps();
        dropCastClient();
        startMirror(KelvraGlobal::getChoseDevice());
    } else {
        recastCancelPack();
    }
}

void ConnectedSession::recastSuccessPack() {
    ui_.closeReconnectingWindow();
    // Also after a first start, where there is no re-establishment to end.
    setPhase(phase_ == CastPhase::Reestablishing ? CastPhase::Casting : phase_);
    ui_.miniaturizeMainWindow();
}

void ConnectedSession::recastCancelPack() {
    ui_.closeReconnectingWindow();
    setPhase(CastPhase::Idle);
    stopSteps();
    dropCastClient();
    ui_.showConnectedView();
}

void ConnectedSession::reconnecting_cancelButtonClick() { recastCancelPack(); }

void ConnectedSession::cast_stopCastOperator() {
    if (isMirroring()) {
        stopSteps();
        setPhase(CastPhase::Idle);
        isInviteCast_ = false;
        ui_.showConnectedView();
        KelvraGlobal::setIsPauseCast(false);
        ui_.frontAndKeyMainWindow();
    }
    if (KelvraGlobal::getIsWaitingRoomState()) exitWaitingRoomStatePack(0);
}

void ConnectedSession::cast_pauseCastOperator() {
    if (KelvraGlobal::getIsWaitingRoomState()) {
        replaceRequestByNotice("Master_Forbid", QStringLiteral("pauseCast_waitingRoom_forbid"));
        return;
    }
    pauseResumeCast();
}

void ConnectedSession::pauseResumeCast() {
    if (!mRtspClient_) return;
    if (isCast() && !mRtspClient_->getPauseMark())
        mRtspClient_->setMirrorPause(true);
    else
        mRtspClient_->setMirrorPause(false);
}

void ConnectedSession::pauseCast() {
    if (mRtspClient_) mRtspClient_->setMirrorPause(true);
}

void ConnectedSession::startFullScreenOperator() {
    MasterControlChannel::send(MasterControlMessage::requestCast(RequestKind::FullScreen));
}

void ConnectedSession::stopFullScreenOperator() {
    MasterControlChannel::send(MasterControlMessage::exitFullscreen());
}

void ConnectedSession::startIfpOperator() {
    const DeviceRef device = KelvraGlobal::getChoseDevice();
    if (!device) return;
    if (sayWhenPreviewKeyMissing(ui_)) return;
    const std::optional<bool> portrait = portraitPreview(KelvraGlobal::getServerRotation());
    if (!portrait) {
        KLOG_INFO("server rotation error!");
        return;
    }
    ui_.openPreviewWindow(*portrait, device->mHostIp());
}

void ConnectedSession::cast_fullScreenOperator() {
    switch (gate::fullScreen(CastMode(KelvraGlobal::getCastMode()),
                             CastState(KelvraGlobal::getCastState()))) {
    case gate::Verdict::Forbid:
        replaceRequestByNotice("Master_Forbid", QStringLiteral("fullScreen_forbid"));
        break;
    case gate::Verdict::Start:
        startFullScreenOperator();
        break;
    case gate::Verdict::Stop:
        stopFullScreenOperator();
        break;
    case gate::Verdict::Request:
        requestPack(gate::Request::FullScreen);
        break;
    default:
        break;
    }
}

void ConnectedSession::cast_fileShareOperator() {
    if (KelvraGlobal::getIsWaitingRoomState()) {
        replaceRequestByNotice("Master_Forbid", QStringLiteral("fileShare_waitingRoom_forbid"));
        return;
    }
    fileShareButtonClickPack();
}

bool ConnectedSession::canRecordScreen() {
    // Under X11 the whole screen is readable by any client of the display. A Wayland session shows
    // an X11 client none of the desktop (Xwayland's root window stays black): there only the
    // desktop's screen-cast portal gives the screen.
    return screenShare_->canRecord();
}

void ConnectedSession::showScreenRecordingPrompt(int obstacle) {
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

void ConnectedSession::screenNotCastable(int obstacle) {
    if (isMirroring() || phase_ != CastPhase::Idle) {
        KLOG_INFO("the screen cannot be cast: the cast stops");
        if (phase_ == CastPhase::Reestablishing) ui_.closeReconnectingWindow();
        stopSteps();
        dropCastClient();
        setPhase(CastPhase::Idle);
        isInviteCast_ = false;
        ui_.showConnectedView();
        KelvraGlobal::setIsPauseCast(false);
    }
    screenShare_->release();
    ui_.frontAndKeyMainWindow();
    showScreenRecordingPrompt(obstacle);
}

void ConnectedSession::showRemoteControlPermissionPrompt() {
    ui_.creatGetPermissionWindow(
        localizedString(QStringLiteral("GetPermission_Title_RemoteControl"))
            .arg(KLocalized("app_name")),
        KLocalized("GetPermission_Text"), QStringLiteral("getPermission_remoteControl"));
}

bool ConnectedSession::screenRecordingJudgePack() {
    if (canRecordScreen()) return true;
    showScreenRecordingPrompt();
    if (isRsFirstTime_) {
        Settings::standard().setInteger(0, defaults_key::rsAskFirstTime);
        isRsFirstTime_ = false;
    }
    return false;
}

void ConnectedSession::changeAspectAtCasting() {
    if (mRtspClient_) mRtspClient_->sendScreenChange();
}

void ConnectedSession::packShowMainWindow() { ui_.frontAndKeyMainWindow(); }

// ---- End of the connection ---------------------------------------------------------------------

void ConnectedSession::stopBeforeAppWillExit() { cast_disConnectOperator(); }

void ConnectedSession::cast_disConnectOperator() {
    if (ended_) {
        KLOG_INFO("the connection has already ended");
        return;
    }
    ended_ = true;
    KelvraGlobal::setIsConnecting(false);
    ui_.frontAndKeyMainWindow();
    // The windows of the connection close and its timers stop.
    ui_.closeRequestWindow();
    ui_.closeWarnWindow();
    ui_.closeGetPermissionWindow();
    ui_.closeReconnectingWindow();
    if (linkQuality_) linkQuality_->stopPing();
    if (directCast_) directCast_->stop();
    stopRequestInteractionTipWindowTimer();
    stopInteractionTipWindowTimer();
    // Without master control the receiver is told goodbye on the control channel.
    if (!KelvraGlobal::getIsSupportMasterCon()) KelvraGlobal::sayByebye();
    isSupportMasterControl_ = false;
    KelvraGlobal::setIsSupportMasterCon(false);
    // An end of our own is told to the receiver.
    if (isIniativeDisconnect_) MasterControlChannel::send(MasterControlMessage::disconnect());
    // A running cast stops (a cast whose RTSP session already ended still gives the sound output
    // and the display back).
    if (isMirroring() || isCast()) {
        KLOG_INFO("enter cast_disConnectOperator to stop mirror....");
        stopSteps();
    }
    // No cast and no re-establishment outlive the connection, nor its waiting room.
    setPhase(CastPhase::Idle);
    KelvraGlobal::setIsWaitingRoomState(false);
    connectSucced_disconnect();
}

void ConnectedSession::connectSucced_disconnect() {
    ui_.closePreviewWindows();
    ui_.closeRequestWindow();
    ui_.closeWarnWindow();
    if (const std::shared_ptr<SerialQueue> queue = KelvraGlobal::getPingQueue();
        queue && linkQuality_)
        queue->async([quality = linkQuality_] { quality->stopPing(); });
    MasterConStopTimer();
    ui_.setIgnoreWindowMouseEvent(false);
    ui_.closeFileSharePanel();
    // The share server answers no one once the connection has ended, and the connection's
    // control sockets close once what was said on them has left.
    fileShareServer_.reset();
    KelvraGlobal::closeConnectionSockets();
    if (ConnectSucceedOperator* d = delegate_.get()) d->disConnectOperator();
}

}  // namespace kelvra
