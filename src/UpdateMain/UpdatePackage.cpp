/*
 * Decides whether a downloaded package may be installed and unpacks it on the way. prepareUpdate
 * goes through signature, unpacking, application folder, manifest, version and replaceability in
 * that order and stops at the first that fails. unpackPackage walks the archive twice, first
 * collecting checked entries in a list, then writing them, with links made last. A refusal during
 * or after writing leaves what was already unpacked in the destination folder.
 */
#include "UpdateMain/UpdatePackage.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringList>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <unzip.h>

#include "Platform/CryptoLibrary.h"
#include "UpdateMain/Relaunch/ApplicationLayout.h"

namespace kelvra {

namespace {

using PKeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

// The key text is Base64. Exactly 32 decoded bytes are taken as a raw Ed25519 key; any other
// length is parsed as a DER public key structure, which for Ed25519 has 44 bytes. The result is
// null when neither reading succeeds.
PKeyPtr readPublicKey(const CryptoLibrary& c, const QString& text) {
    const QByteArray bytes = QByteArray::fromBase64(text.trimmed().toLatin1());
    if (bytes.size() == 32) {
        return PKeyPtr(c.EVP_PKEY_new_raw_public_key(
                           EVP_PKEY_ED25519, nullptr,
                           reinterpret_cast<const unsigned char*>(bytes.constData()), 32),
                       c.EVP_PKEY_free);
    }
    // d2i_PUBKEY advances the pointer it is given, so it gets this separate one.
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.constData());
    PKeyPtr key(c.d2i_PUBKEY(nullptr, &p, bytes.size()), c.EVP_PKEY_free);
    // The DER form can hold other key types, such as RSA, which would parse without error.
    if (key && c.EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519) key.reset();
    return key;
}

// One entry of the archive as checked before anything is written.
struct Entry {
    QString name;      // as stored
    QStringList path;  // its components
    enum class Kind { Folder, File, Link } kind = Kind::File;
    mode_t mode = 0644;
    QByteArray linkTarget;
    qint64 size = 0;  // the unpacked size it declares
};

constexpr mode_t kModeMask = 0777;  // no set-id or sticky bits
constexpr qint64 kMaxLinkTarget = 4096;

// Components of a stored name, or false when the name is refused.
bool splitName(const QString& name, QStringList* out, QString* why) {
    // A control character (a NUL above all, which would end the name early where it is handed
    // to the system) is no part of a file name of the application.
    const bool control =
        std::any_of(name.begin(), name.end(), [](QChar c) { return c.unicode() < 0x20; });
    if (name.isEmpty() || name.startsWith(QLatin1Char('/')) || name.contains(QLatin1Char('\\')) ||
        control) {
        *why = QStringLiteral("refused entry name \"%1\"").arg(name);
        return false;
    }
    // One trailing slash marks a folder and is dropped: "a/b/" gives "a" and "b". A further empty
    // part is refused, as in "a//b" or "a//".
    QString trimmed = name;
    if (trimmed.endsWith(QLatin1Char('/'))) trimmed.chop(1);
    out->clear();
    for (const QString& part : trimmed.split(QLatin1Char('/'))) {
        // Skipped rather than refused, so "./a/./b" gives "a" and "b".
        if (part == QLatin1String(".")) continue;
        if (part.isEmpty() || part == QLatin1String("..")) {
            *why = QStringLiteral("refused entry name \"%1\"").arg(name);
            return false;
        }
        out->push_back(part);
    }
    // Reached by names made only of "." parts, such as "./", which name no entry of their own.
    if (out->isEmpty()) {
        *why = QStringLiteral("refused entry name \"%1\"").arg(name);
        return false;
    }
    return true;
}

// Whether a link at `linkPath` pointing to `target` stays inside the destination when every
// component on the way is a real folder.
bool linkStaysInside(const QStringList& linkPath, const QByteArray& target) {
    if (target.isEmpty() || target.startsWith('/')) return false;
    // The walk starts in the link's folder and works on the text alone. For a link at a/b/l,
    // "../../c" goes from a/b to a, to the root, then to c, and is accepted; "../../../c" needs a
    // third step up from the root and is refused. A target that leaves and comes back in is
    // refused too, because the test is made at each step.
    QStringList at = linkPath;
    at.removeLast();
    for (const QString& part : QString::fromUtf8(target).split(QLatin1Char('/'))) {
        if (part.isEmpty() || part == QLatin1String(".")) continue;
        if (part == QLatin1String("..")) {
            if (at.isEmpty()) return false;
            at.removeLast();
        } else {
            at.push_back(part);
        }
    }
    return true;
}

// Closes the archive on every return path of unpackPackage.
struct UnzFile {
    unzFile handle = nullptr;
    ~UnzFile() {
        if (handle) unzClose(handle);
    }
};

// Reads the current entry whole into `out`. The limit is applied to the bytes really unpacked, not
// to the declared size, and `out` may already hold up to one buffer more than the limit when false
// is returned.
bool readCurrent(unzFile zip, qint64 limit, QByteArray* out) {
    if (unzOpenCurrentFile(zip) != UNZ_OK) return false;
    char buffer[4096];
    int n = 0;
    while ((n = unzReadCurrentFile(zip, buffer, sizeof buffer)) > 0) {
        out->append(buffer, n);
        if (out->size() > limit) {
            unzCloseCurrentFile(zip);
            return false;
        }
    }
    // Zero is the end of the entry and a negative count a read error. Closing also reports a wrong
    // checksum, so both results count.
    return unzCloseCurrentFile(zip) == UNZ_OK && n == 0;
}

bool writeCurrent(unzFile zip, const QString& path, mode_t mode, qint64 declared) {
    if (unzOpenCurrentFile(zip) != UNZ_OK) return false;
    // O_EXCL makes a second entry with the same path fail instead of overwriting the first. The
    // file stays at 0600 while it is being written.
    const int fd = ::open(QFile::encodeName(path).constData(),
                          O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        unzCloseCurrentFile(zip);
        return false;
    }
    char buffer[65536];
    int n = 0;
    bool ok = true;
    qint64 written = 0;
    while (ok && (n = unzReadCurrentFile(zip, buffer, sizeof buffer)) > 0) {
        written += n;
        // Holding each entry to its declared size makes the total checked by unpackPackage hold
        // for the bytes written as well.
        if (written > declared) {
            ok = false;
            break;
        }
        // write may take fewer bytes than asked, so the rest is offered again.
        for (int done = 0; done < n;) {
            const ssize_t w = ::write(fd, buffer + done, size_t(n - done));
            if (w <= 0) {
                ok = false;
                break;
            }
            done += int(w);
        }
    }
    // fchmod sets the mode exactly, whatever the umask, and only after the content is complete.
    ok = ok && n == 0 && ::fchmod(fd, mode) == 0;
    // close stands before `ok` so that the descriptor is closed after a failure too; the archive
    // entry below follows the same pattern.
    ok = (::close(fd) == 0) && ok;
    // A wrong checksum is reported when the entry is closed.
    return (unzCloseCurrentFile(zip) == UNZ_OK) && ok;
}

}  // namespace

