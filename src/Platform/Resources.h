#pragma once
// Layout, text and image resources compiled into the program (resources/kelvra.qrc).
#include <QHash>
#include <QString>

#include <optional>

class QPixmap;  // Qt Gui: callers of namedImage include <QPixmap>

namespace kelvra {

// Registers the compiled-in resources; call once after the QApplication exists.
void initResources();

// The text for `key` in the user's first preferred language, falling back to English; a key
// missing from the table is returned as it stands.
QString localizedString(const QString& key);
// The whole text table of `language` (key to text), or nothing when the program has none for it.
std::optional<QHash<QString, QString>> stringTable(const QString& language);
// Chooses the language of localizedString (for example "en" or "zh-Hans"); tests use it.
void setLocalizationLanguage(const QString& language);

// A named image from the resources, or a null pixmap when there is none by that name.
QPixmap namedImage(const QString& name);

}  // namespace kelvra

// Short form used throughout the views.
inline QString KLocalized(const char* key) {
    return kelvra::localizedString(QString::fromUtf8(key));
}
