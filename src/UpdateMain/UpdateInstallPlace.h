#pragma once
// Where one update is downloaded, unpacked and installed: the running application's places, or a
// test's own (the only seam of the updater besides its settings).
#include <QString>
#include <QtGlobal>

namespace kelvra {

struct UpdateInstallPlace {
    // The cache folder that holds the temporary update folders and the relaunch tool's copy.
    QString cacheFolder;
    // The installed application folder (the folder of the running executable): the relaunch
    // tool replaces it and starts the application in it again.
    QString applicationFolder;
    // The relaunch tool shipped in the application folder.
    QString relaunchToolSource;
    // The process the relaunch tool waits for.
    qint64 processId = 0;
    // Largest package accepted, in bytes, and the most its entries may declare unpacked.
    qint64 maxPackageBytes = qint64(1) << 30;
    qint64 maxUnpackedBytes = qint64(1) << 30;
    // The running build's version: a package must carry a newer one.
    QString runningVersion = QStringLiteral(KELVRA_VERSION);

    // The running application's places: KelvraGlobal::appCachePath(), the executable's folder,
    // the relaunch tool beside the executable and this build's version.
    static UpdateInstallPlace forRunningApplication();
};

}  // namespace kelvra