UpdateError notAnArchiveError() {
    return {QStringLiteral("Kelvra"), 3000, QStringLiteral("Failed to extract update.")};
}

// Fills `why` whenever it returns false. The library, key and signature length are tested before
// the file is opened.
bool verifyPackageSignature(const QString& path, const QByteArray& signature,
                            const QString& publicKeyText, QString* why) {
    std::string unopened;
    const CryptoLibrary* c = cryptoLibrary(&unopened);
    if (!c) {
        *why = QStringLiteral("the signature cannot be checked: %1")
                   .arg(QString::fromStdString(unopened));
        return false;
    }
    const PKeyPtr key = readPublicKey(*c, publicKeyText);
    if (!key) {
        *why = QStringLiteral("no usable Ed25519 public key is set");
        return false;
    }
    if (signature.size() != 64) {
        *why = QStringLiteral("the signature is %1 bytes, not 64").arg(signature.size());
        return false;
    }
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        *why = QStringLiteral("the package cannot be read: %1").arg(file.errorString());
        return false;
    }
    // Ed25519 signs the whole message in one piece: the file is mapped, not read into memory.
    const qint64 size = file.size();
    // An empty file is not mapped; the non-null pointer keeps the test below for failed mappings
    // only. The mapping belongs to `file`, which must outlive the verification.
    const uchar* data = size > 0 ? file.map(0, size) : reinterpret_cast<const uchar*>("");
    if (!data) {
        *why = QStringLiteral("the package cannot be mapped: %1").arg(file.errorString());
        return false;
    }
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(c->EVP_MD_CTX_new(),
                                                                c->EVP_MD_CTX_free);
    // Ed25519 does its own hashing, so no digest is named. Only 1 means a match; other results,
    // negative ones included, are failures.
    const bool ok =
        ctx && c->EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
        c->EVP_DigestVerify(ctx.get(),
                            reinterpret_cast<const unsigned char*>(signature.constData()),
                            size_t(signature.size()), data, size_t(size)) == 1;
    if (!ok) *why = QStringLiteral("the signature does not verify");
    return ok;
}

