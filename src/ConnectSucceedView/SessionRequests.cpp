/*
 * Handles the questions that pass between the user and the receiver, in both directions. A request
 * of the user goes out through requestPack(), which shows a notice and starts a timer; it ends in
 * castRequestAnswered(), in a withdrawal or in the timeout. An invitation or start command of the
 * receiver is put to gate::invitation(), which accepts, refuses, ignores or asks; asking opens the
 * request window with a second timer. The identifier held by a window tells which question or
 * request it stands for, so handlers check it before they act.
 */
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
    // Immediate deletion discards the earlier countdown, so a restart leaves one deadline. It also
    // means a timer must not be restarted from its own timeout handler; dropTimer() covers that
    // case. The owner is both parent and connection context, so the action cannot run once the
    // owner is gone.
    delete timer;
    timer = new QTimer(owner);
    timer->setSingleShot(true);
    QObject::connect(timer, &QTimer::timeout, owner, std::move(action));
    timer->start(ms);
}

void dropTimer(QTimer*& timer) {
    if (!timer) return;
    timer->stop();
    // Deferred deletion, because the timeout handlers call this while the timer is still emitting
    // its signal. Clearing the pointer makes the running checks report false at once.
    timer->deleteLater();
    timer = nullptr;
}

}  // namespace

SessionRequests::SessionRequests(ConnectedSessionUi& ui, SessionRequestsActions& actions,
                                 Options options, QObject* parent)
    : QObject(parent), ui_(ui), actions_(actions), options_(options) {}

SessionRequests::~SessionRequests() = default;

void SessionRequests::connectSucceed_initValue() {
    // The cancel flags are passed to gate::timeoutNotice(), so none may carry over from an earlier
    // connection.
    isCancelCast_ = isInviteCast_ = isCancelIfp_ = isCancelShareFile_ = isCancelFullScreen_ = false;
}

