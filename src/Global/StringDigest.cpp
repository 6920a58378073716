#include "Global/StringDigest.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstring>

namespace kelvra {

namespace {

QString digestOf(const QString& text, const EVP_MD* md) {
    const QByteArray utf8 = text.toUtf8();
    const size_t length = std::strlen(utf8.constData());  // stops at the first zero byte
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int outLength = 0;
    if (EVP_Digest(utf8.constData(), length, out, &outLength, md, nullptr) != 1) return QString();
    return stringFromBytes(out, static_cast<int32_t>(outLength));
}

QString hmacOf(const QString& text, const QString& key, const EVP_MD* md) {
    const QByteArray data = text.toUtf8();
    const QByteArray k = key.toUtf8();
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int outLength = 0;
    if (!HMAC(md, k.constData(), k.size(), reinterpret_cast<const unsigned char*>(data.constData()),
              static_cast<size_t>(data.size()), out, &outLength))
        return QString();
    return stringFromBytes(out, static_cast<int32_t>(outLength));
}

}  // namespace

QString md5String(const QString& text) { return digestOf(text, EVP_md5()); }
QString sha1String(const QString& text) { return digestOf(text, EVP_sha1()); }
QString sha256String(const QString& text) { return digestOf(text, EVP_sha256()); }
QString sha512String(const QString& text) { return digestOf(text, EVP_sha512()); }

QString hmacSHA1StringWithKey(const QString& text, const QString& key) {
    return hmacOf(text, key, EVP_sha1());
}
QString hmacSHA256StringWithKey(const QString& text, const QString& key) {
    return hmacOf(text, key, EVP_sha256());
}
QString hmacSHA512StringWithKey(const QString& text, const QString& key) {
    return hmacOf(text, key, EVP_sha512());
}

QString stringFromBytes(const unsigned char* bytes, int32_t length) {
    if (!bytes || length <= 0) return QString(QLatin1String(""));
    static const char kDigits[] = "0123456789abcdef";
    QString out;
    out.reserve(length * 2);
    for (int32_t i = 0; i < length; ++i) {
        out += QLatin1Char(kDigits[bytes[i] >> 4]);
        out += QLatin1Char(kDigits[bytes[i] & 0xf]);
    }
    return out;
}

}  // namespace kelvra
