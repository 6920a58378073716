// The master-control catalogue: the wire form of every message sent, and how received lines are
// recognised (top-level keys of JSON in a fixed order; names in the text only for non-JSON lines).
#include <gtest/gtest.h>

#include <QJsonDocument>
#include <QJsonObject>

#include "ConnectSucceedView/MasterControlMessage.h"

using namespace kelvra;
namespace M = kelvra::MasterControlMessage;
using M::Kind;

namespace {

// Checks both directions of the line-based control protocol against tables. Outgoing messages are
// built as maps; this helper turns one into bytes, makes sure that its only newline is the one at
// the end, and parses it back, so that the tests compare keys and typed values but not key order.
// Incoming lines go through parse, which yields a kind, whether the line was a JSON object, and
// the fields read from it. The heartbeat counter and the version code are calculations tested on
// their own.
QJsonObject wire(const QVariantMap& message) {
    const QByteArray bytes = M::line(message);
    EXPECT_TRUE(bytes.endsWith('\n'));
    // A newline inside a value has to leave as an escape, since a raw one would split the message
    // in two for a reader that cuts at line ends.
    EXPECT_EQ(bytes.count('\n'), 1) << bytes.toStdString();
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(bytes, &error);
    EXPECT_EQ(error.error, QJsonParseError::NoError) << bytes.toStdString();
    return doc.object();
}

}  // namespace

TEST(MasterControlMessage, EverySentMessageIsOneLineWithItsKeyAndValue) {
    struct Case {
        QVariantMap message;
        // The comparison covers the JSON type as well: the number 0 and the string "0" differ
        // here. Messages with no value of their own carry "N".
        QJsonObject want;
    } cases[] = {
        {M::heartbeat(0), {{"heartbeat", 0}}},
        {M::heartbeat(600000), {{"heartbeat", 600000}}},
        {M::requestCast(RequestKind::Cast), {{"requestCast", 7}}},
        {M::requestCast(RequestKind::FullScreen), {{"requestCast", 8}}},
        {M::requestCast(RequestKind::Preview), {{"requestCast", 9}}},
        {M::exitFullscreen(), {{"exitFullscreen", "N"}}},
        {M::cancelCastRequest(), {{"cancelCastRequest", "N"}}},
        {M::replyCastInvite(InviteAnswer::Accepted), {{"replyCastInvite", 1}}},
        {M::replyCastInvite(InviteAnswer::Refused), {{"replyCastInvite", 0}}},
        {M::replyCastInvite(InviteAnswer::NoAnswer), {{"replyCastInvite", 2}}},
        {M::replyInfo(), {{"replyInfo", "N"}}},
        {M::replyShareFile(ShareFileAnswer::Refused), {{"replyShareFile", 0}}},
        {M::replyShareFile(ShareFileAnswer::Accepted), {{"replyShareFile", 1}}},
        {M::replyShareFile(ShareFileAnswer::NoAnswer), {{"replyShareFile", 2}}},
        {M::shareFileStatus(ShareFileStatus::Downloaded), {{"shareFileStatus", 1}}},
        {M::shareFileStatus(ShareFileStatus::Failed), {{"shareFileStatus", 0}}},
        {M::exitWait(), {{"exitWait", "N"}}},
        {M::disconnect(), {{"disconnect", "N"}}},
    };
    for (const Case& c : cases) EXPECT_EQ(wire(c.message), c.want);
}

TEST(MasterControlMessage, ClientReportCarriesAllSixKeysEvenWithoutAName) {
    // The quotes and the line break in the name exercise the escaping. clientType 5 is set by
    // reportClientInfo itself; no argument carries it.
    const QJsonObject named = wire(M::reportClientInfo("Room \"A\"\nB", 0, "1.2.3", 10203));
    EXPECT_EQ(named, (QJsonObject{{"reportClientInfo", "N"},
                                  {"clientName", "Room \"A\"\nB"},
                                  {"clientType", 5},
                                  {"isTouchable", 0},
                                  {"versionName", "1.2.3"},
                                  {"versionCode", 10203}}));
    const QJsonObject unnamed = wire(M::reportClientInfo(QString(), 0, "1.0.0", 10000));
    EXPECT_EQ(unnamed.size(), 6);
    // A missing key would read as an undefined value, which does not equal an empty string, so
    // this also catches a dropped name.
    EXPECT_EQ(unnamed.value("clientName"), QJsonValue(""));
}

TEST(MasterControlMessage, VersionCodeFromTheVersionText) {
    EXPECT_EQ(M::versionCodeFromName("1.0.0"), 10000);
    // Major times 10000 plus minor times 100 plus patch: 20000 + 1300 + 7. Parts left out count as
    // 0, so "3" gives 30000.
    EXPECT_EQ(M::versionCodeFromName("2.13.7"), 21307);
    EXPECT_EQ(M::versionCodeFromName("3"), 30000);
    EXPECT_EQ(M::clientVersionCode(), M::versionCodeFromName(QStringLiteral(KELVRA_VERSION)));
}

TEST(MasterControlMessage, HeartbeatCounterWrapsAfterItsLargestValue) {
    struct Case {
        // value is what goes out now, next the counter to keep. The wrap comes one step after the
        // largest value: 600000 is still sent and leaves 600001, which the following step sends as
        // 0, leaving 1. A negative counter restarts in the same way.
        int32_t counter, value, next;
    } cases[] = {{0, 0, 1},      {1, 1, 2}, {599999, 599999, 600000}, {600000, 600000, 600001},
                 {600001, 0, 1}, {-5, 0, 1}};
    for (const Case& c : cases) {
        const M::HeartbeatStep s = M::heartbeatStep(c.counter);
        EXPECT_EQ(s.value, c.value) << c.counter;
        EXPECT_EQ(s.next, c.next) << c.counter;
    }
}

