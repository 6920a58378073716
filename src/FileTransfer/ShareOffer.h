#pragma once
// What a file offer says about a local file, and what the share server makes of a request path:
// pure rules, no files and no sockets.
//
// The share server's document root is "/". The receiver asks for the path the offer named:
//
//   /media/VOL/...  /media/USER/VOL/...  /run/media/USER/VOL/...   ->  /VOL/...
//   any other absolute path /P                                     ->  /File System/P
//
// so a file on a mounted removable volume is named below its volume's folder, and every other
// file through the boot volume's entry kBootVolumeName ("File System", the name file managers give
// to "/"). On the wire each component is percent-encoded ("/File%20System/home/ann/a%20b.pdf");
// the server compares the decoded request path with the decoded offered path and serves the file
// it recorded for it, so no path from the network is ever joined to a folder.
//
// The offer on the receiver's TCP 8121 (ControlCommand framing):
//
//   "Openfile" CR LF
//   "Open" SP PATH SP MIME CR LF       PATH percent-encoded, so it holds no space
//   CR LF
#include <QHash>
#include <QString>

namespace kelvra::shareoffer {

// The entry of the boot volume ("/") below the document root.
inline const QString kBootVolumeName = QStringLiteral("File System");
// The MIME type of an extension the table does not know.
inline const QString kAnyMimeType = QStringLiteral("*/*");

struct OfferPath {
    QString decoded;  // "/File System/home/ann/a b.pdf"
    QString wire;     // "/File%20System/home/ann/a%20b.pdf"
};

// The offered path of the file at `absolutePath` (made clean first: no "." or ".." components, no
// doubled separators). `userName` is the user whose removable volumes lie in /media/USER and
// /run/media/USER.
OfferPath offerPathForFile(const QString& absolutePath, const QString& userName);

// Each component percent-encoded as UTF-8; only letters, digits and "-._~" stand as they are.
QString percentEncodePath(const QString& decodedPath);

// The MIME type of a file: the text from the last "." of the path, the dot included, looked up in
// `mimeTypes` as it stands (case-sensitive); "*/*" when there is no "." or no entry.
QString mimeTypeForFile(const QString& path, const QHash<QString, QString>& mimeTypes);

// A name offered by the receiver made safe to show and to save under: only its last component
// (separators of either kind end a component; empty, "." and ".." components are dropped), without
// control characters, explicit direction controls (U+202A..U+202E, U+2066..U+2069) and
// surrounding white space; "file" when nothing is left.
QString safeFileName(const QString& offeredName);

// The longest file name most file systems take, in bytes of UTF-8.
inline constexpr int kFileNameMaxBytes = 255;

// `name` shortened, where its UTF-8 form is longer than `maxBytes`, to fit them: the end of its
// stem goes, whole characters (grapheme clusters) at a time, and the extension (from the last
// ".", when that part is at most 32 bytes and the stem is not empty) stays.
QString fitFileName(const QString& name, int maxBytes = kFileNameMaxBytes);

}  // namespace kelvra::shareoffer
