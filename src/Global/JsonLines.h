#pragma once
// JSON lines: each master-control message travels as one line of JSON ended by one line feed,
// jsonStrReplacelinebreak(jsonStringWithDict(dict)). Replies of the receivers' control channels and
// RTSP bodies are read with dictionaryWithJsonString. Plain functions, callable from any thread.
#include <QByteArray>
#include <QString>
#include <QVariant>
#include <QVariantMap>

namespace kelvra::json_lines {

// The dictionary as indented JSON, or a null text when a value has no JSON form (the reason goes
// to the console).
QString jsonStringWithDict(const QVariantMap& dict);
// The text with every line feed removed and one appended; null stays null.
QString jsonStrReplacelinebreak(const QString& text);
// The top object of the JSON text (a QVariantMap or a QVariantList), or an invalid QVariant for a
// null or empty text or a parse error (the error goes to the console).
QVariant dictionaryWithJsonString(const QString& text);
QVariant dictionaryWithJsonData(const QByteArray& data);

}  // namespace kelvra::json_lines
