#pragma once
// Under master control the receiver decides what a connected sender may do. These pure rules turn
// the receiver's latest values (cast mode, mirror mode, cast state) and the sender's own state into
// what a click does, and tell what a grant or a time-out of a pending request means. The session
// carries the verdicts out; nothing here has a timer, a window or a socket.
//
// Cast mode: 0 forbidden, 1 free, 2 ask first, 3 nothing happens, 4 through the waiting room.
// Mirror mode (preview): 0 forbidden, 1 free, 2 free (view only), 3 ask first.
// Cast state: 1 shown but not full screen, 2 full screen.
//
//   cast button      no master control: Start | mode 0 Forbid | 1 Start | 2 Request | 4 WaitingRoom
//                    (an open preview refuses first: ForbidWithPreview)
//   preview button   no master control: Start | mode 0 Forbid | 1, 2 Start | 3 Request
//   full screen      mode 0: Forbid | 1, 4: state 1 Start, 2 Stop | 2: state 1 Request, 2 Stop
//   file share       no master control: Start | mode 0 Forbid | 1 Start | 2 Request
//                    (the casting view's button in the waiting room: ForbidInWaitingRoom)
//   anything else    Nothing
#include <QString>

#include <cstdint>

#include "ConnectSucceedView/MasterControlMessage.h"

namespace kelvra::gate {

enum class Verdict {
    Nothing,
    Start,              // do it at once
    Stop,               // full screen only: leave it
    Request,            // ask the receiver first
    WaitingRoom,        // cast only: enter the waiting room
    Forbid,             // notice "Master_Forbid"
    ForbidWithPreview,  // cast only: notice "ForbidIFPWithCast"
    ForbidInWaitingRoom,
};

Verdict castButton(bool masterControl, CastMode castMode, bool previewOpen);
Verdict previewButton(bool masterControl, MirrorMode mirrorMode);
Verdict fullScreen(CastMode castMode, CastState castState);
Verdict fileShare(bool masterControl, CastMode castMode);
// The casting view's file-share button.
Verdict castViewFileShare(bool masterControl, CastMode castMode, bool waitingRoom);

// The kinds of request and the identifiers their notices carry while they wait for an answer.
enum class Request { None, Cast, Preview, FullScreen, FileShare };
Request requestOfIdentifier(const QString& identifier);
QString identifierOfRequest(Request request);
// The notification the notice's cancel button posts for a pending request.
QString cancelNotificationOfRequest(Request request);

// The notice that replaces a pending request after 11 s without an answer ("cast_timeout" or
// "fileShare_timeout"), or the empty text when nothing is shown: the request was withdrawn, or the
// thing asked for came about meanwhile.
struct TimeoutState {
    bool isCast = false;       // a cast was started
    bool previewOpen = false;  // a preview window exists
    CastState castState{0};    // the receiver's cast state
    bool isCancelCast = false, isCancelIfp = false, isCancelFullScreen = false,
         isCancelShareFile = false;
};
QString timeoutNotice(const QString& identifier, const TimeoutState& state);

// The request window's confirm identifier while it shows the receiver's invitation, and while it
// asks whether the receiver's own start command (the direct-cast heartbeat's 768) may cast.
inline const QString kInviteIdentifier = QStringLiteral("cast_serverInviteCast");
inline const QString kReceiverStartIdentifier = QStringLiteral("cast_receiverStartCast");
// The request window asks one of the receiver's questions under this identifier.
inline bool isReceiverQuestion(const QString& identifier) {
    return identifier == kInviteIdentifier || identifier == kReceiverStartIdentifier;
}

// What an invitation gets: refused at once (no screen recording), accepted at once ("true"), asked
// in the request window ("false"), or no answer at all (any other setting). The receiver's own start
// command (768 on the direct-cast heartbeat) is judged the same way, without the screen-recording
// check (the start itself refuses a screen that cannot be cast): "true" casts at once, "false" asks.
//
// While the sender is busy with one already, nothing new starts and nothing more is asked:
//   a question of the receiver open in the request window   Ignore (that question answers)
//   a cast starting (the desktop asks for the screen) or running, "false"   Ignore (unanswered,
//                                                  as the question's time-out would leave it)
//   a cast starting or running, "true"   Accept: answered "accepted", and the cast goes on
enum class Invitation { Refuse, Accept, Ask, Ignore };
struct Busy {
    bool questionOpen = false;
    bool castStartingOrRunning = false;
};
Invitation invitation(bool canRecordScreen, const QString& autoAcceptSetting, Busy busy = {});

}  // namespace kelvra::gate