// NotAnArchive is returned only when the file cannot be opened as a zip; every later failure is
// Refused.
UnpackResult unpackPackage(const QString& zipPath, const QString& destination, QString* why,
                           qint64 maxUnpackedBytes) {
    UnzFile zip;
    zip.handle = unzOpen64(QFile::encodeName(zipPath).constData());
    if (!zip.handle) {
        *why = QStringLiteral("the package is not a zip archive");
        return UnpackResult::NotAnArchive;
    }
    // Every entry is checked before anything is written.
    std::vector<Entry> entries;
    qint64 declared = 0;
    int status = unzGoToFirstFile(zip.handle);
    while (status == UNZ_OK) {
        unz_file_info64 info{};
        char name[4096];
        if (unzGetCurrentFileInfo64(zip.handle, &info, name, sizeof name, nullptr, 0, nullptr, 0) !=
            UNZ_OK) {
            *why = QStringLiteral("an entry of the package cannot be read");
            return UnpackResult::Refused;
        }
        // size_filename is the full stored length even when the buffer was too short, so a cut-off
        // name is caught here. The longest accepted name has 4095 bytes.
        if (info.size_filename >= sizeof name) {
            *why = QStringLiteral("an entry's name is too long");
            return UnpackResult::Refused;
        }
        Entry entry;
        // Built from the stored length rather than up to the first NUL, so that an embedded NUL
        // reaches splitName and is refused there.
        entry.name = QString::fromUtf8(name, int(info.size_filename));
        if (!splitName(entry.name, &entry.path, why)) return UnpackResult::Refused;
        // The cap at 2^62 keeps the sum within qint64. Before each addition the total is at most
        // the limit, so with a limit of 2^30 the largest sum is 2^30 + 2^62, below 2^63.
        declared += qint64(qMin<ZPOS64_T>(info.uncompressed_size, ZPOS64_T(1) << 62));
        if (declared > maxUnpackedBytes) {
            *why = QStringLiteral("the package unpacks to more than %1 bytes").arg(maxUnpackedBytes);
            return UnpackResult::Refused;
        }
        // Bit 0 of the entry's flags marks encryption.
        if (info.flag & 1) {
            *why = QStringLiteral("encrypted entry \"%1\"").arg(entry.name);
            return UnpackResult::Refused;
        }
        // A high byte of 3 in the creator's version means Unix, and then the upper 16 bits of the
        // external attributes are the file mode: 0x81ED0000 gives 0100755, a regular file with
        // 0755. For other systems the mode stays 0, so no entry of theirs is taken as a link.
        const bool unixModes = (info.version >> 8) == 3;
        const mode_t mode = unixModes ? mode_t(info.external_fa >> 16) : 0;
        if (unixModes && S_ISLNK(mode)) {
            entry.kind = Entry::Kind::Link;
            // A zip stores a link's target as the entry's content.
            if (!readCurrent(zip.handle, kMaxLinkTarget, &entry.linkTarget) ||
                !linkStaysInside(entry.path, entry.linkTarget)) {
                *why = QStringLiteral("link \"%1\" leads out of the package").arg(entry.name);
                return UnpackResult::Refused;
            }
        } else if (entry.name.endsWith(QLatin1Char('/')) || (unixModes && S_ISDIR(mode))) {
            entry.kind = Entry::Kind::Folder;
            // The owner's bits are added so that entries can still be written inside the folder:
            // 0555 becomes 0755.
            entry.mode = unixModes ? ((mode & kModeMask) | S_IRWXU) : 0755;
        } else if (!unixModes || S_ISREG(mode) || (mode & S_IFMT) == 0) {
            entry.kind = Entry::Kind::File;
            // An entry without permission bits gets 0644. The mask turns 04755 into 0755.
            entry.mode = unixModes && (mode & kModeMask) ? (mode & kModeMask) : 0644;
        } else {
            *why = QStringLiteral("entry \"%1\" is not a file, folder or link").arg(entry.name);
            return UnpackResult::Refused;
        }
        // Needs no cap: a size above the limit has already been refused.
        entry.size = qint64(info.uncompressed_size);
        entries.push_back(std::move(entry));
        status = unzGoToNextFile(zip.handle);
    }
    // The loop also ends on a read error, which must not pass for the end of the list.
    if (status != UNZ_END_OF_LIST_OF_FILE) {
        *why = QStringLiteral("the package's list of entries is damaged");
        return UnpackResult::Refused;
    }

    // Folders and files, in archive order. No link exists yet, so nothing written can pass
    // through one.
    const QDir root(destination);
    auto makeFolders = [&](const QStringList& parts) {
        // No parts means an entry at the top level, which needs no folder made. Existing folders
        // are no error, so several entries may share a parent.
        return parts.isEmpty() || root.mkpath(parts.join(QLatin1Char('/')));
    };
    // writeCurrent reads whichever entry the archive stands on, so the archive is rewound and has
    // to advance in step with `entries`.
    status = unzGoToFirstFile(zip.handle);
    for (const Entry& entry : entries) {
        const QString target = root.filePath(entry.path.join(QLatin1Char('/')));
        bool ok = true;
        if (entry.kind == Entry::Kind::Folder) {
            // The folder may already exist, made as the parent of an earlier entry, so its mode is
            // set separately.
            ok = makeFolders(entry.path) &&
                 ::chmod(QFile::encodeName(target).constData(), entry.mode) == 0;
        } else if (entry.kind == Entry::Kind::File) {
            ok = makeFolders(entry.path.mid(0, entry.path.size() - 1)) &&
                 writeCurrent(zip.handle, target, entry.mode, entry.size);
        }
        if (!ok) {
            *why = QStringLiteral("entry \"%1\" cannot be written").arg(entry.name);
            return UnpackResult::Refused;
        }
        // Done for links and folders as well, or the next file would receive another entry's
        // content.
        unzGoToNextFile(zip.handle);
    }
    // Then the links, each checked once made: through other links it must still resolve inside.
    const QString canonicalRoot = QFileInfo(destination).canonicalFilePath() + QLatin1Char('/');
    for (const Entry& entry : entries) {
        if (entry.kind != Entry::Kind::Link) continue;
        const QString target = root.filePath(entry.path.join(QLatin1Char('/')));
        if (!makeFolders(entry.path.mid(0, entry.path.size() - 1)) ||
            ::symlink(entry.linkTarget.constData(), QFile::encodeName(target).constData()) != 0) {
            *why = QStringLiteral("link \"%1\" cannot be made").arg(entry.name);
            return UnpackResult::Refused;
        }
    }
    // A separate pass, because where a link leads is settled only once all links exist.
    for (const Entry& entry : entries) {
        if (entry.kind != Entry::Kind::Link) continue;
        const QString resolved =
            QFileInfo(root.filePath(entry.path.join(QLatin1Char('/')))).canonicalFilePath();
        // Both sides end in a slash, so with the root /t/up a link to /t/up2 is refused while one
        // to /t/up itself passes. The resolved path is empty when the target does not exist, and
        // such a link is kept.
        if (!resolved.isEmpty() && !(resolved + QLatin1Char('/')).startsWith(canonicalRoot)) {
            *why = QStringLiteral("link \"%1\" leads out of the package").arg(entry.name);
            return UnpackResult::Refused;
        }
    }
    return UnpackResult::Unpacked;
}

