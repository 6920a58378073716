/*
 * Serves texts and images from the compiled-in resources. Texts come from one JSON table per
 * language, loaded at the first lookup and kept behind a mutex; images go through Qt's global
 * pixmap cache. initResources has to run before the lookups, since a table read too early comes
 * out empty and stays cached.
 */
#include "Platform/Resources.h"

#include <QFile>
#include <QHash>
#include <QImageReader>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocale>
#include <QMutex>
#include <QPixmap>
#include <QPixmapCache>

// Stands outside the namespace because Q_INIT_RESOURCE declares a global function and does not
// work inside one.
static void kelvraInitQrc() { Q_INIT_RESOURCE(kelvra); }

namespace kelvra {

namespace {

struct StringTables {
    QMutex mutex;
    QString language;                 // chosen language, empty until first use
    QHash<QString, QString> chosen;   // texts of the chosen language
    QHash<QString, QString> english;  // fallback texts
    bool loaded = false;
};

StringTables& tables() {
    static StringTables t;
    return t;
}

// A missing file or invalid JSON gives an empty table, not an error.
QHash<QString, QString> loadTable(const QString& language) {
    QHash<QString, QString> out;
    QFile f(QStringLiteral(":/strings/%1.json").arg(language));
    if (!f.open(QIODevice::ReadOnly)) return out;
    const QJsonObject obj = QJsonDocument::fromJson(f.readAll()).object();
    for (auto it = obj.begin(); it != obj.end(); ++it) out.insert(it.key(), it.value().toString());
    return out;
}

// The caller holds t.mutex.
void loadLocked(StringTables& t) {
    if (t.loaded) return;
    if (t.language.isEmpty()) {
        const QStringList langs = QLocale::system().uiLanguages();
        t.language = langs.isEmpty() ? QStringLiteral("en") : langs.first();
    }
    t.english = loadTable(QStringLiteral("en"));
    t.chosen = loadTable(t.language);
    // With no table for "de-DE", the part before the first dash is tried, here "de".
    if (t.chosen.isEmpty()) t.chosen = loadTable(t.language.section(QLatin1Char('-'), 0, 0));
    t.loaded = true;
}

}  // namespace

void initResources() { kelvraInitQrc(); }

std::optional<QHash<QString, QString>> stringTable(const QString& language) {
    if (!QFile::exists(QStringLiteral(":/strings/%1.json").arg(language))) return std::nullopt;
    return loadTable(language);
}

void setLocalizationLanguage(const QString& language) {
    StringTables& t = tables();
    QMutexLocker lock(&t.mutex);
    t.language = language;
    // Only marks the tables stale; the next lookup reloads them. An empty language brings back the
    // system's choice.
    t.loaded = false;
}

QString localizedString(const QString& key) {
    StringTables& t = tables();
    QMutexLocker lock(&t.mutex);
    loadLocked(t);
    auto it = t.chosen.constFind(key);
    if (it != t.chosen.constEnd()) return *it;
    it = t.english.constFind(key);
    if (it != t.english.constEnd()) return *it;
    return key;
}

QPixmap namedImage(const QString& name) {
    // Our images are PNG files: read as such, without asking every image plug-in of the system
    // whether it knows the file (which loads them all, and their libraries, at the first image).
    const QString key = QStringLiteral("kelvra-image:") + name;
    QPixmap p;
    if (QPixmapCache::find(key, &p)) return p;
    QImageReader reader(QStringLiteral(":/images/%1.png").arg(name), "png");
    reader.setAutoDetectImageFormat(false);
    const QImage image = reader.read();
    // A failed read is not cached, so the next request tries again.
    if (image.isNull()) return QPixmap();
    p = QPixmap::fromImage(image);
    QPixmapCache::insert(key, p);
    return p;
}

}  // namespace kelvra
