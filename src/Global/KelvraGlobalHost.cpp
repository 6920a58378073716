// Host information of KelvraGlobal.
#include <QDir>
#include <QStandardPaths>

#include "Global/KelvraGlobal.h"
#include "Platform/Log.h"

namespace kelvra {

// Supplies the application's fixed identifier and builds from it the path of the application's own
// folder in the user's cache location; the folder itself is not created here.
QString KelvraGlobal::bundleIdentifier() { return QStringLiteral("com.kelvra.Kelvra"); }

QString KelvraGlobal::appCachePath() {
    const QStringList caches = QStandardPaths::standardLocations(QStandardPaths::GenericCacheLocation);
    // Without a cache location the path falls under the temporary folder.
    const QString base = caches.isEmpty() ? QDir::tempPath() : caches.first();
    const QString path = QDir(base).filePath(bundleIdentifier());
    KCONSOLE("cachePath:{}", path.toStdString());
    return path;
}

}  // namespace kelvra
