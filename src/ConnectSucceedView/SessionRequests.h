#pragma once
// Meeting control's requests, invitations and waiting room for one connection.
//
// A request (cast, preview, file share, full screen) is sent as "requestCast", shown as a notice
// with a cancel button, and limited to an answer time; what the receiver grants is carried out by
// the identifier the notice still holds, so a notice replaced meanwhile grants nothing. The user
// may withdraw it ("cancelCastRequest"), which also silences its time-out. An invitation from the
// receiver is refused, accepted at once or asked in the request window by the auto-accept setting,
// and answered "no answer" when its time runs out while no cast runs. The receiver's own start
// command (the direct-cast heartbeat's 768) obeys the same setting: it casts at once, or the request
// window asks with the invitation's answer limit, and no answer, "no" or the receiver's stop command
// starts nothing. While a question of the receiver is open, or a cast starts or runs, a further
// invitation or start command starts nothing and asks nothing (a flood of them costs no window and
// no cast). The waiting room is entered
// by the cast button under cast mode 4 and left by a cast, the user's stop, the receiver's cast
// mode or the end of the connection; KelvraGlobal's waiting-room flag publishes it.
//
// The connected session owns one per connection and is its SessionRequestsActions: what a granted
// request or an accepted invitation does (start a cast, open the preview, offer a file) belongs to
// the session's other parts. Everything it shows goes through ConnectedSessionUi; messages go out
// on the master-control channel (nothing is written while there is none).
//
// Main thread only: the master-control channel hands the receiver's answers to the main queue.
#include <QObject>
#include <QString>

#include <cstdint>

#include "ConnectSucceedView/MasterControlGate.h"
#include "ConnectSucceedView/MasterControlMessage.h"

class QTimer;

namespace kelvra {

class ConnectedSessionUi;

// What requests and invitations start in the rest of the session.
class SessionRequestsActions {
public:
    virtual ~SessionRequestsActions() = default;
    // A cast was started and not yet stopped (a re-establishment counts).
    virtual bool isCast() const = 0;
    // A cast is starting: the desktop is being asked for the screen.
    virtual bool isCastStarting() const = 0;
    // The cast's RTSP session is busy.
    virtual bool isMirroring() const = 0;
    // True when a cast may start now; otherwise the user is told why.
    virtual bool screenRecordingJudgePack() = 0;
    // The cast toggle; and a start that leaves a running cast alone.
    virtual void startCastOperator(int64_t value) = 0;
    virtual void startCastUnlessCasting() = 0;
    virtual void startIfpOperator() = 0;
    virtual void shareFileItemsPack() = 0;
};

class SessionRequests : public QObject {
public:
    struct Options {
        int requestTimeoutMs = 11000;     // a request's answer limit
        int invitationTimeoutMs = 11000;  // an invitation's answer limit
    };

    SessionRequests(ConnectedSessionUi& ui, SessionRequestsActions& actions, Options options,
                    QObject* parent = nullptr);
    ~SessionRequests() override;

    // The start of a connection: nothing asked, withdrawn or accepted.
    void connectSucceed_initValue();
    // The end of the connection: both answer limits stop.
    void connectionEnded();

    // ---- Requests ------------------------------------------------------------------------------
    // A cast, preview or file-share request: "requestCast", the notice with its cancel button and
    // the answer limit. A full-screen request shows its notice before it asks.
    void requestPack(gate::Request request);
    // "replyCastRequest": the answer limit stops, the withdrawals are forgotten, and the grant is
    // carried out or the refusal or time-out is shown.
    void castRequestAnswered(CastRequestAnswer answer);
    // The answer limit of a request ran out: the notice says so, nothing is sent.
    void closeInteractionTipWindow();
    void stopInteractionTipWindowTimer();
    bool requestTimerRunning() const;
    // The user withdrew the pending request of that kind (its notice's cancel button).
    void iniativeCancelRequestCast();
    void iniativeCancelRequestIfp();
    void iniativeCancelFullScreen();
    void iniativeCancelRequestFileShare();
    // {"requestCast": 8} and {"exitFullscreen": "N"}.
    void startFullScreenOperator();
    void stopFullScreenOperator();

    // ---- Invitations ---------------------------------------------------------------------------
    // "inviteCast" with the invitation's text.
    void inviteCast(const QString& text);
    // "cancelCastInvite": the invitation's window closes, nothing is sent.
    void cancelCastInvite();
    // The invitation was accepted (or accepted at once) or refused.
    void confirmInviteCast();
    void cancelInviteCast();
    // The answer limit of the receiver's question (an invitation or its start command) ran out.
    void closeRequestInteractionTipWindow();
    void stopRequestInteractionTipWindowTimer();
    bool invitationTimerRunning() const;
    // A cast accepted from an invitation runs.
    bool isInviteCast() const { return isInviteCast_; }
    // The cast ended, or the user disconnects: no invitation's cast runs.
    void clearInviteCast() { isInviteCast_ = false; }

    // ---- The receiver's start and stop commands (direct-cast heartbeat) --------------------------
    // 768: a cast starts at once under auto-accept; under "ask me first" the request window asks
    // whether `receiverName` may show the screen.
    void receiverStartCommand(const QString& receiverName);
    // 769 while no cast runs: the start question, when open, closes unanswered.
    void receiverStopCommand();
    // The start question was answered in the request window.
    void confirmReceiverStart();
    void cancelReceiverStart();
    // A question of the receiver (an invitation or a start question) is open in the request window.
    bool questionOpen();

    // ---- The waiting room ----------------------------------------------------------------------
    void enterWaitingRoomStatePack();
    // 0: left with {"exitWait": "N"} and the connected view; any other value: only the flag.
    void exitWaitingRoomStatePack(int64_t value);
    void updateWaitingRoomRelateUI(bool waiting);

    // The request window closes and the notice of `textKey` shows, with the confirm button carrying
    // `identifier`.
    void replaceRequestByNotice(const char* textKey, const QString& identifier);

private:
    // The timer stops, the request's cancel flag is set and the receiver is told.
    void withdrawRequest(bool& cancelFlag);
    // What a granted request does, by the identifier the notice still holds.
    void carryOutGrantedRequest();
    void startRequestInteractionTipWindowTimer();
    // The request window closes with its plain titles back, when it asks the question of
    // `identifier`.
    bool closeQuestionWindow(const QString& identifier);
    // A question of the receiver is open, or a cast starts or runs.
    gate::Busy busy();
    // A cast for the receiver's start command, unless one starts or runs.
    void startCastForReceiver();

    ConnectedSessionUi& ui_;
    SessionRequestsActions& actions_;
    const Options options_;
    bool isCancelCast_ = false, isCancelFullScreen_ = false, isCancelIfp_ = false,
         isCancelShareFile_ = false;
    bool isInviteCast_ = false;
    QTimer* interactionTipWindowTimer_ = nullptr;         // a request's answer limit
    // The answer limit of the receiver's open question (an invitation or a start question).
    QTimer* requestInteractionTipWindowTimer_ = nullptr;
};

}  // namespace kelvra
