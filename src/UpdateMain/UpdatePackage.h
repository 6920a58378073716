#pragma once
// The update package: a zip archive of the application folder with a detached Ed25519 signature
// (the 64 raw signature bytes over the whole file, "openssl pkeyutl -sign -rawin"). Nothing of a
// package is unpacked before its signature verifies. Pure file work, any thread.
//
// Unpacking writes only inside the destination folder. The whole package is refused, before
// anything is written, when an entry:
//   - has an absolute name, a ".." or empty component, or a backslash;
//   - is encrypted;
//   - is a symbolic link whose target is absolute or leads out of the destination.
// Symbolic links are made after every file and folder, and a link whose resolution leads out
// (through other links) once made refuses the package too. Unix modes are kept without set-id
// and sticky bits.
#include <QByteArray>
#include <QString>

namespace kelvra {

// The error of a package that is not such an archive.
struct UpdateError {
    QString domain;
    int code = 0;
    QString description;
};
UpdateError notAnArchiveError();  // "Kelvra", 3000, "Failed to extract update."

// True when `signature` is a valid Ed25519 signature of the file at `path` under
// `publicKeyText` (see UpdateSettings.h for its form). `why` tells what failed.
bool verifyPackageSignature(const QString& path, const QByteArray& signature,
                            const QString& publicKeyText, QString* why);

enum class UnpackResult { Unpacked, NotAnArchive, Refused };
// Unpacks the zip at `zipPath` into the existing folder `destination`. `why` tells what failed.
UnpackResult unpackPackage(const QString& zipPath, const QString& destination, QString* why);

// The temporary update folder in `cacheFolder`: "NAME 1", else the first free "NAME 1 n"
// (n = 1..999); "NAME 1 999" is used even when it exists.
QString temporaryUpdateFolder(const QString& cacheFolder, const QString& name);
// Every name that temporaryUpdateFolder may give, for the clean-up of earlier updates.
bool isTemporaryUpdateFolderName(const QString& fileName, const QString& name);
// The package's file name from the server's suggested name: kept when it contains NAME, else
// "NAME.<its extension>". Only the last path component of the suggestion counts.
QString packageFileName(const QString& suggestedName, const QString& name);

}  // namespace kelvra
