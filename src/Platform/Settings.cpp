#include "Platform/Settings.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QSettings>
#include <QStandardPaths>

#include <cmath>

#include "Platform/Log.h"
#include "Platform/PrivateFiles.h"

namespace kelvra {

namespace {

// The INI format reads every number back as text. The kind of each value that is not text is
// therefore kept beside it, under this group, and given back to the value when it is read.
const QString kTypesGroup = QStringLiteral("ValueTypes/");
const QString kInteger = QStringLiteral("integer");
const QString kDouble = QStringLiteral("double");
const QString kBool = QStringLiteral("bool");

QString standardPath() {
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) +
           QStringLiteral("/kelvra/kelvra.ini");
}

bool isWholeNumberType(int id) {
    switch (id) {
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::Long:
    case QMetaType::ULong:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Short:
    case QMetaType::UShort:
    case QMetaType::Char:
    case QMetaType::SChar:
    case QMetaType::UChar:
        return true;
    default:
        return false;
    }
}

QString typeTag(const QVariant& value) {
    const int id = value.metaType().id();
    if (isWholeNumberType(id)) return kInteger;
    switch (id) {
    case QMetaType::Double:
    case QMetaType::Float:
        return kDouble;
    case QMetaType::Bool:
        return kBool;
    default:
        return QString();  // text, or a kind the INI format keeps by itself
    }
}

QVariant withType(const QVariant& stored, const QString& tag) {
    if (tag.isEmpty() || stored.metaType().id() != QMetaType::QString) return stored;
    const QString text = stored.toString();
    bool ok = false;
    if (tag == kInteger) {
        const qlonglong v = text.toLongLong(&ok);
        if (ok) return QVariant(v);
        const qulonglong u = text.toULongLong(&ok);
        if (ok) return QVariant(u);
    } else if (tag == kDouble) {
        const double v = text.toDouble(&ok);
        if (ok) return QVariant(v);
    } else if (tag == kBool) {
        if (text == QLatin1String("true")) return QVariant(true);
        if (text == QLatin1String("false")) return QVariant(false);
    }
    return stored;  // edited by hand into something else: give the text
}

bool isIntegerType(int id) { return id == QMetaType::Bool || isWholeNumberType(id); }

// A double as an integer, cut toward zero; 0 when it does not fit.
qint64 truncated(double v) {
    if (!std::isfinite(v) || v >= 9.2233720368547758e18 || v < -9.2233720368547758e18) return 0;
    return static_cast<qint64>(v);
}

// A free name beside `path` for a file moved aside, with the time in it.
QString asidePath(const QString& path) {
    const QString base = path + QStringLiteral(".moved-aside-") +
                         QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-HHmmss"));
    QString candidate = base;
    for (int n = 1; QFileInfo::exists(candidate); ++n)
        candidate = base + QLatin1Char('-') + QString::number(n);
    return candidate;
}

// Lines (a key and its value) longer than Settings::kMaxLineBytes are refused: the file is kept
// aside whole and written again without them, so that reading it stays quick. Reads the file in
// pieces, never a whole long line.
void refuseOversizedValues(const QString& iniPath) {
    QFile file(iniPath);
    if (!file.open(QIODevice::ReadOnly)) return;
    QByteArray kept;
    QStringList refused;
    bool dropping = false;
    while (!file.atEnd()) {
        const QByteArray piece = file.readLine(Settings::kMaxLineBytes + 2);
        if (piece.isEmpty()) break;
        const bool complete = piece.endsWith('\n') || file.atEnd();
        if (dropping) {
            dropping = !piece.endsWith('\n');
            continue;
        }
        if (!complete && piece.size() > Settings::kMaxLineBytes) {
            refused << QString::fromUtf8(piece.left(piece.indexOf('=')).left(80));
            dropping = true;
            continue;
        }
        kept += piece;
    }
    file.close();
    if (refused.isEmpty()) return;
    const QString aside = asidePath(iniPath);
    if (!QFile::copy(iniPath, aside)) {
        KLOG_ERROR("The settings file {} holds oversized values and cannot be kept aside",
                   iniPath.toStdString());
        return;
    }
    QSaveFile out(iniPath);
    if (!out.open(QIODevice::WriteOnly) || out.write(kept) != kept.size() || !out.commit()) {
        KLOG_ERROR("The settings file {} holds oversized values and cannot be rewritten: {}",
                   iniPath.toStdString(), out.errorString().toStdString());
        return;
    }
    KLOG_ERROR(
        "The settings file {} held values over {} bytes, refused ({}); the file as it was "
        "is kept in {}",
        iniPath.toStdString(), Settings::kMaxLineBytes,
        refused.join(QStringLiteral(", ")).toStdString(), aside.toStdString());
}

}  // namespace

Settings& Settings::standard() {
    // Never destroyed: code running in static destructors may still read a value.
    static Settings* settings = new Settings(standardPath());
    return *settings;
}

Settings::Settings(const QString& iniPath) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    openLocked(iniPath);
}

Settings::~Settings() = default;

void Settings::reopenStandard(const QString& iniPath) {
    Settings& s = standard();
    std::lock_guard<std::recursive_mutex> lock(s.mutex_);
    s.openLocked(iniPath.isEmpty() ? standardPath() : iniPath);
}

