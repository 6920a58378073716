#pragma once
// The update package: a zip archive of the application folder with a detached Ed25519 signature
// (the 64 raw signature bytes over the whole file, "openssl pkeyutl -sign -rawin"). Nothing of a
// package is unpacked before its signature verifies. Pure file work, any thread.
//
// Unpacking writes only inside the destination folder. The whole package is refused, before
// anything is written, when an entry:
//   - has an absolute name, a ".." or empty component, a backslash or a control character;
//   - is encrypted;
//   - is a symbolic link whose target is absolute or leads out of the destination.
//   - together with the others declares more unpacked bytes than a bound (1 GiB by default);
//     no entry writes more bytes than it declares.
// Symbolic links are made after every file and folder, and a link whose resolution leads out
// (through other links) once made refuses the package too. Unix modes are kept without set-id
// and sticky bits.
#include <QByteArray>
#include <QString>
#include <QtGlobal>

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

inline constexpr qint64 kMaxUnpackedBytes = qint64(1) << 30;

enum class UnpackResult { Unpacked, NotAnArchive, Refused };
// Unpacks the zip at `zipPath` into the existing folder `destination`. `why` tells what failed.
UnpackResult unpackPackage(const QString& zipPath, const QString& destination, QString* why,
                           qint64 maxUnpackedBytes = kMaxUnpackedBytes);

// Everything between a downloaded package and the relaunch tool, in one piece that may run on any
// thread (it reads and writes files only):
//   1. the signature verifies;
//   2. the package unpacks into `tempDir` (see unpackPackage);
//   3. it holds one application folder, which holds exactly what its manifest lists;
//   4. its manifest names a version newer than `runningVersion`: the check offers only builds
//      newer than the one it names, so an older or the same build is a replayed package;
//   5. the installed folder may be replaced (relaunch::isReplaceable).
// Steps 1 to 4 failing refuse the package; step 5 failing leaves a verified package that this
// copy cannot install itself (CannotReplace), which stays in `tempDir` for the user.
struct PrepareRequest {
    QString packagePath;
    QByteArray signature;
    QString publicKeyText;
    QString tempDir;
    qint64 maxUnpackedBytes = kMaxUnpackedBytes;
    QString runningVersion;
    QString applicationFolder;
};
struct PreparedUpdate {
    enum class Outcome { Ready, NotAnArchive, Refused, CannotReplace };
    Outcome outcome = Outcome::Refused;
    QString why;
    QString newFolder;  // the unpacked application folder (Ready, CannotReplace)
};
PreparedUpdate prepareUpdate(const PrepareRequest& request);

// The temporary update folder in `cacheFolder`: "NAME 1", else the first free "NAME 1 n"
// (n = 1..999); "NAME 1 999" is used even when it exists.
QString temporaryUpdateFolder(const QString& cacheFolder, const QString& name);
// Every name that temporaryUpdateFolder may give, for the clean-up of earlier updates.
bool isTemporaryUpdateFolderName(const QString& fileName, const QString& name);
// The package's file name from the server's suggested name: kept when it contains NAME, else
// "NAME.<its extension>". Only the last path component of the suggestion counts.
QString packageFileName(const QString& suggestedName, const QString& name);

}  // namespace kelvra
