#include "ConnectSucceedView/SessionRequests.h"

#include <QPointer>
#include <QTimer>

#include "ConnectSucceedView/ConnectedSessionUi.h"
#include "ConnectSucceedView/MasterControlChannel.h"
#include "Global/KelvraGlobal.h"
#include "Global/settings.h"
#include "Platform/Log.h"
#include "Platform/MainQueue.h"
#include "Platform/Resources.h"
#include "Platform/Settings.h"

namespace kelvra {

namespace {

// A one-shot timer of the session that is made anew at each start.
void restartOneShot(QObject* owner, QTimer*& timer, int ms, std::function<void()> action) {
    delete timer;
    timer = new QTimer(owner);
    timer->setSingleShot(true);
    QObject::connect(timer, &QTimer::timeout, owner, std::move(action));
    timer->start(ms);
}

void dropTimer(QTimer*& timer) {
    if (!timer) return;
    timer->stop();
    timer->deleteLater();
    timer = nullptr;
}

}  // namespace

SessionRequests::SessionRequests(ConnectedSessionUi& ui, SessionRequestsActions& actions,
                                 Options options, QObject* parent)
    : QObject(parent), ui_(ui), actions_(actions), options_(options) {}

SessionRequests::~SessionRequests() = default;

void SessionRequests::connectSucceed_initValue() {
    isCancelCast_ = isInviteCast_ = isCancelIfp_ = isCancelShareFile_ = isCancelFullScreen_ = false;
}

void SessionRequests::connectionEnded() {
    stopRequestInteractionTipWindowTimer();
    stopInteractionTipWindowTimer();
}

void SessionRequests::replaceRequestByNotice(const char* textKey, const QString& identifier) {
    ui_.closeRequestWindow();
    ui_.creatWarnWindow(KLocalized(textKey), KLocalized("ConfirmButton"), identifier);
}

void SessionRequests::startFullScreenOperator() {
    MasterControlChannel::send(MasterControlMessage::requestCast(RequestKind::FullScreen));
}

void SessionRequests::stopFullScreenOperator() {
    MasterControlChannel::send(MasterControlMessage::exitFullscreen());
}

void SessionRequests::castRequestAnswered(CastRequestAnswer answer) {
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

void SessionRequests::inviteCast(const QString& text) {
    // The invitation that is showing, once more: it changes nothing (nor its answer time).
    if (ui_.requestWindowShows(text, gate::kInviteIdentifier)) return;
    KLOG_INFO("invitation: {}", text.toStdString());
    const QString autoAccept = Settings::standard().stringForKey(defaults_key::MacClientAutoAccept);
    switch (gate::invitation(actions_.screenRecordingJudgePack(), autoAccept)) {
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

void SessionRequests::cancelCastInvite() {
    stopRequestInteractionTipWindowTimer();
    closeInvitationWindow();
}

void SessionRequests::requestPack(gate::Request request) {
    const QString identifier = gate::identifierOfRequest(request);
    auto showNotice = [&] {
        ui_.closeRequestWindow();
        ui_.creatWarnWindow(KLocalized("Master_Request"), KLocalized("CancelButton"), identifier);
    };
    if (request == gate::Request::FullScreen) {
        // Full screen shows its notice first, then asks.
        showNotice();
        startFullScreenOperator();
    } else {
        MasterControlChannel::send(MasterControlMessage::requestCast(
            request == gate::Request::Preview ? RequestKind::Preview : RequestKind::Cast));
        showNotice();
    }
    restartOneShot(this, interactionTipWindowTimer_, options_.requestTimeoutMs,
                   [this] { closeInteractionTipWindow(); });
}

void SessionRequests::carryOutGrantedRequest() {
    // Only the identifier the notice still holds decides: a notice replaced meanwhile grants nothing.
    const QString identifier = ui_.warnWindowIdentifier();
    const gate::Request request = gate::requestOfIdentifier(identifier);
    if (request == gate::Request::None) return;
    ui_.closeWarnWindow();
    KLOG_INFO("<identifier:{}> masterConWarnWindow close!", identifier.toStdString());
    switch (request) {
    case gate::Request::Cast:
        actions_.startCastUnlessCasting();
        break;
    case gate::Request::Preview:
        actions_.startIfpOperator();
        break;
    case gate::Request::FileShare:
        actions_.shareFileItemsPack();
        break;
    case gate::Request::FullScreen:  // already asked for
    case gate::Request::None:
        break;
    }
}

void SessionRequests::closeInteractionTipWindow() {
    dropTimer(interactionTipWindowTimer_);
    gate::TimeoutState state;
    state.isCast = actions_.isCast();
    state.previewOpen = KelvraGlobal::getIsHostPreview();
    state.castState = CastState(KelvraGlobal::getCastState());
    state.isCancelCast = isCancelCast_;
    state.isCancelIfp = isCancelIfp_;
    state.isCancelFullScreen = isCancelFullScreen_;
    state.isCancelShareFile = isCancelShareFile_;
    const QString notice = gate::timeoutNotice(ui_.warnWindowIdentifier(), state);
    // Nothing is sent to the receiver.
    if (!notice.isEmpty()) replaceRequestByNotice("Master_Timeout", notice);
}

void SessionRequests::stopInteractionTipWindowTimer() { dropTimer(interactionTipWindowTimer_); }

void SessionRequests::stopRequestInteractionTipWindowTimer() {
    dropTimer(requestInteractionTipWindowTimer_);
}

void SessionRequests::startRequestInteractionTipWindowTimer() {
    restartOneShot(this, requestInteractionTipWindowTimer_, options_.invitationTimeoutMs,
                   [this] { closeRequestInteractionTipWindow(); });
}

bool SessionRequests::requestTimerRunning() const {
    return interactionTipWindowTimer_ && interactionTipWindowTimer_->isActive();
}

bool SessionRequests::invitationTimerRunning() const {
    return requestInteractionTipWindowTimer_ && requestInteractionTipWindowTimer_->isActive();
}

void SessionRequests::withdrawRequest(bool& cancelFlag) {
    stopInteractionTipWindowTimer();
    cancelFlag = true;
    MasterControlChannel::send(MasterControlMessage::cancelCastRequest());
}

void SessionRequests::iniativeCancelRequestCast() { withdrawRequest(isCancelCast_); }
void SessionRequests::iniativeCancelRequestIfp() { withdrawRequest(isCancelIfp_); }
void SessionRequests::iniativeCancelFullScreen() { withdrawRequest(isCancelFullScreen_); }
void SessionRequests::iniativeCancelRequestFileShare() { withdrawRequest(isCancelShareFile_); }

bool SessionRequests::closeInvitationWindow() {
    if (ui_.requestWindowIdentifier() != gate::kInviteIdentifier) return false;
    ui_.closeRequestWindow();
    ui_.resetRequestWindowTitles();
    return true;
}

void SessionRequests::closeRequestInteractionTipWindow() {
    dropTimer(requestInteractionTipWindowTimer_);
    if (closeInvitationWindow() && !actions_.isCast())
        MasterControlChannel::send(MasterControlMessage::replyCastInvite(InviteAnswer::NoAnswer));
}

void SessionRequests::confirmInviteCast() {
    isInviteCast_ = true;
    stopRequestInteractionTipWindowTimer();
    // During a cast the invitation was answered, and the cast and its view are left alone.
    if (actions_.isCast() || actions_.isMirroring()) {
        KLOG_INFO("invitation accepted during a cast: the cast goes on");
        return;
    }
    ui_.newCastViewController();
    if (KelvraGlobal::getIsHostPreview()) ui_.closePreviewWindows();
    actions_.startCastOperator(1);
}

void SessionRequests::cancelInviteCast() { stopRequestInteractionTipWindowTimer(); }

// ---- The waiting room --------------------------------------------------------------------------

void SessionRequests::enterWaitingRoomStatePack() {
    KelvraGlobal::setIsWaitingRoomState(true);
    MasterControlChannel::send(MasterControlMessage::requestCast(RequestKind::Cast));
    QPointer<SessionRequests> self(this);
    MainQueue::runAsync([self] {
        if (!self) return;
        self->ui_.showCastingView();
        KLOG_INFO("<enterWaitingRoomStatePack> change view");
        self->updateWaitingRoomRelateUI(true);
    });
}

void SessionRequests::exitWaitingRoomStatePack(int64_t value) {
    KelvraGlobal::setIsWaitingRoomState(false);
    if (value != 0) return;
    MasterControlChannel::send(MasterControlMessage::exitWait());
    QPointer<SessionRequests> self(this);
    MainQueue::runAsync([self] {
        if (self) self->ui_.showConnectedView();
    });
}

void SessionRequests::updateWaitingRoomRelateUI(bool waiting) {
    // Waiting hides the full-screen controls; leaving the waiting room shows them again.
    ui_.updateWaitingRoomRelateUI(waiting, true);
}

}  // namespace kelvra
