#include "FileTransfer/ShareOffer.h"

#include <QDir>
#include <QRegularExpression>
#include <QStringList>
#include <QTextBoundaryFinder>
#include <QUrl>

namespace kelvra::shareoffer {

namespace {

// The components of a clean absolute path ("/a/b" -> {"a", "b"}).
QStringList components(const QString& cleanAbsolute) {
    return cleanAbsolute.split(QLatin1Char('/'), Qt::SkipEmptyParts);
}

// The explicit direction controls (embeddings, overrides, isolates): in a file name they only
// serve to make it read as another name ("photo<U+202E>gpj.exe" shows as "photoexe.jpg").
bool reordersText(QChar c) {
    const char16_t u = c.unicode();
    return (u >= 0x202A && u <= 0x202E) || (u >= 0x2066 && u <= 0x2069);
}

}  // namespace

OfferPath offerPathForFile(const QString& absolutePath, const QString& userName) {
    const QStringList parts = components(QDir::cleanPath(QStringLiteral("/") + absolutePath));
    // The volume folder's index among the components, or -1 for the boot volume.
    qsizetype volume = -1;
    if (parts.size() >= 2 && parts[0] == QLatin1String("media")) {
        // /media/USER/VOL/... where the user's volumes are kept per user, else /media/VOL/...
        volume = (parts.size() >= 4 && !userName.isEmpty() && parts[1] == userName) ? 2 : 1;
    } else if (parts.size() >= 5 && parts[0] == QLatin1String("run") &&
               parts[1] == QLatin1String("media")) {
        volume = 3;
    }
    QStringList offered;
    if (volume < 0 || volume >= parts.size() - 1) {
        offered << kBootVolumeName << parts;
    } else {
        offered = parts.mid(volume);
    }
    OfferPath result;
    result.decoded = QStringLiteral("/") + offered.join(QLatin1Char('/'));
    result.wire = percentEncodePath(result.decoded);
    return result;
}

QString percentEncodePath(const QString& decodedPath) {
    const QStringList parts = decodedPath.split(QLatin1Char('/'));
    QStringList encoded;
    encoded.reserve(parts.size());
    for (const QString& p : parts) encoded << QString::fromLatin1(QUrl::toPercentEncoding(p));
    return encoded.join(QLatin1Char('/'));
}

QString mimeTypeForFile(const QString& path, const QHash<QString, QString>& mimeTypes) {
    const qsizetype dot = path.lastIndexOf(QLatin1Char('.'));
    if (dot < 0) return kAnyMimeType;
    return mimeTypes.value(path.mid(dot), kAnyMimeType);
}

QString safeFileName(const QString& offeredName) {
    QString cleaned;
    cleaned.reserve(offeredName.size());
    for (const QChar c : offeredName)
        if (c.category() != QChar::Other_Control && !reordersText(c)) cleaned += c;
    QString last;
    for (const QString& part : cleaned.split(QRegularExpression(QStringLiteral("[/\\\\]")))) {
        const QString p = part.trimmed();
        if (p.isEmpty() || p == QLatin1String(".") || p == QLatin1String("..")) continue;
        last = p;
    }
    return last.isEmpty() ? QStringLiteral("file") : last;
}

QString fitFileName(const QString& name, int maxBytes) {
    if (name.toUtf8().size() <= maxBytes) return name;
    constexpr int kLongestExtension = 32;
    QString stem = name, extension;
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    if (dot > 0 && name.mid(dot).toUtf8().size() <= kLongestExtension) {
        stem = name.left(dot);
        extension = name.mid(dot);
    }
    const qsizetype room = maxBytes - extension.toUtf8().size();
    // The longest prefix of the stem that ends on a character boundary and fits the room.
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, stem);
    qsizetype cut = 0, bytes = 0;
    for (qsizetype at = finder.toNextBoundary(); at > 0; at = finder.toNextBoundary()) {
        bytes += QStringView(stem).mid(cut, at - cut).toUtf8().size();
        if (bytes > room) break;
        cut = at;
    }
    return stem.left(cut) + extension;
}

}  // namespace kelvra::shareoffer