void SessionRequests::connectionEnded() {
    // Both countdowns go, or a late timeout would open a notice or send a reply for a connection
    // that is over.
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
    // Stopped before the answer is handled, so that a timeout notice cannot follow an answer that
    // did arrive.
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

gate::Busy SessionRequests::busy() {
    gate::Busy b;
    b.questionOpen = questionOpen();
    // The cast's phase, not its RTSP client: a client whose connection timed out stays "busy"
    // after the cast ended, and would make every later invitation look answered by a cast.
    b.castStartingOrRunning = actions_.isCast() || actions_.isCastStarting();
    return b;
}

bool SessionRequests::questionOpen() {
    return ui_.requestWindowShows({}, gate::kInviteIdentifier) ||
           ui_.requestWindowShows({}, gate::kReceiverStartIdentifier);
}

void SessionRequests::inviteCast(const QString& text) {
    // One snapshot serves the whole decision, so the question check, the gate and the log message
    // below agree.
    const gate::Busy b = busy();
    // An open question answers for this invitation too (the same one again, another one, the
    // receiver's start question): not even the screen-recording check is made.
    if (b.questionOpen) {
        KLOG_DEBUG("invitation while a question is open: nothing more is asked");
        return;
    }
    KLOG_INFO("invitation: {}", text.toStdString());
    const QString autoAccept = Settings::standard().stringForKey(defaults_key::MacClientAutoAccept);
    switch (gate::invitation(actions_.screenRecordingJudgePack(), autoAccept, b)) {
    case gate::Invitation::Refuse:
        MasterControlChannel::send(MasterControlMessage::replyCastInvite(InviteAnswer::Refused));
        break;
    case gate::Invitation::Accept:
        isInviteCast_ = true;
        ui_.stopSettingsMenuTracking();
        // The reply is sent here because confirmInviteCast() sends none itself; it just starts the
        // cast.
        MasterControlChannel::send(MasterControlMessage::replyCastInvite(InviteAnswer::Accepted));
        confirmInviteCast();
        break;
    case gate::Invitation::Ask:
        ui_.closeWarnWindow();
        ui_.creatRequestWindow(text, gate::kInviteIdentifier);
        // From here the user has options_.invitationTimeoutMs to answer before
        // closeRequestInteractionTipWindow() closes the question.
        startRequestInteractionTipWindowTimer();
        break;
    case gate::Invitation::Ignore:
        if (b.castStartingOrRunning) KLOG_INFO("invitation during a cast: nothing is asked");
        break;
    }
}

void SessionRequests::cancelCastInvite() {
    // The invitation's question only: a start question of the receiver stays.
    if (ui_.requestWindowIdentifier() != gate::kInviteIdentifier) return;
    // Both kinds of question share this timer, so the identifier check above has to come first.
    // Otherwise a withdrawn invitation would stop the countdown of a start question that is still
    // open.
    stopRequestInteractionTipWindowTimer();
    closeQuestionWindow(gate::kInviteIdentifier);
}

// ---- The receiver's start and stop commands ------------------------------------------------------

void SessionRequests::receiverStartCommand(const QString& receiverName) {
    const gate::Busy b = busy();
    const QString autoAccept = Settings::standard().stringForKey(defaults_key::MacClientAutoAccept);
    // No screen-recording check: the start itself refuses a screen that cannot be cast.
    switch (gate::invitation(true, autoAccept, b)) {
    case gate::Invitation::Accept:
        startCastForReceiver();
        break;
    case gate::Invitation::Ask:
        KLOG_INFO("the receiver asks to start a cast: the user is asked");
        ui_.closeWarnWindow();
        ui_.creatRequestWindow(KLocalized("Direct_StartCastText").arg(receiverName),
                               gate::kReceiverStartIdentifier);
        startRequestInteractionTipWindowTimer();
        break;
    // Unlike a refused invitation, a refused start command sends no reply.
    case gate::Invitation::Refuse:
    case gate::Invitation::Ignore:
        KLOG_DEBUG("the receiver's start command: nothing starts, nothing is asked");
        break;
    }
}

void SessionRequests::receiverStopCommand() {
    // The receiver took its start back: its question closes, and nothing is told.
    if (ui_.requestWindowIdentifier() != gate::kReceiverStartIdentifier) return;
    // Past the identifier check, the shared timer is known to belong to the start question and not
    // to an invitation.
    stopRequestInteractionTipWindowTimer();
    if (closeQuestionWindow(gate::kReceiverStartIdentifier))
        KLOG_INFO("the receiver withdrew its start command: the question closes");
}

// Stops the countdown and starts the cast; the receiver gets no reply from here, since a start
// command is not an invitation.
void SessionRequests::confirmReceiverStart() {
    stopRequestInteractionTipWindowTimer();
    startCastForReceiver();
}

void SessionRequests::cancelReceiverStart() { stopRequestInteractionTipWindowTimer(); }

void SessionRequests::startCastForReceiver() {
    // Asked again although the gate has already looked, because a cast may have begun while the
    // question was open.
    if (busy().castStartingOrRunning) {
        KLOG_INFO("a cast starts or runs already: it goes on");
        return;
    }
    // As the toggle starts one: no cast-mode gating. The start itself refuses a screen that
    // cannot be cast (and says why).
    ui_.newCastViewController();
    actions_.startCastOperator(1);
}

// Shows the notice, sends the request and arms the timeout. The notice carries the identifier of
// the request, and carryOutGrantedRequest() later reads it back to know what was granted, so the
// notice is the record of the pending request.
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
        // Preview has a message kind of its own here, while file sharing is sent as a Cast
        // request. A FileShare request thus looks like a cast to the receiver, and the notice's
        // identifier is what leads a grant to shareFileItemsPack() instead of a cast.
        MasterControlChannel::send(MasterControlMessage::requestCast(
            request == gate::Request::Preview ? RequestKind::Preview : RequestKind::Cast));
        showNotice();
    }
    // A new request replaces the countdown of the one before, so there is a single deadline, that
    // of the latest request.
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

// Runs when no answer came in time. It collects the cast, preview and cancel state and lets
// gate::timeoutNotice() choose the identifier of the notice to show. An empty result means there
// is nothing to tell, and the windows are left as they are.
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