// Returns that set only `why` keep the outcome PreparedUpdate starts with.
PreparedUpdate prepareUpdate(const PrepareRequest& request) {
    PreparedUpdate result;
    using Outcome = PreparedUpdate::Outcome;
    QString why;
    // Comes first so that nothing is unpacked from a package whose signature does not verify.
    if (!verifyPackageSignature(request.packagePath, request.signature, request.publicKeyText,
                                &why)) {
        result.why = QStringLiteral("the package is refused: %1").arg(why);
        return result;
    }
    switch (unpackPackage(request.packagePath, request.tempDir, &why, request.maxUnpackedBytes)) {
    case UnpackResult::NotAnArchive:
        result.outcome = Outcome::NotAnArchive;
        result.why = why;
        return result;
    case UnpackResult::Refused:
        result.why = QStringLiteral("the package is refused: %1").arg(why);
        return result;
    case UnpackResult::Unpacked:
        break;
    }
    const std::string folder =
        relaunch::findApplicationFolder(QFile::encodeName(request.tempDir).toStdString());
    if (folder.empty()) {
        result.why = QStringLiteral("the package holds no application folder with \"%1\"")
                         .arg(QString::fromLatin1(relaunch::kApplicationExecutable));
        return result;
    }
    // Set from here on, also in results refused further down, so the outcome has to be read before
    // this path is used.
    result.newFolder = QFile::decodeName(QByteArray::fromStdString(folder));
    std::string reason;
    relaunch::Manifest manifest;
    if (!relaunch::matchesManifest(folder, &reason) ||
        !relaunch::readManifest(folder, &manifest, &reason)) {
        result.why = QStringLiteral("the package is refused: %1").arg(QString::fromStdString(reason));
        return result;
    }
    const std::optional<int> order =
        relaunch::compareVersions(manifest.version, request.runningVersion.toStdString());
    // An equal version is refused like an older one, and so is a pair for which compareVersions
    // gives no order.
    if (!order || *order <= 0) {
        result.why = QStringLiteral("the package is refused: its version \"%1\" is not newer than "
                                    "the running %2")
                         .arg(QString::fromStdString(manifest.version), request.runningVersion);
        return result;
    }
    // Tested last and given its own outcome, because the package has passed by now and the
    // obstacle is the installed folder.
    if (!relaunch::isReplaceable(QFile::encodeName(request.applicationFolder).toStdString(),
                                 &reason)) {
        result.outcome = Outcome::CannotReplace;
        result.why = QString::fromStdString(reason);
        return result;
    }
    result.outcome = Outcome::Ready;
    return result;
}

