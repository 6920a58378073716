/*
 * Carries one connection from start() to the hand-back through the delegate, mostly by passing
 * each event on to the part that handles it. Input comes from three sides: the views' buttons, the
 * delegate callbacks of the channels, and notifications observed from start() on. A button takes a
 * verdict from the gate functions, which read the receiver's modes from KelvraGlobal, and then
 * acts, asks the receiver or shows a refusal. The ways of ending the connection meet in
 * cast_disConnectOperator, which does its work once per session. Its steps depend on their order,
 * because later ones clear flags and close channels that earlier ones use.
 */
#include "ConnectSucceedView/ConnectedSession.h"

#include <QPointer>

#include "ConnectSucceedView/ConnectedSessionUi.h"
#include "ConnectSucceedView/SessionChannels.h"
#include "ConnectSucceedView/SessionFileShare.h"
#include "ConnectSucceedView/SessionPreview.h"
#include "Global/KelvraGlobal.h"
#include "Platform/Log.h"
#include "Platform/Resources.h"
#include "Platform/Settings.h"
#include "Platform/SleepWatcher.h"
#include "RemoteControl/RemoteController.h"

namespace kelvra {

ConnectedSession::ConnectedSession(ConnectedSessionUi& ui, Options options, QObject* parent)
    : QObject(parent), ui_(ui), options_(std::move(options)) {
    // Read from options_, not from the parameter, which has already been moved into the member.
    CastLifecycle::Options castOptions;
    castOptions.displaySleepBus = options_.displaySleepBus;
    castOptions.screenCastBus = options_.screenCastBus;
    castOptions.showMainWindowDelayMs = options_.showMainWindowDelayMs;
    castOptions.castClientFactory = options_.castClientFactory;
    CastLifecycle::Hooks hooks;
    // Both hooks use requests_, which is made only after cast_. That works because they look the
    // pointer up when they run, so CastLifecycle must not call them from its constructor.
    hooks.castStarted = [this] {
        requests_->updateWaitingRoomRelateUI(false);
        requests_->exitWaitingRoomStatePack(1);
    };
    hooks.castEnded = [this] { requests_->clearInviteCast(); };
    cast_ = std::make_unique<CastLifecycle>(ui_, std::move(castOptions), std::move(hooks));
    // SessionRequests gets the session as its SessionRequestsActions and reaches casts, preview
    // and file sharing through those overrides. Some of them use preview_, fileShare_ and
    // channels_, which do not exist yet at this point, so none may be called before this
    // constructor is done.
    requests_ = std::make_unique<SessionRequests>(
        ui_, *this,
        SessionRequests::Options{options_.requestTimeoutMs, options_.invitationTimeoutMs});
    fileShare_ = std::make_unique<SessionFileShare>(ui_, options_.fileShare);
    channels_ =
        std::make_unique<SessionChannels>(options_.masterControl, options_.directCastPeriodSeconds);
    preview_ = std::make_unique<SessionPreview>(ui_);
}

ConnectedSession::~ConnectedSession() {
    // The observers capture a bare this and reach into the parts, so their tokens are dropped
    // before any part goes.
    observers_.clear();
    // The channels first: nothing they still hand over reaches the parts on their way out.
    channels_.reset();
    // Reset by hand because members are destroyed in reverse order of declaration: left to that,
    // requests_ would go before cast_, whose hooks call into requests_.
    cast_.reset();
}

int64_t ConnectedSession::supportMirrorType() const { return channels_->supportMirrorType(); }

std::shared_ptr<MasterControlChannel> ConnectedSession::masterControlChannel() const {
    return channels_->masterControlChannel();
}

std::shared_ptr<DirectCastHeartbeat> ConnectedSession::directCastHeartbeat() const {
    return channels_->directCastHeartbeat();
}

// ---- Start of a connection --------------------------------------------------------------------

void ConnectedSession::start(const DeviceRef& receiver) {
    receiver_ = receiver;
    cast_->setReceiver(receiver_);
    preview_->setReceiver(receiver_);
    // Has to run before the master-control bit is worked out below, since it sets the member to
    // false. Called later, it would leave the member false while KelvraGlobal says true.
    connectSucceed_initValue();
    connectSucceed_initListen();
    // The receiver's master-control bit, kept here and in KelvraGlobal.
    isSupportMasterControl_ =
        receiver_ && KelvraGlobal::isSupportMasterCon(receiver_->mServer_features());
    KelvraGlobal::setIsSupportMasterCon(isSupportMasterControl_);
    // The channels: master control for a receiver that takes part in it, the direct-cast heartbeat
    // unless the receiver is a Windows receiver or a Zopi box, the link-quality ping.
    QPointer<ConnectedSession> self(this);
    // The heartbeat argument is true only when both tests hold: a receiver that is not a Windows
    // one but has a Zopi version of 3, for example, gets no direct-cast heartbeat. The session is
    // the delegate of both channels.
    channels_->open(
        receiver_, isSupportMasterControl_, this,
        !KelvraGlobal::getIsWindowReceiver() && KelvraGlobal::getZopiAtvVersion() == 0, this,
        [self](const QString& imageName) {
            // The ping's result can arrive late. The QPointer turns null once the session is
            // deleted, and the result is then dropped instead of reaching ui_ through a dead
            // object.
            if (self) self->ui_.showLinkQuality(imageName);
        });
    // The file-share server of this connection.
    initHttpServer();
    // Out of any waiting room; the window comes to the front.
    KelvraGlobal::setIsWaitingRoomState(false);
    ui_.frontAndKeyMainWindow();
}

// Resets the per-connection flags here and in the cast and request parts. ended_ is not among
// them, so a session that has ended cannot be used for a second connection: its
// cast_disConnectOperator would return at once.
void ConnectedSession::connectSucceed_initValue() {
    isSupportMasterControl_ = false;
    cast_->connectSucceed_initValue();
    requests_->connectSucceed_initValue();
    isTouchable_ = 0;
    isIniativeDisconnect_ = true;
    // The shared receive-file window reports to this connection.
    ui_.setReceiveFileDelegate(this);
}

// Adds to observers_ without clearing it, so it belongs to start() and is meant to run once. A
// second call would register each handler again, and one notification would then run it twice.
void ConnectedSession::connectSucceed_initListen() {
    NotificationCenter& center = NotificationCenter::defaultCenter();
    auto on = [&](const char* name, std::function<void()> handler) {
        // The handler moves into the stored closure, as the parameter itself is gone when this
        // helper returns. The notification is dropped because these handlers need nothing from it.
        observers_.push_back(center.observe(
            QString::fromLatin1(name), [h = std::move(handler)](const Notification&) { h(); }));
    };
    on("iniativeCancelRequestCast", [this] { iniativeCancelRequestCast(); });
    on("iniativeCancelFullScreen", [this] { iniativeCancelFullScreen(); });
    on("iniativeCancelRequestIfp", [this] { iniativeCancelRequestIfp(); });
    on("iniativeCancelRequestFileShare", [this] { iniativeCancelRequestFileShare(); });
    on("confirmInviteCast", [this] { confirmInviteCast(); });
    on("cancelInviteCast", [this] { cancelInviteCast(); });
    on("confirmReceiverStartCast", [this] { requests_->confirmReceiverStart(); });
    on("cancelReceiverStartCast", [this] { requests_->cancelReceiverStart(); });
    on("ifpWindowWillClose", [this] { ui_.dropPreviewWindows(); });
    on("sendClientInformation", [this] { sendClientInformation(); });
    on("changeAspectAtCasting", [this] { changeAspectAtCasting(); });
    on("stopBeforeAppWillExit", [this] { stopBeforeAppWillExit(); });
    observers_.push_back(center.observe(kRemoteControlNeedsPermission, [this](const Notification&) {
        showRemoteControlPermissionPrompt();
    }));
    observers_.push_back(center.observe(kReverseControlAskConsent, [this](const Notification&) {
        cast_->askReverseControlConsent();
    }));
    observers_.push_back(center.observe(
        kReverseControlOffTip, [this](const Notification&) { cast_->showReverseControlOffTip(); }));
    SleepWatcher::ensureStarted();
    // Sleep and wake are posted on the workspace center, not on the default one used above, and
    // their handlers take the note to log its name.
    observers_.push_back(workspaceNotificationCenter().observe(
        kWorkspaceWillSleepNotification, [this](const Notification& n) { receiveSleepNote(n); }));
    observers_.push_back(workspaceNotificationCenter().observe(
        kWorkspaceDidWakeNotification, [this](const Notification& n) { receiveWakeNote(n); }));
}

void ConnectedSession::startMasterControlRelated() { channels_->startMasterControlRelated(); }

void ConnectedSession::sendClientInformation() { channels_->sendClientInformation(); }

void ConnectedSession::MasterConStopTimer() { channels_->MasterConStopTimer(); }

void ConnectedSession::adjustSockConfig(const QString& ip) { channels_->adjustSockConfig(ip); }

void ConnectedSession::judgeIfpReconnect() { preview_->judgeIfpReconnect(); }

void ConnectedSession::pingTV() { channels_->pingTV(); }

void ConnectedSession::packReplyInfoToReceiver() {
    MasterControlChannel::send(MasterControlMessage::replyInfo());
}

// Waking is only logged: a cast that receiveSleepNote stopped is not started again from here.
void ConnectedSession::receiveWakeNote(const Notification& note) {
    KLOG_INFO("receiveWakeNote: {}", note.name.toStdString());
}

void ConnectedSession::receiveSleepNote(const Notification& note) {
    KLOG_INFO("receiveSleepNote: {}", note.name.toStdString());
    // Goes through the operator rather than straight to cast_, so that a waiting room is left as
    // well.
    cast_stopCastOperator();
}

// ---- Master-control events (main thread) -------------------------------------------------------

void ConnectedSession::masterControl_heartbeatReplied(int64_t multiScreen, CastState castState) {
    // The value 1 hides the casting view's full-screen control, any other value shows it, and
    // outside a cast it is left alone. The control's state below is updated either way.
    if (KelvraGlobal::getIsCasting()) ui_.showCastingFullScreenControl(multiScreen != 1);
    ui_.updateFullScreenControl(castState);
}

void ConnectedSession::masterControl_waitingRoomLeft() { ui_.showConnectedView(); }

void ConnectedSession::masterControl_previewForbidden() {
    ui_.closePreviewWindows();
    requests_->replaceRequestByNotice("Master_Forbid", QStringLiteral("cast_isIfp_forbid"));
}

void ConnectedSession::masterControl_clientInfo(const QString& deviceName,
                                                int64_t supportMirrorType) {
    renameReceiver(deviceName);
    showDeviceName(deviceName);
    ui_.showPreviewOffered(supportMirrorType != 0);
}

void ConnectedSession::masterControl_disconnectClient() {
    // The receiver ended the connection: it is not told "disconnect" in answer.
    isIniativeDisconnect_ = false;
    cast_disConnectOperator();
}

void ConnectedSession::masterControl_castRequestAnswered(CastRequestAnswer answer) {
    requests_->castRequestAnswered(answer);
}

void ConnectedSession::masterControl_inviteCast(const QString& text) {
    requests_->inviteCast(text);
}

void ConnectedSession::masterControl_cancelCastInvite() { requests_->cancelCastInvite(); }

void ConnectedSession::masterControl_reportInfo(const QString& deviceName, int64_t rotation) {
    renameReceiver(deviceName);
    showDeviceName(deviceName);
    serverRotationChangedOperatePack(rotation);
}

void ConnectedSession::serverRotationChangedOperatePack(int64_t rotation) {
    preview_->serverRotationChangedOperatePack(rotation);
}

void ConnectedSession::changeToPreview(bool portrait) { preview_->changeToPreview(portrait); }

void ConnectedSession::masterControl_requestShareFile(const QString& address, const QString& mime,
                                                      const QString& name) {
    // The offer carries the name the receiver reported last, or an empty one when there is no
    // receiver record.
    fileShare_->receiverOffersFile(receiver_ ? receiver_->mDevicename() : QString(), address, mime,
                                   name);
}

void ConnectedSession::masterControl_reestablished() {
    judgeIfpReconnect();
    // A control socket that is still connected is kept; it is replaced only when the connection to
    // this host is gone.
    if (receiver_ && !KelvraGlobal::isControlSocketConnected(receiver_->mHostIp()))
        adjustSockConfig(receiver_->mHostIp());
}

// Unlike masterControl_disconnectClient, this leaves isIniativeDisconnect_ as it is. While that is
// true, the end still sends "disconnect" to the receiver.
void ConnectedSession::masterControl_giveUp() { cast_disConnectOperator(); }

// ---- Direct-cast heartbeat ---------------------------------------------------------------------

void ConnectedSession::directCastStartCast() {
    KCONSOLE("recv start command from receiver");
    // The user's choice for cast requests decides: a cast at once, or the question first.
    requests_->receiverStartCommand(receiver_ ? receiver_->mDevicename() : QString());
}

void ConnectedSession::directCastStopCast() {
    KCONSOLE("recv stop command from receiver");
    // startCastOperator is a toggle, so the check is what makes this a stop. Without it, a stop
    // command arriving while nothing is cast would start a cast.
    if (isMirroring()) startCastOperator(1);
}

void ConnectedSession::directCastStartWithdrawn() { requests_->receiverStopCommand(); }

void ConnectedSession::directCastOtherInput(const QByteArray& line, long) {
    // The first reply of each direct-cast socket is read as master-control input.
    channels_->readDirectCastLine(line);
}

void ConnectedSession::renameReceiver(const QString& name) {
    // Published for the views, and kept for this connection's own use.
    KelvraGlobal::setChoseDeviceName(name);
    if (!receiver_) return;
    // The record is copied, renamed and replaced, not changed in place. The cast and preview parts
    // were given the old one, so both must be handed the new one or they would go on with the
    // former name.
    Device renamed = *receiver_;
    renamed.setMDevicename(name);
    receiver_ = makeDevice(std::move(renamed));
    cast_->setReceiver(receiver_);
    preview_->setReceiver(receiver_);
}

void ConnectedSession::showDeviceName(const QString& name) { ui_.showDeviceName(name); }

// ---- The buttons of the views ------------------------------------------------------------------

void ConnectedSession::castButtonClicked() {
    // A notice is showing: nothing.
    if (ui_.warnWindowVisible()) return;
    // Checked before the casting view is made, so a screen that cannot be recorded leaves no new
    // view behind.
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
        requests_->replaceRequestByNotice("Master_Forbid", QStringLiteral("cast_forbid"));
        break;
    case gate::Verdict::Start:
        // Also the way a running cast is stopped, since the call toggles.
        startCastOperator(1);
        break;
    case gate::Verdict::Request:
        // Nothing starts yet. The receiver's answer comes back through
        // masterControl_castRequestAnswered, and the request lapses after requestTimeoutMs, 11 s
        // by default.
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
    // The key matters only for opening a new preview. One that is already open skips this check
    // and the gate, and is just brought to the front without asking the receiver again.
    if (!KelvraGlobal::getIsHostPreview() && preview_->sayWhenPreviewKeyMissing()) return;
    if (KelvraGlobal::getIsHostPreview()) {
        preview_->frontOpenPreview();
        return;
    }
    switch (gate::previewButton(KelvraGlobal::getIsSupportMasterCon(),
                                MirrorMode(KelvraGlobal::getMirrorMode()))) {
    case gate::Verdict::Forbid:
        requests_->replaceRequestByNotice("Master_Forbid", QStringLiteral("cast_forbid"));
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
        requests_->replaceRequestByNotice("Master_Forbid", QStringLiteral("fileShare_forbid"));
        break;
    default:
        break;
    }
}

void ConnectedSession::disconnectButtonClicked() {
    // The invitation and both windows are cleared here too, because cast_disConnectOperator
    // returns early once the connection has ended. A click after that still tidies them up.
    requests_->clearInviteCast();
    ui_.closeRequestWindow();
    ui_.closeWarnWindow();
    cast_disConnectOperator();
}

void ConnectedSession::startIfpOperator() { preview_->startIfpOperator(); }

void ConnectedSession::cast_stopCastOperator() {
    cast_->stopCast();
    // Leaves the waiting room with 0, where the castStarted hook leaves it with 1.
    if (KelvraGlobal::getIsWaitingRoomState()) requests_->exitWaitingRoomStatePack(0);
}

void ConnectedSession::cast_pauseCastOperator() {
    if (KelvraGlobal::getIsWaitingRoomState()) {
        requests_->replaceRequestByNotice("Master_Forbid",
                                          QStringLiteral("pauseCast_waitingRoom_forbid"));
        return;
    }
    cast_->pauseResumeCast();
}

void ConnectedSession::cast_fullScreenOperator() {
    // Decided by cast mode and the present cast state; unlike the other buttons' gates, it is not
    // given the master-control flag.
    switch (gate::fullScreen(CastMode(KelvraGlobal::getCastMode()),
                             CastState(KelvraGlobal::getCastState()))) {
    case gate::Verdict::Forbid:
        requests_->replaceRequestByNotice("Master_Forbid", QStringLiteral("fullScreen_forbid"));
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
        requests_->replaceRequestByNotice("Master_Forbid",
                                          QStringLiteral("fileShare_waitingRoom_forbid"));
        return;
    }
    fileShareButtonClickPack();
}

// ---- File sharing ------------------------------------------------------------------------------

void ConnectedSession::initHttpServer() { fileShare_->initHttpServer(receiver_); }

void ConnectedSession::shareFileItemsPack() {
    fileShare_->shareFileItemsPack(receiver_, channels_->masterControlChannel());
}

void ConnectedSession::buttonClickEvent(int64_t answer) { fileShare_->buttonClickEvent(answer); }

void ConnectedSession::downloadStatChanged(int64_t status) {
    fileShare_->downloadStatChanged(status);
}

FileShareServer* ConnectedSession::fileShareServer() const { return fileShare_->fileShareServer(); }

const QString& ConnectedSession::fileShareCommand() const { return fileShare_->fileShareCommand(); }

// ---- End of the connection ---------------------------------------------------------------------

void ConnectedSession::stopBeforeAppWillExit() { cast_disConnectOperator(); }

void ConnectedSession::cast_disConnectOperator() {
    if (ended_) {
        KLOG_INFO("the connection has already ended");
        return;
    }
    // Set before any other step, so that a call coming back in while windows close or the cast
    // stops finds the end under way and returns.
    ended_ = true;
    cast_->connectionEnded();
    KelvraGlobal::setIsConnecting(false);
    ui_.frontAndKeyMainWindow();
    // The windows of the connection close and its timers stop.
    ui_.closeRequestWindow();
    ui_.closeWarnWindow();
    ui_.closeGetPermissionWindow();
    ui_.closeReconnectingWindow();
    channels_->stopHeartbeatAndPing();
    requests_->connectionEnded();
    // Without master control the receiver is told goodbye on the control channel.
    if (!KelvraGlobal::getIsSupportMasterCon()) KelvraGlobal::sayByebye();
    // Both flags fall only after the goodbye above has been decided. Cleared sooner, the global
    // one would make a master-control receiver look like one without it, and it would be sent the
    // goodbye too.
    isSupportMasterControl_ = false;
    KelvraGlobal::setIsSupportMasterCon(false);
    // An end of our own is told to the receiver.
    if (isIniativeDisconnect_) MasterControlChannel::send(MasterControlMessage::disconnect());
    // A running cast stops; no cast and no re-establishment outlive the connection, nor its
    // waiting room.
    cast_->stopWithConnection();
    KelvraGlobal::setIsWaitingRoomState(false);
    // Comes last because it closes the channels and the control sockets, which the goodbye and
    // "disconnect" must precede.
    connectSucced_disconnect();
}

// Has no guard of its own against a second run; ended_ in cast_disConnectOperator is what keeps
// the delegate from being told twice on that path.
void ConnectedSession::connectSucced_disconnect() {
    ui_.closePreviewWindows();
    ui_.closeRequestWindow();
    ui_.closeWarnWindow();
    channels_->close();
    ui_.setIgnoreWindowMouseEvent(false);
    ui_.closeFileSharePanel();
    // The share server answers no one once the connection has ended, and the connection's
    // control sockets close once what was said on them has left.
    fileShare_->connectionEnded();
    KelvraGlobal::closeConnectionSockets();
    // The delegate is held weakly and skipped when it is gone. No step follows this call, here or
    // in cast_disConnectOperator, so a delegate that drops the session in answer leaves no later
    // step to touch its members. Keep it last.
    if (ConnectSucceedOperator* d = delegate_.get()) d->disConnectOperator();
}

}  // namespace kelvra
