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

namespace MasterControlMessage {

// ---- Sent -------------------------------------------------------------------------------------------

// The largest heartbeat value; the value after it is 0 again.
inline constexpr int32_t kHeartbeatMax = 600000;
// The "clientType" of this sender.
inline constexpr int64_t kClientType = 5;

// requestCast values.
inline constexpr int64_t kRequestCast = 7;  // a cast or a file share (and the waiting room)
inline constexpr int64_t kRequestFullScreen = 8;
inline constexpr int64_t kRequestPreview = 9;

QVariantMap heartbeat(int64_t value);
QVariantMap reportClientInfo(const QString& clientName, int64_t isTouchable,
                             const QString& versionName, int64_t versionCode);
QVariantMap requestCast(int64_t kind);
QVariantMap exitFullscreen();
QVariantMap cancelCastRequest();
QVariantMap replyCastInvite(int64_t answer);
QVariantMap replyInfo();
QVariantMap replyShareFile(int64_t answer);
QVariantMap shareFileStatus(int64_t status);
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

    int64_t castMode = 0, multiScreen = 0, mirrorMode = 0, castState = 0;
    QString deviceName;
    int64_t rotation = 0;
    bool hasSupportMirror = false;
    int64_t supportMirror = 0;
    QString platform, flavor;
    int64_t value = 0;  // replyCastRequest
    QString text;       // inviteCast, requestShareFile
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
