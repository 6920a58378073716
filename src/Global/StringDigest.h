#pragma once
// Hexadecimal digests of texts. A text is taken as its UTF-8 bytes; the digests without a key stop
// at the first zero byte. Results are lower-case hexadecimal digits.
#include <QString>

#include <cstdint>

namespace kelvra {

QString md5String(const QString& text);     // 32 digits
QString sha1String(const QString& text);    // 40 digits
QString sha256String(const QString& text);  // 64 digits
QString sha512String(const QString& text);  // 128 digits

// HMAC of the text's UTF-8 bytes under the key's UTF-8 bytes.
QString hmacSHA1StringWithKey(const QString& text, const QString& key);
QString hmacSHA256StringWithKey(const QString& text, const QString& key);
QString hmacSHA512StringWithKey(const QString& text, const QString& key);

// Each byte as two lower-case hexadecimal digits; the empty text for a count of 0 or less.
QString stringFromBytes(const unsigned char* bytes, int32_t length);

}  // namespace kelvra