TEST(MasterControlMessage, ReceivedLinesAreRecognisedByTopLevelKeysInOrder) {
    struct Case {
        const char* line;
        Kind kind;
        // False also for valid JSON that is not an object: the array row gets no kind although its
        // text holds a known name, so the search in the text does not apply to it.
        bool isJson;
    } cases[] = {
        {R"({"replyHeartbeat":3,"castMode":2,"multiScreen":1,"mirrorMode":3,"castState":2})",
         Kind::ReplyHeartbeat, true},
        {R"({"replyClientInfo":"N","deviceName":"reportInfo room","rotation":90})",
         Kind::ReplyClientInfo, true},
        {R"({"disconnectClient":"N"})", Kind::DisconnectClient, true},
        {R"({"replyCastRequest":1})", Kind::ReplyCastRequest, true},
        {R"({"inviteCast":"Teacher"})", Kind::InviteCast, true},
        {R"({"cancelCastInvite":"N"})", Kind::CancelCastInvite, true},
        {R"({"reportInfo":"N","deviceName":"R","rotation":270})", Kind::ReportInfo, true},
        {R"({"replyExitFullscreen":"N"})", Kind::ReplyExitFullscreen, true},
        {R"({"requestShareFile":"http://10.0.0.2/f","mime":"a/b","name":"f"})",
         Kind::RequestShareFile, true},
        // Two keys: the earlier one of the order decides, whatever the order in the line.
        {R"({"requestShareFile":"x","replyExitFullscreen":"N"})", Kind::ReplyExitFullscreen, true},
        {R"({"reportInfo":"N","replyHeartbeat":1})", Kind::ReplyHeartbeat, true},
        // A key name inside a value decides nothing.
        {R"({"replyClientInfo":"N","deviceName":"disconnectClient"})", Kind::ReplyClientInfo, true},
        {R"({"inviteCast":"disconnectClient"})", Kind::InviteCast, true},
        {R"({"name":"disconnectClient"})", Kind::None, true},
        {R"({"deviceName":"replyHeartbeat"})", Kind::None, true},
        {R"(["disconnectClient"])", Kind::None, false},
        // Not JSON: the first name in the text decides.
        {"disconnectClient", Kind::DisconnectClient, false},
        {"garbage replyHeartbeat {", Kind::ReplyHeartbeat, false},
        {"{\"inviteCast\":\"x\" reportInfo", Kind::InviteCast, false},
        {"hello", Kind::None, false},
    };
    for (const Case& c : cases) {
        const M::Received r = M::parse(c.line);
        EXPECT_EQ(r.kind, c.kind) << c.line;
        EXPECT_EQ(r.isJson, c.isJson) << c.line;
    }
}

TEST(MasterControlMessage, FieldsOfEachReceivedMessage) {
    // Numbers are read leniently: the string "1", the double 3.0 and the bool true all come out as
    // whole numbers.
    M::Received hb = M::parse(
        R"({"replyHeartbeat":3,"castMode":2,"multiScreen":"1","mirrorMode":3.0,"castState":true})");
    EXPECT_EQ(hb.castMode, CastMode::NeedsPermission);
    EXPECT_EQ(hb.multiScreen, 1);
    EXPECT_EQ(hb.mirrorMode, MirrorMode::NeedsPermission);
    EXPECT_EQ(hb.castState, CastState::Shown);
    // A value without a name comes through as it was sent.
    EXPECT_EQ(int64_t(M::parse(R"({"replyHeartbeat":1,"castMode":9})").castMode), 9);

    M::Received info = M::parse(
        R"({"replyClientInfo":"N","deviceName":"Room 4","rotation":90,"platform":"win","flavor":"x"})");
    EXPECT_EQ(info.deviceName, "Room 4");
    EXPECT_EQ(info.rotation, 90);
    // The flag separates a reply without supportMirror from one that sends 0, as below, so check
    // it before using the value.
    EXPECT_FALSE(info.hasSupportMirror);
    EXPECT_EQ(info.platform, "win");
    M::Received noMirror = M::parse(R"({"replyClientInfo":"N","supportMirror":0})");
    EXPECT_TRUE(noMirror.hasSupportMirror);
    EXPECT_EQ(noMirror.supportMirror, 0);

    EXPECT_EQ(M::parse(R"({"replyCastRequest":2})").value, CastRequestAnswer::TimedOut);
    EXPECT_EQ(M::parse(R"({"replyCastRequest":1})").value, CastRequestAnswer::Granted);
    EXPECT_EQ(M::parse(R"({"replyCastRequest":"0"})").value, CastRequestAnswer::Rejected);
    EXPECT_EQ(M::parse(R"({"inviteCast":"Ann"})").text, "Ann");
    M::Received file = M::parse(
        R"({"requestShareFile":"http://h/f.pdf","mime":"application/pdf","name":"f.pdf"})");
    EXPECT_EQ(file.text, "http://h/f.pdf");
    EXPECT_EQ(file.mime, "application/pdf");
    EXPECT_EQ(file.name, "f.pdf");

    // A heartbeat reply that does not parse reads every value as 0.
    M::Received broken = M::parse(R"({"replyHeartbeat":1,"castMode":2)");
    // The closing brace is missing, so the kind comes from the name in the text, but the 2 of
    // castMode is not picked out of it. Zero is Forbidden, so a cut-off reply reads as a refusal.
    EXPECT_EQ(broken.kind, Kind::ReplyHeartbeat);
    EXPECT_EQ(broken.castMode, CastMode::Forbidden);
}
