/*
 * Builds the body of an update check and sorts the server's reply into a failure, no update, an
 * offer or an immediate install. The functions keep no state and do no network work; the caller
 * sends the body and passes the reply's bytes and content type to readUpdateReply. isValidAppKey
 * is not called by the others, so checking a key is up to the caller.
 */
#include "UpdateMain/UpdateCheck.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>

#include <map>

namespace kelvra {

namespace {

// A '&' or '=' inside a value becomes %26 or %3D and so cannot split a pair; '/' and '?' stay as
// they are.
QByteArray escaped(const QString& text) { return QUrl::toPercentEncoding(text, "/?"); }

}  // namespace

QByteArray updateCheckBody(const UpdateCheckFields& fields) {
    QString model = fields.model;
    model.replace(QLatin1Char(','), QLatin1Char(' '));
    // The map puts the pairs in key order, whatever order they are listed in here.
    const std::map<QString, QString> sorted = {
        {QStringLiteral("app_key"), fields.appKey},
        {QStringLiteral("locale"), fields.locale},
        {QStringLiteral("mac_address"), fields.macAddress.toUpper()},
        {QStringLiteral("model"), model},
        {QStringLiteral("platform"), fields.platform},
        {QStringLiteral("serial"), fields.serial},
        {QStringLiteral("signature"), fields.signature},
        {QStringLiteral("version_code"), fields.versionCode},
    };
    QByteArray body;
    for (const auto& [key, value] : sorted) {
        if (!body.isEmpty()) body += '&';
        body += escaped(key) + '=' + escaped(value);
    }
    return body;
}

bool isJsonContentType(const QString& contentType) {
    // Parameters are cut off first: "Application/JSON; charset=utf-8" is compared as
    // "application/json".
    const QString type = contentType.section(QLatin1Char(';'), 0, 0).trimmed().toLower();
    return type == QLatin1String("application/json") || type == QLatin1String("text/json") ||
           (type.contains(QLatin1Char('/')) && type.endsWith(QLatin1String("+json")));
}

bool isValidAppKey(const QString& key) {
    if (key.size() != 32) return false;
    for (const QChar c : key) {
        const char16_t u = c.unicode();
        // ASCII ranges only; QChar's own letter and digit tests would also accept characters of
        // other scripts.
        const bool ok = (u >= '0' && u <= '9') || (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z');
        if (!ok) return false;
    }
    return true;
}

UpdateReply readUpdateReply(const QByteArray& body, const QString& contentType,
                            const QString& defaultNotes) {
    UpdateReply reply;
    if (!isJsonContentType(contentType)) {
        reply.failure =
            QStringLiteral("the reply is not JSON (content type \"%1\")").arg(contentType);
        return reply;
    }
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(body, &error);
    if (error.error != QJsonParseError::NoError || !doc.isObject()) {
        reply.failure = QStringLiteral("the reply is not a JSON object");
        return reply;
    }
    const QJsonObject object = doc.object();
    const QJsonValue packageUrl = object.value(QLatin1String("packageUrl"));
    // A needUpdate that is absent or not a boolean counts as false, and a missing package URL
    // means no update rather than a failure.
    if (!object.value(QLatin1String("needUpdate")).toBool(false) || !packageUrl.isString()) {
        reply.kind = UpdateReply::Kind::NoUpdate;
        return reply;
    }
    reply.packageUrl = QUrl(packageUrl.toString(), QUrl::TolerantMode);
    const QJsonValue flag = object.value(QLatin1String("updateFlag"));
    // Only a JSON number counts: the string "2" is read as 0 and leads to an offer.
    const double updateFlag = flag.isDouble() ? flag.toDouble() : 0;
    // Returns before the notes are filled in, so they are set only for an offer.
    if (updateFlag >= 2) {
        reply.kind = UpdateReply::Kind::InstallNow;
        return reply;
    }
    reply.kind = UpdateReply::Kind::Offer;
    const QJsonValue info = object.value(QLatin1String("updateInfo"));
    reply.notes = info.isString() && !info.toString().isEmpty() ? info.toString() : defaultNotes;
    return reply;
}

}  // namespace kelvra