void Settings::openLocked(const QString& iniPath) {
    // The file may hold the access word and keys: its folder and the file itself are the user's
    // alone. Made (empty) before anything is written, because each save renames a new file over
    // it that takes the old one's mode; a file of an earlier version is narrowed here.
    const QString folder = QFileInfo(iniPath).absolutePath();
    if (!private_files::makeFolder(QFile::encodeName(folder).toStdString()))
        QDir().mkpath(folder);
    if (!private_files::makeFile(QFile::encodeName(iniPath).toStdString()))
        KLOG_WARN("The settings file {} cannot be made the user's alone", iniPath.toStdString());
    refuseOversizedValues(iniPath);
    for (int attempt = 0; attempt < 2; ++attempt) {
        store_ = std::make_unique<QSettings>(iniPath, QSettings::IniFormat);
        // Every call is made under mutex_ and synced by hand. Without a thread, the object receives
        // none of the deferred-sync events QSettings posts to itself, which would otherwise run on
        // the thread that made it, outside the lock.
        store_->moveToThread(nullptr);
        store_->allKeys();  // the file is read here, once
        if (store_->status() == QSettings::NoError) return;
        KLOG_ERROR("Cannot read the settings file {} (status {})", iniPath.toStdString(),
                   static_cast<int>(store_->status()));
        if (store_->status() != QSettings::FormatError || attempt > 0) return;
        // A file that cannot be parsed would make every later save fail: it is kept aside and the
        // values start again from the defaults.
        store_.reset();
        const QString aside = asidePath(iniPath);
        if (!QFile::rename(iniPath, aside)) {
            KLOG_ERROR("The settings file {} cannot be moved aside", iniPath.toStdString());
            store_ = std::make_unique<QSettings>(iniPath, QSettings::IniFormat);
            store_->moveToThread(nullptr);
            return;
        }
        KLOG_ERROR(
            "The settings file {} could not be read; it was moved to {} and the defaults "
            "apply",
            iniPath.toStdString(), aside.toStdString());
    }
}

QVariant Settings::objectForKey(const QString& key) const {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (store_->contains(key))
        return withType(store_->value(key), store_->value(kTypesGroup + key).toString());
    return registered_.value(key);
}

bool Settings::hasStoredValue(const QString& key) const {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return store_->contains(key);
}

QString Settings::stringForKey(const QString& key) const {
    const QVariant v = objectForKey(key);
    switch (v.metaType().id()) {
    case QMetaType::QString:
        return v.toString();
    case QMetaType::QByteArray:
        return QString::fromUtf8(v.toByteArray());
    case QMetaType::Double:
    case QMetaType::Float:
        return v.toString();  // the shortest text that reads back the same
    default:
        return isIntegerType(v.metaType().id()) ? v.toString() : QString();
    }
}

qint64 Settings::integerForKey(const QString& key) const {
    const QVariant v = objectForKey(key);
    const int id = v.metaType().id();
    if (isIntegerType(id)) return v.toLongLong();
    if (id == QMetaType::Double || id == QMetaType::Float) return truncated(v.toDouble());
    if (id == QMetaType::QString) {
        const QString text = v.toString().trimmed();
        bool ok = false;
        const qint64 i = text.toLongLong(&ok);
        if (ok) return i;
        const double d = text.toDouble(&ok);
        return ok ? truncated(d) : 0;
    }
    return 0;
}

double Settings::doubleForKey(const QString& key) const {
    const QVariant v = objectForKey(key);
    const int id = v.metaType().id();
    if (isIntegerType(id) || id == QMetaType::Double || id == QMetaType::Float) return v.toDouble();
    if (id == QMetaType::QString) {
        bool ok = false;
        const double d = v.toString().trimmed().toDouble(&ok);
        return ok ? d : 0;
    }
    return 0;
}

void Settings::setObject(const QVariant& value, const QString& key) {
    if (!value.isValid()) {
        removeObjectForKey(key);
        return;
    }
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    store_->setValue(key, value);
    const QString tag = typeTag(value);
    if (tag.isEmpty())
        store_->remove(kTypesGroup + key);
    else
        store_->setValue(kTypesGroup + key, tag);
    // sync() writes through a temporary file, synced to disk and renamed over the old one.
    store_->sync();
    if (store_->status() != QSettings::NoError)
        KLOG_ERROR("Cannot write the settings file {} (status {})",
                   store_->fileName().toStdString(), static_cast<int>(store_->status()));
}

void Settings::removeObjectForKey(const QString& key) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    store_->remove(key);
    store_->remove(kTypesGroup + key);
    store_->sync();
    if (store_->status() != QSettings::NoError)
        KLOG_ERROR("Cannot write the settings file {} (status {})",
                   store_->fileName().toStdString(), static_cast<int>(store_->status()));
}

void Settings::registerDefaults(const QVariantMap& defaults) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    for (auto it = defaults.constBegin(); it != defaults.constEnd(); ++it)
        registered_.insert(it.key(), it.value());
}

QString Settings::filePath() const {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return store_->fileName();
}

}  // namespace kelvra
