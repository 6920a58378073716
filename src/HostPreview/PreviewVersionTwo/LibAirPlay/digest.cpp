/*
 * Builds and checks Digest responses on top of one MD5 helper that returns hexadecimal text, or an
 * empty string when the hash cannot be made. That empty string is the failure signal throughout:
 * it passes through the nonce and the response, and the check refuses any expected response that
 * is not 32 digits long. The check parses the header into five fields, compares three with the
 * caller's values, and recomputes the response from the password and the given user name.
 */
#include "digest.h"

#include <openssl/md5.h>
#include <sys/time.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

#include "Platform/CryptoLibrary.h"
#include "netutils.h"

namespace {
// 32 lower-case hexadecimal characters of MD5 over the bytes; empty without libcrypto.
std::string hex_md5_of(const void* bytes, size_t length) {
    const kelvra::CryptoLibrary* c = kelvra::cryptoLibrary();
    unsigned char md[MD5_DIGEST_LENGTH];
    unsigned int mdlen = 0;
    if (!c || c->EVP_Digest(bytes, length, md, &mdlen, c->EVP_md5(), nullptr) != 1) return {};
    char hex[33];
    digest_hex_of_md5(md, hex);
    return hex;
}

std::string hex_md5_of(const std::string& text) { return hex_md5_of(text.data(), text.size()); }

std::string trim_blanks(const char* s) {
    std::string t(s);
    size_t b = 0, e = t.size();
    while (b < e && t[b] == ' ') ++b;
    while (e > b && t[e - 1] == ' ') --e;
    return t.substr(b, e - b);
}
}  // namespace

// The high half of each byte comes first, so 0xaf becomes "af".
void digest_hex_of_md5(const unsigned char* md5buf, char* md5hex) {
    static const char digits[] = "0123456789abcdef";
    for (int i = 0; i < 16; i++) {
        md5hex[2 * i] = digits[md5buf[i] >> 4];
        md5hex[2 * i + 1] = digits[md5buf[i] & 0x0f];
    }
    md5hex[32] = '\0';
}

void digest_make_nonce(char* result, int resultlen) {
    if (!result || resultlen < 1) return;
    timeval tv{};
    gettimeofday(&tv, nullptr);
    // Keeps the low 32 bits, so the value wraps about every 49.7 days.
    const uint32_t ms = uint32_t(uint64_t(tv.tv_sec) * 1000 + uint64_t(tv.tv_usec) / 1000);
    // Shifts fix the byte order whatever the machine: 5250 ms is 0x1482 and gives the bytes 82 14
    // 00 00.
    unsigned char le[4] = {static_cast<unsigned char>(ms), static_cast<unsigned char>(ms >> 8),
                           static_cast<unsigned char>(ms >> 16),
                           static_cast<unsigned char>(ms >> 24)};
    const std::string hex = hex_md5_of(le, sizeof le);
    // A full nonce needs a `resultlen` of 33; a size of 1 leaves just the terminator.
    const size_t n = std::min(hex.size(), size_t(resultlen - 1));
    memcpy(result, hex.data(), n);
    result[n] = '\0';
}

void digest_compute_response(const char* username, const char* realm, const char* password,
                             const char* nonce, const char* method, const char* uri,
                             char* response) {
    const std::string ha1 = hex_md5_of(std::string(username) + ":" + realm + ":" + password);
    const std::string ha2 = hex_md5_of(std::string(method) + ":" + uri);
    const std::string result = hex_md5_of(ha1 + ":" + nonce + ":" + ha2);
    memcpy(response, result.c_str(), result.size() + 1);  // 32 digits, or none
}

int digest_check_authorization(const char* realm, const char* password, const char* nonce,
                               const char* method, const char* uri, const char* authorization) {
    if (!realm || !password || !nonce || !method || !uri || !authorization) return 0;
    if (strncmp(authorization, "Digest", 6) != 0) return 0;
    // utils_strsep works through a mutable cursor, so it gets a copy and the caller's header stays
    // as it was.
    std::string rest(authorization + 6);
    std::string username, given_realm, given_nonce, given_uri, given_response;
    bool have[5] = {};
    char* cursor = rest.data();
    while (char* part = utils_strsep(&cursor, ",")) {
        std::string value = trim_blanks(part);
        // Parts that do not end in a quote, such as algorithm=MD5, are skipped without failing the
        // header.
        if (value.empty() || value.back() != '"') continue;
        // With the closing quote gone and the prefix holding the opening one, realm="x" leaves x.
        value.pop_back();
        struct {
            const char* prefix;
            std::string* out;
            int index;
        } fields[] = {{"username=\"", &username, 0},
                      {"realm=\"", &given_realm, 1},
                      {"nonce=\"", &given_nonce, 2},
                      {"uri=\"", &given_uri, 3},
                      {"response=\"", &given_response, 4}};
        for (auto& f : fields) {
            const size_t n = strlen(f.prefix);
            // Names match in lower case only, and a repeated field overwrites the earlier value.
            if (value.compare(0, n, f.prefix) == 0) {
                *f.out = value.substr(n);
                have[f.index] = true;
                break;
            }
        }
    }
    // Presence is tracked apart from the text, so an empty user name still counts as given.
    for (bool h : have)
        if (!h) return 0;
    if (given_realm != realm || given_nonce != nonce || given_uri != uri) return 0;
    const kelvra::CryptoLibrary* c = kelvra::cryptoLibrary();
    if (!c) return 0;
    char expected[33];
    digest_compute_response(username.c_str(), realm, password, nonce, method, uri, expected);
    // Both lengths are checked first so that the comparison stays within 32 bytes on each side.
    // CRYPTO_memcmp takes the same time wherever the texts differ. Upper-case digits in the given
    // response do not match.
    return given_response.size() == 32 && strlen(expected) == 32 &&
           c->CRYPTO_memcmp(given_response.data(), expected, 32) == 0;
}
