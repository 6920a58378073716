/*
 * Computes plain and keyed digests of texts and writes them as hexadecimal. The public digest
 * functions only pick the algorithm; two helpers convert the text to UTF-8, hash it and share one
 * hex step. stringFromBytes stands apart, with its own digit table for raw bytes.
 */
#include "Global/StringDigest.h"

#include <QByteArray>
#include <QCryptographicHash>
#include <QMessageAuthenticationCode>

#include <cstring>

namespace kelvra {

namespace {

QString hexOf(const QByteArray& bytes) { return QString::fromLatin1(bytes.toHex()); }

QString digestOf(const QString& text, QCryptographicHash::Algorithm method) {
    const QByteArray utf8 = text.toUtf8();
    // The text "ab", a zero and "cd" has the same digest as "ab" alone. QByteArray keeps a zero
    // behind its data, so strlen stops there at the latest.
    const auto length = static_cast<qsizetype>(std::strlen(utf8.constData()));  // to the first zero
    return hexOf(QCryptographicHash::hash(QByteArrayView(utf8.constData(), length), method));
}

// Unlike in digestOf, text and key are used at full length, zero bytes included.
QString hmacOf(const QString& text, const QString& key, QCryptographicHash::Algorithm method) {
    return hexOf(QMessageAuthenticationCode::hash(text.toUtf8(), key.toUtf8(), method));
}

}  // namespace

QString md5String(const QString& text) { return digestOf(text, QCryptographicHash::Md5); }
QString sha1String(const QString& text) { return digestOf(text, QCryptographicHash::Sha1); }
QString sha256String(const QString& text) { return digestOf(text, QCryptographicHash::Sha256); }
QString sha512String(const QString& text) { return digestOf(text, QCryptographicHash::Sha512); }

QString hmacSHA1StringWithKey(const QString& text, const QString& key) {
    return hmacOf(text, key, QCryptographicHash::Sha1);
}
QString hmacSHA256StringWithKey(const QString& text, const QString& key) {
    return hmacOf(text, key, QCryptographicHash::Sha256);
}
QString hmacSHA512StringWithKey(const QString& text, const QString& key) {
    return hmacOf(text, key, QCryptographicHash::Sha512);
}

QString stringFromBytes(const unsigned char* bytes, int32_t length) {
    if (!bytes || length <= 0) return QString(QLatin1String(""));
    static const char kDigits[] = "0123456789abcdef";
    QString out;
    out.reserve(length * 2);
    for (int32_t i = 0; i < length; ++i) {
        // High half first: the byte 0x3f gives 3, then f.
        out += QLatin1Char(kDigits[bytes[i] >> 4]);
        out += QLatin1Char(kDigits[bytes[i] & 0xf]);
    }
    return out;
}

}  // namespace kelvra