// Used for invitations and for start questions alike; a new question starts the full time again.
void SessionRequests::startRequestInteractionTipWindowTimer() {
    restartOneShot(this, requestInteractionTipWindowTimer_, options_.invitationTimeoutMs,
                   [this] { closeRequestInteractionTipWindow(); });
}

bool SessionRequests::requestTimerRunning() const {
    // The pointer is null before the first request and after dropTimer(), and both count as not
    // running.
    return interactionTipWindowTimer_ && interactionTipWindowTimer_->isActive();
}

bool SessionRequests::invitationTimerRunning() const {
    return requestInteractionTipWindowTimer_ && requestInteractionTipWindowTimer_->isActive();
}

// Common path of the four withdrawals below. The reference selects which flag is set, while the
// message to the receiver is the same for each kind. Stopping the timer first keeps a timeout
// notice from appearing for a request the user took back.
void SessionRequests::withdrawRequest(bool& cancelFlag) {
    stopInteractionTipWindowTimer();
    cancelFlag = true;
    MasterControlChannel::send(MasterControlMessage::cancelCastRequest());
}

void SessionRequests::iniativeCancelRequestCast() { withdrawRequest(isCancelCast_); }
void SessionRequests::iniativeCancelRequestIfp() { withdrawRequest(isCancelIfp_); }
void SessionRequests::iniativeCancelFullScreen() { withdrawRequest(isCancelFullScreen_); }
void SessionRequests::iniativeCancelRequestFileShare() { withdrawRequest(isCancelShareFile_); }

// Closes the request window if it holds this identifier and returns whether it did. Callers can
// therefore try an identifier without risk to another question, and use the result to tell which
// one was open.
bool SessionRequests::closeQuestionWindow(const QString& identifier) {
    if (ui_.requestWindowIdentifier() != identifier) return false;
    ui_.closeRequestWindow();
    ui_.resetRequestWindowTitles();
    return true;
}

void SessionRequests::closeRequestInteractionTipWindow() {
    dropTimer(requestInteractionTipWindowTimer_);
    // An invitation is told that no answer came, unless a cast runs by now; the receiver's start
    // question has no answer to send.
    if (closeQuestionWindow(gate::kInviteIdentifier)) {
        if (!actions_.isCast())
            MasterControlChannel::send(
                MasterControlMessage::replyCastInvite(InviteAnswer::NoAnswer));
    } else {
        closeQuestionWindow(gate::kReceiverStartIdentifier);
    }
}

void SessionRequests::confirmInviteCast() {
    // Set even when a running cast makes the method return early: the flag records that the
    // invitation was accepted, not that it started a cast.
    isInviteCast_ = true;
    stopRequestInteractionTipWindowTimer();
    // During a cast (or its start) the invitation was answered, and the cast and its view are
    // left alone.
    if (busy().castStartingOrRunning) {
        KLOG_INFO("invitation accepted during a cast: the cast goes on");
        return;
    }
    ui_.newCastViewController();
    // An open preview is closed before the cast starts; startCastForReceiver() has no such step.
    if (KelvraGlobal::getIsHostPreview()) ui_.closePreviewWindows();
    actions_.startCastOperator(1);
}

// Stops the countdown and nothing else, so no NoAnswer reply follows a question the user has
// already dealt with.
void SessionRequests::cancelInviteCast() { stopRequestInteractionTipWindowTimer(); }

// ---- The waiting room --------------------------------------------------------------------------

void SessionRequests::enterWaitingRoomStatePack() {
    // The state and the request take effect at once, while the view change waits for the main
    // queue. Code that runs in between already sees the waiting state.
    KelvraGlobal::setIsWaitingRoomState(true);
    MasterControlChannel::send(MasterControlMessage::requestCast(RequestKind::Cast));
    // The session may be gone by the time the queued block runs; the guarded pointer is then null
    // and the block returns.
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
    // The value decides how much is undone. With 0 the receiver is told and the connected view
    // returns; with 1, or another nonzero value, the waiting state is cleared and nothing is sent
    // or shown.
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
