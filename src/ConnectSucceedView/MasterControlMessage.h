#pragma once
// The master-control messages on TCP 57395: one JSON object per line, in both directions.
//
// Sent: each builder returns the message's dictionary; line() turns a dictionary into the bytes
// that go on the wire (indented JSON with every line feed removed and one appended). A flag-like
// message carries the text "N" as its value.
//
//   {"heartbeat": 0..600000}
//   {"reportClientInfo": "N", "clientName": ..., "clientType": 5, "isTouchable": 0,
//    "versionName": "1.0.0", "versionCode": 10000}
//   {"requestCast": 7 | 8 | 9}          cast or file share / full screen / preview
//   {"exitFullscreen": "N"}   {"cancelCastRequest": "N"}   {"replyInfo": "N"}
//   {"replyCastInvite": 1 | 0 | 2}      accepted / refused / no answer in time
//   {"replyShareFile": 0 | 1 | 2}       refused / accepted / no answer in time
//   {"shareFileStatus": 1 | 0}          downloaded / failed
//   {"exitWait": "N"}   {"disconnect": "N"}
//
// Received: parse() reads one line. A line that is a JSON object is recognised by its top-level
// keys, tested in this order; the first key present decides:
//
//   replyHeartbeat  replyClientInfo  disconnectClient  replyCastRequest  inviteCast
//   cancelCastInvite  reportInfo  replyExitFullscreen  requestShareFile
//
// A name that only occurs inside a value (a receiver called "disconnectClient") decides nothing.
// A line that is not JSON at all is matched by the first of those names that occurs anywhere in
// its text, and all its fields read as 0 or empty. Anything else (a JSON array, an object with
// none of the keys) is ignored.
#include <QByteArray>
#include <QString>
#include <QVariantMap>

#include <cstdint>

namespace kelvra {

// ---- Values on the wire -----------------------------------------------------------------------------
// Each enum's values are the integers the messages carry. A receiver may send a value that has no
// name here; it is kept as it came and matches no case.

// "castMode" of "replyHeartbeat": what casting, file sharing and full screen need.
enum class CastMode : int64_t {
    Forbidden = 0,        // none of them is allowed
    Free = 1,             // all of them are free
    NeedsPermission = 2,  // each is asked for ("requestCast" 7 or 8)
    Inactive = 3,         // none of them does anything
    WaitingRoom = 4,      // casting goes through the waiting room
};

// "mirrorMode" of "replyHeartbeat": what previewing the receiver's screen needs.
enum class MirrorMode : int64_t {
    Forbidden = 0,
    Free = 1,
    ViewOnly = 2,         // free, but touch, keys and annotation are refused
    NeedsPermission = 3,  // asked for with "requestCast" 9
};

// "castState" of "replyHeartbeat": how the receiver shows this sender's picture. Any other value
// offers no full-screen action.
enum class CastState : int64_t {
    Shown = 1,       // shown, not full screen
    FullScreen = 2,  // shown full screen
};

// The value of "requestCast".
enum class RequestKind : int64_t {
    Cast = 7,  // a cast or a file share (and entering the waiting room)
    FullScreen = 8,
    Preview = 9,
};

// The value of "replyCastRequest".
enum class CastRequestAnswer : int64_t { Rejected = 0, Granted = 1, TimedOut = 2 };
// The value of "replyCastInvite".
enum class InviteAnswer : int64_t { Refused = 0, Accepted = 1, NoAnswer = 2 };
// The value of "replyShareFile".
enum class ShareFileAnswer : int64_t { Refused = 0, Accepted = 1, NoAnswer = 2 };
// The value of "shareFileStatus".
enum class ShareFileStatus : int64_t { Failed = 0, Downloaded = 1 };

namespace MasterControlMessage {

// ---- Sent -------------------------------------------------------------------------------------------

// The largest heartbeat value; the value after it is 0 again.
inline constexpr int32_t kHeartbeatMax = 600000;
// The "clientType" of this sender.
inline constexpr int64_t kClientType = 5;

QVariantMap heartbeat(int64_t value);
QVariantMap reportClientInfo(const QString& clientName, int64_t isTouchable,
                             const QString& versionName, int64_t versionCode);
QVariantMap requestCast(RequestKind kind);
QVariantMap exitFullscreen();
QVariantMap cancelCastRequest();
QVariantMap replyCastInvite(InviteAnswer answer);
QVariantMap replyInfo();
QVariantMap replyShareFile(ShareFileAnswer answer);
QVariantMap shareFileStatus(ShareFileStatus status);
QVariantMap exitWait();
QVariantMap disconnect();

// The wire form of a message: one line of JSON ended by one line feed; empty when the dictionary
// has no JSON form.
QByteArray line(const QVariantMap& message);

// The heartbeat value sent for the counter `counter`, and the counter's next value:
// 0, 1, ..., 600000, 0, 1, ... (a counter above the largest value sends 0).
struct HeartbeatStep {
    int32_t value;
    int32_t next;
};
HeartbeatStep heartbeatStep(int32_t counter);

// This build's version as "versionName" and "versionCode" report it ("1.2.3" -> 10203).
QString clientVersionName();
int64_t clientVersionCode();
int64_t versionCodeFromName(const QString& versionName);

// ---- Received ---------------------------------------------------------------------------------------

enum class Kind {
    None,             // nothing this sender acts on
    ReplyHeartbeat,   // castMode, multiScreen, mirrorMode, castState
    ReplyClientInfo,  // deviceName, rotation, supportMirror (optional), platform, flavor
    DisconnectClient,
    ReplyCastRequest,  // value: 0 rejected, 1 granted, 2 timed out
    InviteCast,        // text: the inviter's name
    CancelCastInvite,
    ReportInfo,  // deviceName, rotation
    ReplyExitFullscreen,
    RequestShareFile,  // text: the file's address; mime, name
};

struct Received {
    Kind kind = Kind::None;
    bool isJson = false;  // false: recognised by a name in the text; every field is 0 or empty

    CastMode castMode = CastMode::Forbidden;
    int64_t multiScreen = 0;
    MirrorMode mirrorMode = MirrorMode::Forbidden;
    CastState castState{0};
    QString deviceName;
    int64_t rotation = 0;
    bool hasSupportMirror = false;
    int64_t supportMirror = 0;
    QString platform, flavor;
    CastRequestAnswer value = CastRequestAnswer::Rejected;  // replyCastRequest
    QString text;                                           // inviteCast, requestShareFile
    QString mime, name;
};

// The names tested, in the order of testing.
const char* keyName(Kind kind);

Received parse(const QByteArray& line);

// A JSON value read as an integer: numbers (truncated), true/false, and texts by their leading
// decimal integer; anything else 0.
int64_t integerValue(const QVariant& value);
// A JSON value read as a text: texts as they stand, numbers in decimal; anything else empty.
QString textValue(const QVariant& value);

}  // namespace MasterControlMessage

}  // namespace kelvra
