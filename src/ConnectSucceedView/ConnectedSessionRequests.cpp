// The connected session's requests and invitations: asking the receiver (with a notice to cancel
// by and an answer limit), carrying out what it grants, withdrawing, and answering its invitations.
#include <QTimer>

#include "ConnectSucceedView/ConnectedSession.h"
#include "ConnectSucceedView/ConnectedSessionUi.h"
#include "Global/KelvraGlobal.h"
#include "Platform/Log.h"
#include "Platform/Resources.h"

namespace kelvra {

namespace {

// A one-shot timer of the session that is made anew at each start.
void restartOneShot(QObject* owner, QTimer*& timer, int ms, std::function<void()> action) {
    // The earlier timer goes together with its pending timeout, so a second request gets the full
    // limit instead of ending when the first one's would. At the first start the pointer is null
    // and the delete does nothing.
    delete timer;
    timer = new QTimer(owner);
    timer->setSingleShot(true);
    QObject::connect(timer, &QTimer::timeout, owner, std::move(action));
    timer->start(ms);
}

// Clears the caller's pointer, so a second drop does nothing and the running checks see null. The
// timer goes by deleteLater because the close methods run inside its own timeout signal, where
// deleting it at once would destroy the sender while it is still emitting.
void dropTimer(QTimer*& timer) {
    if (!timer) return;
    timer->stop();
    timer->deleteLater();
    timer = nullptr;
}

}  // namespace

// The notice's identifier is what records which request is pending: carryOutGrantedRequest reads
// it back when the receiver grants, and closeInteractionTipWindow reads it when the limit passes.
void ConnectedSession::requestPack(gate::Request request) {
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
        // A file share is also sent as a Cast request; only the identifier on the notice tells the
        // two apart when the grant comes.
        MasterControlChannel::send(MasterControlMessage::requestCast(
            request == gate::Request::Preview ? RequestKind::Preview : RequestKind::Cast));
        showNotice();
    }
    restartOneShot(this, interactionTipWindowTimer_, options_.requestTimeoutMs,
                   [this] { closeInteractionTipWindow(); });
}

void ConnectedSession::carryOutGrantedRequest() {
    // Only the identifier the notice still holds decides: a notice replaced meanwhile grants nothing.
    const QString identifier = ui_.warnWindowIdentifier();
    const gate::Request request = gate::requestOfIdentifier(identifier);
    if (request == gate::Request::None) return;
    ui_.closeWarnWindow();
    KLOG_INFO("<identifier:{}> masterConWarnWindow close!", identifier.toStdString());
    switch (request) {
    case gate::Request::Cast:
        startCastUnlessCasting();
        break;
    case gate::Request::Preview:
        startIfpOperator();
        break;
    case gate::Request::FileShare:
        shareFileItemsPack();
        break;
    case gate::Request::FullScreen:  // already asked for
    case gate::Request::None:
        break;
    }
}

// Runs inside the request timer's timeout. gate::timeoutNotice weighs the notice's identifier
// against a snapshot of the cast, the preview and the cancel flags; an empty result leaves the
// windows as they are.
void ConnectedSession::closeInteractionTipWindow() {
    dropTimer(interactionTipWindowTimer_);
    gate::TimeoutState state;
    state.isCast = isCast();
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

void ConnectedSession::stopInteractionTipWindowTimer() { dropTimer(interactionTipWindowTimer_); }

void ConnectedSession::stopRequestInteractionTipWindowTimer() {
    dropTimer(requestInteractionTipWindowTimer_);
}

void ConnectedSession::startRequestInteractionTipWindowTimer() {
    restartOneShot(this, requestInteractionTipWindowTimer_, options_.invitationTimeoutMs,
                   [this] { closeRequestInteractionTipWindow(); });
}

bool ConnectedSession::requestTimerRunning() const {
    return interactionTipWindowTimer_ && interactionTipWindowTimer_->isActive();
}

bool ConnectedSession::invitationTimerRunning() const {
    return requestInteractionTipWindowTimer_ && requestInteractionTipWindowTimer_->isActive();
}

// The timer stops first, so no timeout notice follows a withdrawal. The four kinds send the same
// cancel message and differ only in the flag they set, which closeInteractionTipWindow hands to
// gate::timeoutNotice.
void ConnectedSession::withdrawRequest(bool& cancelFlag) {
    stopInteractionTipWindowTimer();
    cancelFlag = true;
    MasterControlChannel::send(MasterControlMessage::cancelCastRequest());
}

void ConnectedSession::iniativeCancelRequestCast() { withdrawRequest(isCancelCast_); }
void ConnectedSession::iniativeCancelRequestIfp() { withdrawRequest(isCancelIfp_); }
void ConnectedSession::iniativeCancelFullScreen() { withdrawRequest(isCancelFullScreen_); }
void ConnectedSession::iniativeCancelRequestFileShare() { withdrawRequest(isCancelShareFile_); }

bool ConnectedSession::closeInvitationWindow() {
    // The request window is shared, so its identifier must name an invitation before it is closed
    // and its titles are reset; otherwise another question would vanish.
    if (ui_.requestWindowIdentifier() != gate::kInviteIdentifier) return false;
    ui_.closeRequestWindow();
    ui_.resetRequestWindowTitles();
    return true;
}

void ConnectedSession::closeRequestInteractionTipWindow() {
    dropTimer(requestInteractionTipWindowTimer_);
    // The order of the two tests matters: the invitation window closes even during a cast, but
    // NoAnswer is sent only when no cast is running.
    if (closeInvitationWindow() && !isCast())
        MasterControlChannel::send(MasterControlMessage::replyCastInvite(InviteAnswer::NoAnswer));
}

void ConnectedSession::confirmInviteCast() {
    isInviteCast_ = true;
    stopRequestInteractionTipWindowTimer();
    // During a cast the invitation was answered, and the cast and its view are left alone.
    if (isCast() || isMirroring()) {
        KLOG_INFO("invitation accepted during a cast: the cast goes on");
        return;
    }
    ui_.newCastViewController();
    if (KelvraGlobal::getIsHostPreview()) ui_.closePreviewWindows();
    startCastOperator(1);
}

// Sends no reply itself. If the timer ran on, closeRequestInteractionTipWindow could still report
// NoAnswer for an invitation already declined.
void ConnectedSession::cancelInviteCast() { stopRequestInteractionTipWindowTimer(); }

}  // namespace kelvra
