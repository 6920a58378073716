/*
 * Converts between QVariant trees and JSON text for a line-based exchange. On the way out,
 * serializable walks the whole dictionary before Qt writes it, and jsonStrReplacelinebreak then
 * makes the indented result a single line. On the way in, both readers go through parse, whose
 * invalid QVariant means failure and differs from an empty map or list.
 */
#include "Global/JsonLines.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>

#include <cmath>

#include "Platform/Log.h"

namespace kelvra::json_lines {

namespace {

// True when every value below `v` has a JSON form; `why` names the first that has none.
bool serializable(const QVariant& v, QString* why) {
    switch (v.typeId()) {
    case QMetaType::UnknownType:
    case QMetaType::Nullptr:
    case QMetaType::Bool:
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::QString:
    case QMetaType::QStringList:
    case QMetaType::QJsonValue:
    case QMetaType::QJsonObject:
    case QMetaType::QJsonArray:
        return true;
    case QMetaType::Double:
    case QMetaType::Float:
        // JSON has no NaN or infinity, and Qt would write null in their place, so the dictionary
        // is refused instead.
        if (std::isfinite(v.toDouble())) return true;
        *why = QStringLiteral("a number that is not finite");
        return false;
    case QMetaType::QVariantMap: {
        const QVariantMap m = v.toMap();
        for (auto it = m.begin(); it != m.end(); ++it)
            if (!serializable(it.value(), why)) return false;
        return true;
    }
    case QMetaType::QVariantHash: {
        const QVariantHash m = v.toHash();
        for (auto it = m.begin(); it != m.end(); ++it)
            if (!serializable(it.value(), why)) return false;
        return true;
    }
    case QMetaType::QVariantList: {
        for (const QVariant& e : v.toList())
            if (!serializable(e, why)) return false;
        return true;
    }
    // Qt would turn other types into a string or null without notice, so they are refused here.
    default:
        *why = QStringLiteral("a value of type %1").arg(QString::fromLatin1(v.typeName()));
        return false;
    }
}

QVariant parse(const QByteArray& bytes, QJsonParseError* error) {
    const QJsonDocument doc = QJsonDocument::fromJson(bytes, error);
    if (error->error != QJsonParseError::NoError) return QVariant();
    if (doc.isArray()) return doc.array().toVariantList();
    return doc.object().toVariantMap();
}

}  // namespace

QString jsonStringWithDict(const QVariantMap& dict) {
    QString why;
    if (!serializable(QVariant(dict), &why)) {
        KCONSOLE("jsonStringWithDict: cannot serialize {}", why.toStdString());
        return QString();
    }
    return QString::fromUtf8(
        QJsonDocument(QJsonObject::fromVariantMap(dict)).toJson(QJsonDocument::Indented));
}

QString jsonStrReplacelinebreak(const QString& text) {
    // Without this test the append below would turn null, the sign of a failed serialisation, into
    // a blank line.
    if (text.isNull()) return QString();
    QString out = text;
    // Line feeds inside JSON strings are written as escapes, so this removes layout only.
    out.remove(QLatin1Char('\n'));
    out += QLatin1Char('\n');
    return out;
}

QVariant dictionaryWithJsonString(const QString& text) {
    if (text.isEmpty()) return QVariant();
    QJsonParseError error{};
    const QVariant v = parse(text.toUtf8(), &error);
    if (!v.isValid()) KCONSOLE("json字符串转字典解析失败：{}", error.errorString().toStdString());
    return v;
}

QVariant dictionaryWithJsonData(const QByteArray& data) {
    // Only null is turned away silently; an empty but non-null array reaches the parser and is
    // logged as an error.
    if (data.isNull()) return QVariant();
    QJsonParseError error{};
    const QVariant v = parse(data, &error);
    if (!v.isValid())
        KCONSOLE("dictionaryWithJsonData解析失败：{}", error.errorString().toStdString());
    return v;
}

}  // namespace kelvra::json_lines