// Only picks a name and creates nothing. For "App" the candidates are "App 1", then "App 1 1",
// "App 1 2" and so on up to "App 1 999"; that last one is returned even if it exists.
QString temporaryUpdateFolder(const QString& cacheFolder, const QString& name) {
    const QDir cache(cacheFolder);
    const QString first = QStringLiteral("%1 %2").arg(name, QStringLiteral("1"));
    QString candidate = cache.filePath(first);
    for (int n = 1; QFileInfo::exists(candidate) && n <= 999; ++n)
        candidate = cache.filePath(QStringLiteral("%1 %2").arg(first).arg(n));
    return candidate;
}

// Accepts exactly the names temporaryUpdateFolder can produce, so the two must change together.
// "App 1" and "App 1 7" match; "App 10" and "App 1 1000" do not.
bool isTemporaryUpdateFolderName(const QString& fileName, const QString& name) {
    const QString first = QStringLiteral("%1 1").arg(name);
    if (fileName == first) return true;
    if (!fileName.startsWith(first + QLatin1Char(' '))) return false;
    const QString counter = fileName.mid(first.size() + 1);
    bool ok = false;
    const int n = counter.toInt(&ok);
    // Comparing with the number written back refuses other spellings, such as "07" or "+7".
    return ok && n >= 1 && n <= 999 && counter == QString::number(n);
}

QString packageFileName(const QString& suggestedName, const QString& name) {
    // Drops any folders in the suggested name.
    const QString base = QFileInfo(suggestedName).fileName();
    if (base.contains(name) && base != QLatin1String("..")) return base;
    // Only the last suffix is carried over: for "App", "download.zip" becomes "App.zip" and
    // "x.tar.gz" becomes "App.gz". A name without a suffix gives "App." with the dot.
    return QStringLiteral("%1.%2").arg(name, QFileInfo(base).suffix());
}

}  // namespace kelvra
