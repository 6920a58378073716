#pragma once
// The update check's wire form, without network: the form body of the request and the reading of
// the reply. Pure functions, any thread.
//
// Request: POST https://HOST/app_update.php, Content-Type application/x-www-form-urlencoded,
// body "key=value&key=value..." with the fields in ascending order of their keys:
//
//   app_key=<32 letters/digits>&locale=<language tag>&mac_address=<12 hex digits, upper case>
//   &model=<model, "," -> " ">&platform=linux&serial=<...>&signature=<...>&version_code=<version>
//
// Keys and values are UTF-8, percent-escaped (everything but letters, digits, "-._~" and "/?").
//
// Reply: a JSON object, accepted only under a JSON content type:
//
//   {"needUpdate": bool, "packageUrl": "https://...", "updateFlag": int, "updateInfo": str|null}
//
//   needUpdate false, absent or not a boolean    -> no update
//   needUpdate true, packageUrl absent           -> no update
//   needUpdate true, packageUrl, updateFlag < 2  -> offer (absent updateFlag counts as 0)
//   needUpdate true, packageUrl, updateFlag >= 2 -> install at once, without asking
#include <QByteArray>
#include <QString>
#include <QUrl>

namespace kelvra {

struct UpdateCheckFields {
    QString appKey;
    QString locale;
    QString macAddress;  // upper-cased by the body builder
    QString model;       // "," replaced by " " by the body builder
    QString platform;
    QString serial;
    QString signature;
    QString versionCode;
};

// The form body, fields in ascending order of their keys.
QByteArray updateCheckBody(const UpdateCheckFields& fields);

// "application/json", "text/json" or any "+json" type, parameters ignored.
bool isJsonContentType(const QString& contentType);

// A 32-character text of ASCII letters and digits.
bool isValidAppKey(const QString& key);

struct UpdateReply {
    enum class Kind { Failed, NoUpdate, Offer, InstallNow };
    Kind kind = Kind::Failed;
    QUrl packageUrl;  // Offer and InstallNow
    QString notes;    // Offer: "updateInfo", or `defaultNotes` when null, absent or empty
    QString failure;  // Failed: why, for the log
};

// Reads a reply body received under `contentType`.
UpdateReply readUpdateReply(const QByteArray& body, const QString& contentType,
                            const QString& defaultNotes);

}  // namespace kelvra
