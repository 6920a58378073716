/*
 * Builds the outgoing dictionaries and turns received lines into Received values. A message to
 * send goes from its builder through line() to bytes. A received line goes to parse(), which picks
 * the kind by walking kOrder with the names from keyName, then fills that kind's fields through
 * integerValue and textValue. Those two never fail: they turn a missing or unsuitable value into 0
 * or an empty text, so parse() has no error path for single fields.
 */
#include "ConnectSucceedView/MasterControlMessage.h"

#include <QStringList>

#include "Global/JsonLines.h"

namespace kelvra::MasterControlMessage {

namespace {

const QString kFlag = QStringLiteral("N");

QVariantMap one(const char* key, const QVariant& value) {
    return QVariantMap{{QString::fromLatin1(key), value}};
}

// Priority of the kinds, used for JSON and plain text alike. The position in the line does not
// count: with "requestShareFile" written before "inviteCast", the result is still InviteCast. A
// kind left out of this list is never recognised, even if keyName has a name for it.
constexpr Kind kOrder[] = {
    Kind::ReplyHeartbeat,   Kind::ReplyClientInfo,     Kind::DisconnectClient,
    Kind::ReplyCastRequest, Kind::InviteCast,          Kind::CancelCastInvite,
    Kind::ReportInfo,       Kind::ReplyExitFullscreen, Kind::RequestShareFile};

}  // namespace

// ---- Sent -------------------------------------------------------------------------------------------

QVariantMap heartbeat(int64_t value) { return one("heartbeat", qlonglong(value)); }

QVariantMap reportClientInfo(const QString& clientName, int64_t isTouchable,
                             const QString& versionName, int64_t versionCode) {
    // The integers are cast to qlonglong because int64_t is long on some platforms, and QVariant
    // has no constructor for long, which makes the call ambiguous. A null clientName is replaced
    // by an empty text that is not null.
    return QVariantMap{{QStringLiteral("reportClientInfo"), kFlag},
                       {QStringLiteral("clientName"),
                        clientName.isNull() ? QString(QLatin1String("")) : clientName},
                       {QStringLiteral("clientType"), qlonglong(kClientType)},
                       {QStringLiteral("isTouchable"), qlonglong(isTouchable)},
                       {QStringLiteral("versionName"), versionName},
                       {QStringLiteral("versionCode"), qlonglong(versionCode)}};
}

// A scoped enum does not convert to a number by itself; the cast puts the wire integer into the
// variant, so Preview gives {"requestCast": 9}.
QVariantMap requestCast(RequestKind kind) { return one("requestCast", qlonglong(kind)); }
QVariantMap exitFullscreen() { return one("exitFullscreen", kFlag); }
QVariantMap cancelCastRequest() { return one("cancelCastRequest", kFlag); }
QVariantMap replyCastInvite(InviteAnswer answer) {
    return one("replyCastInvite", qlonglong(answer));
}
QVariantMap replyInfo() { return one("replyInfo", kFlag); }
QVariantMap replyShareFile(ShareFileAnswer answer) {
    return one("replyShareFile", qlonglong(answer));
}
QVariantMap shareFileStatus(ShareFileStatus status) {
    return one("shareFileStatus", qlonglong(status));
}
QVariantMap exitWait() { return one("exitWait", kFlag); }
QVariantMap disconnect() { return one("disconnect", kFlag); }

QByteArray line(const QVariantMap& message) {
    const QString json = json_lines::jsonStringWithDict(message);
    // Checked before the line-feed step, so that a failed conversion gives empty bytes and not a
    // line holding only its line feed.
    if (json.isNull()) return QByteArray();
    return json_lines::jsonStrReplacelinebreak(json).toUtf8();
}

HeartbeatStep heartbeatStep(int32_t counter) {
    // The wrap happens on the call after the largest value: 600000 is sent with next 600001, which
    // is out of range, so the following call sends 0 with next 1. A negative counter also sends 0,
    // and value + 1 cannot overflow.
    const int32_t value = (counter >= 0 && counter <= kHeartbeatMax) ? counter : 0;
    return {value, value + 1};
}

QString clientVersionName() { return QStringLiteral(KELVRA_VERSION); }

int64_t clientVersionCode() { return versionCodeFromName(clientVersionName()); }

int64_t versionCodeFromName(const QString& versionName) {
    const QStringList parts = versionName.split(QLatin1Char('.'));
    int64_t code = 0;
    // Each part takes two decimal digits: "1.2.3" runs 1, 102, 10203. A missing part counts as 0,
    // so "1.2" gives 10200, and a fourth part is ignored. The remainder keeps a part from carrying
    // into its neighbour. As integerValue reads the leading integer, "3-beta" counts as 3.
    for (int i = 0; i < 3; ++i) {
        code *= 100;
        if (i < parts.size()) code += integerValue(parts[i]) % 100;
    }
    return code;
}

// ---- Received ---------------------------------------------------------------------------------------

const char* keyName(Kind kind) {
    switch (kind) {
    case Kind::ReplyHeartbeat:
        return "replyHeartbeat";
    case Kind::ReplyClientInfo:
        return "replyClientInfo";
    case Kind::DisconnectClient:
        return "disconnectClient";
    case Kind::ReplyCastRequest:
        return "replyCastRequest";
    case Kind::InviteCast:
        return "inviteCast";
    case Kind::CancelCastInvite:
        return "cancelCastInvite";
    case Kind::ReportInfo:
        return "reportInfo";
    case Kind::ReplyExitFullscreen:
        return "replyExitFullscreen";
    case Kind::RequestShareFile:
        return "requestShareFile";
    case Kind::None:
        break;
    }
    return "";
}

int64_t integerValue(const QVariant& value) {
    switch (value.typeId()) {
    case QMetaType::Bool:
        return value.toBool() ? 1 : 0;
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
        return value.toLongLong();
    case QMetaType::Double:
    case QMetaType::Float: {
        const double d = value.toDouble();
        // Written as a negation so that NaN, for which both comparisons are false, is caught too.
        // The bound lies just below 2^63, since casting a double that does not fit is undefined
        // behaviour. 2.9 becomes 2, -2.9 becomes -2 and 1e19 becomes 0.
        if (!(d > -9.2e18 && d < 9.2e18)) return 0;  // not finite or out of range
        return static_cast<int64_t>(d);
    }
    case QMetaType::QString: {
        // The leading decimal integer, after leading white space, as a text's integer value reads.
        const QString s = value.toString().trimmed();
        // For " -12abc" the trimmed text is "-12abc": the sign moves end to 1, the digits move it
        // to 3, and "-12" is converted. The test against 128 stops at digits of other scripts,
        // which isDigit accepts.
        qsizetype end = 0;
        if (end < s.size() && (s[end] == QLatin1Char('-') || s[end] == QLatin1Char('+'))) ++end;
        const qsizetype digitsFrom = end;
        while (end < s.size() && s[end].isDigit() && s[end].unicode() < 128) ++end;
        // No digit followed, as in "-" or "abc".
        if (end == digitsFrom) return 0;
        bool ok = false;
        const qlonglong n = s.left(end).toLongLong(&ok);
        // A number too large for 64 bits reads as 0; it is not clamped to the nearest limit.
        return ok ? n : 0;
    }
    default:
        return 0;
    }
}

QString textValue(const QVariant& value) {
    switch (value.typeId()) {
    case QMetaType::QString:
        return value.toString();
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Double:
        return value.toString();
    // Booleans, lists, objects and JSON null end here, so a deviceName of true is empty and not
    // "true".
    default:
        return QString();
    }
}

Received parse(const QByteArray& line) {
    Received r;
    const QVariant parsed = json_lines::dictionaryWithJsonData(line);
    // An invalid variant is what leads to the text search below. A JSON array is valid and returns
    // before it, so a name inside an array is not matched.
    if (parsed.isValid()) {
        if (parsed.typeId() != QMetaType::QVariantMap) return r;  // an array: nothing to act on
        const QVariantMap m = parsed.toMap();
        r.isJson = true;
        for (Kind k : kOrder) {
            if (m.contains(QString::fromLatin1(keyName(k)))) {
                r.kind = k;
                break;
            }
        }
        const QVariant own = m.value(QString::fromLatin1(keyName(r.kind)));
        switch (r.kind) {
        case Kind::ReplyHeartbeat:
            // A missing key reads as 0, so an answer without "castMode" means Forbidden. The enums
            // have int64_t beneath them, so a number without a name survives the cast.
            r.castMode = CastMode(integerValue(m.value(QStringLiteral("castMode"))));
            r.multiScreen = integerValue(m.value(QStringLiteral("multiScreen")));
            r.mirrorMode = MirrorMode(integerValue(m.value(QStringLiteral("mirrorMode"))));
            r.castState = CastState(integerValue(m.value(QStringLiteral("castState"))));
            break;
        case Kind::ReplyClientInfo:
            r.deviceName = textValue(m.value(QStringLiteral("deviceName")));
            r.rotation = integerValue(m.value(QStringLiteral("rotation")));
            // Presence is kept apart from the value, because a missing "supportMirror" and one of
            // 0 both read as 0.
            r.hasSupportMirror = m.contains(QStringLiteral("supportMirror"));
            r.supportMirror = integerValue(m.value(QStringLiteral("supportMirror")));
            r.platform = textValue(m.value(QStringLiteral("platform")));
            r.flavor = textValue(m.value(QStringLiteral("flavor")));
            break;
        case Kind::ReplyCastRequest:
            // An unreadable value becomes 0, which is Rejected, so it does not grant a request;
            // true reads as 1, Granted.
            r.value = CastRequestAnswer(integerValue(own));
            break;
        case Kind::InviteCast:
            r.text = textValue(own);
            break;
        case Kind::ReportInfo:
            r.deviceName = textValue(m.value(QStringLiteral("deviceName")));
            r.rotation = integerValue(m.value(QStringLiteral("rotation")));
            break;
        case Kind::RequestShareFile:
            r.text = textValue(own);
            r.mime = textValue(m.value(QStringLiteral("mime")));
            r.name = textValue(m.value(QStringLiteral("name")));
            break;
        default:
            break;
        }
        return r;
    }
    // Not JSON: the first name that occurs anywhere in the text decides; the fields stay empty.
    for (Kind k : kOrder) {
        // A cut-off line such as {"replyCastRequest": 1 is still recognised here, but its number
        // is not read: value keeps its default, Rejected.
        if (line.contains(keyName(k))) {
            r.kind = k;
            r.hasSupportMirror = line.contains("supportMirror");
            return r;
        }
    }
    return r;
}

}  // namespace kelvra::MasterControlMessage
