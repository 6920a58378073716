#pragma once
// The user defaults: values kept under string keys in an INI file in the XDG config folder,
// readable and writable from any thread. Registered defaults answer for keys that were never
// written and are never written to the file themselves.
//
// The file is read once, when opened. A file that cannot be parsed is moved aside (kept, with the
// time in its name) and the values start from the defaults; values over kMaxLineBytes are refused
// (the file as it was is kept aside). Both are logged.
//
// The file (it may hold the access word and keys) is the user's alone: mode 0600 in a folder of
// mode 0700, whatever the umask; a file or folder an earlier version left wider is narrowed when
// the file is opened (Platform/PrivateFiles.h).
#include <QString>
#include <QVariant>
#include <QVariantMap>

#include <memory>
#include <mutex>

class QSettings;

namespace kelvra {

class Settings {
public:
    // A stored line (key and value) longer than this is refused when the file is read.
    static constexpr qsizetype kMaxLineBytes = 64 * 1024;

    // The application's defaults: $XDG_CONFIG_HOME/kelvra/kelvra.ini (~/.config/... when unset).
    static Settings& standard();
    // Defaults kept in the given INI file (tests).
    explicit Settings(const QString& iniPath);
    ~Settings();

    // Makes standard() use `iniPath` from now on, or the XDG location again when empty (tests).
    static void reopenStandard(const QString& iniPath = QString());

    // The stored value; else the registered default; else an invalid QVariant.
    QVariant objectForKey(const QString& key) const;
    // True when a value was written under `key` (registered defaults do not count).
    bool hasStoredValue(const QString& key) const;
    QString stringForKey(const QString& key) const;  // empty when absent
    qint64 integerForKey(const QString& key) const;  // 0 when absent or not a number
    double doubleForKey(const QString& key) const;   // 0 when absent or not a number

    // Each write reaches the file before it returns.
    void setObject(const QVariant& value, const QString& key);
    void setString(const QString& value, const QString& key) { setObject(value, key); }
    void setInteger(qint64 value, const QString& key) { setObject(value, key); }
    void setDouble(double value, const QString& key) { setObject(value, key); }
    void removeObjectForKey(const QString& key);

    void registerDefaults(const QVariantMap& defaults);
    QString filePath() const;

private:
    void openLocked(const QString& iniPath);
    mutable std::recursive_mutex mutex_;
    std::unique_ptr<QSettings> store_;
    QVariantMap registered_;
};

}  // namespace kelvra
