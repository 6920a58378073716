// The text-table export tools of KelvraGlobal: developer aids that write the program's text tables
// in the "KEY" = "VALUE"; form (or the values alone, one per line, for translators) and build a
// table back from a file of translated lines.
#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QSaveFile>
#include <QStandardPaths>

#include <algorithm>

#include "Global/KelvraGlobal.h"
#include "Global/settings.h"
#include "Platform/Log.h"
#include "Platform/Resources.h"
#include "Platform/Settings.h"

namespace kelvra {

namespace {

QStringList sortedKeys(const QHash<QString, QString>& table) {
    QStringList keys = table.keys();
    std::sort(keys.begin(), keys.end(), [](const QString& a, const QString& b) {
        const int c = a.compare(b, Qt::CaseInsensitive);
        return c != 0 ? c < 0 : a < b;  // keys that differ only in case keep a fixed order
    });
    return keys;
}

// A text inside the quotes of a "KEY" = "VALUE"; line.
QString quoted(QString text) {
    text.replace(QLatin1Char('\\'), QStringLiteral("\\\\"));
    text.replace(QLatin1Char('"'), QStringLiteral("\\\""));
    return QLatin1Char('"') + text + QLatin1Char('"');
}

QString entry(const QString& key, const QString& value) {
    return quoted(key) + QStringLiteral(" = ") + quoted(value) + QStringLiteral(";\n");
}

// "LANGUAGE.strings" in the user's Downloads folder, written whole or not at all.
bool writeStringsFile(const QString& language, const QString& content) {
    const QString folder = QStandardPaths::writableLocation(QStandardPaths::DownloadLocation);
    const QString path = folder + QLatin1Char('/') + language + QStringLiteral(".strings");
    KCONSOLE("Strings contents are writing to: {}", path.toStdString());
    QSaveFile file(path);
    const QByteArray bytes = content.toUtf8();
    if (!QDir().mkpath(folder) || !file.open(QIODevice::WriteOnly) ||
        file.write(bytes) != bytes.size() || !file.commit()) {
        KCONSOLE("cannot write {}: {}", path.toStdString(), file.errorString().toStdString());
        return false;
    }
    return true;
}

QString linesFolder() {
    const QString stored = Settings::standard().stringForKey(defaults_key::StringLinesFolder);
    if (!stored.isEmpty()) return stored;
    return QDir::homePath() + QStringLiteral("/Desktop/fileOfString");
}

}  // namespace

QStringList KelvraGlobal::exportLanguageCodes() {
    return {"en", "zh-Hans", "zh-Hant", "ru", "es", "fr", "ro", "de", "it"};
}

void KelvraGlobal::exportString() {
    for (const QString& code : exportLanguageCodes()) exportStringFile(code, false);
}

bool KelvraGlobal::exportStringFile(const QString& language, bool withKey) {
    const auto table = stringTable(language);
    if (!table) {
        KCONSOLE("there is no text table for the language {}", language.toStdString());
        return false;
    }
    QString content;
    for (const QString& key : sortedKeys(*table)) {
        const QString value = table->value(key);
        content += withKey ? entry(key, QString(value).remove(QLatin1Char('\n')))
                           : value + QLatin1Char('\n');
    }
    return writeStringsFile(language, content);
}

void KelvraGlobal::createString() {
    for (const QString& code : exportLanguageCodes()) createStringFileFor(code);
}

bool KelvraGlobal::createStringFileFor(const QString& language) {
    const QStringList keys =
        sortedKeys(stringTable(QStringLiteral("en")).value_or(QHash<QString, QString>{}));
    const QString path = linesFolder() + QLatin1Char('/') + language + QStringLiteral(".txt");
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        KCONSOLE("cannot read the translated lines {}: {}", path.toStdString(),
                 file.errorString().toStdString());
        return false;
    }
    const QString fileContent = QString::fromUtf8(file.readAll());
    KCONSOLE("fileContent={}", fileContent.toStdString());
    // One line per line break (CR LF counts as one); the break that ends the last line starts no
    // further, empty line.
    QStringList lines = QString(fileContent)
                            .replace(QStringLiteral("\r\n"), QStringLiteral("\n"))
                            .split(QRegularExpression(QStringLiteral("[\n\r\u2028\u2029]")));
    if (!lines.isEmpty() && lines.last().isEmpty()) lines.removeLast();
    KCONSOLE("arraySize={},allLineString size={}", keys.size(), lines.size());
    QString content;
    const qsizetype pairs = std::min(keys.size(), lines.size());
    for (qsizetype i = 0; i < pairs; ++i) content += entry(keys[i], lines[i]);
    return writeStringsFile(language, content);
}

}  // namespace kelvra
