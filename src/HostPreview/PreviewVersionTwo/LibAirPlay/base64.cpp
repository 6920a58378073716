#include "base64.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {
const char kDefaultCharlist[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
}

struct base64_t {
    char charlist_[65];
    signed char charmap_[256];
    int use_padding_ = 0;
    int skip_spaces_ = 0;
};

base64_t* base64_init(const char* charlist, int use_padding, int skip_spaces) {
    if (!charlist) charlist = kDefaultCharlist;
    if (strlen(charlist) != 64) return nullptr;
    for (int i = 0; i < 64; i++)
        if (charlist[i] == '\r' || charlist[i] == '\n' || charlist[i] == '=') return nullptr;
    auto* b = new base64_t;
    memcpy(b->charlist_, charlist, 64);
    b->charlist_[64] = '\0';
    memset(b->charmap_, -1, sizeof b->charmap_);
    for (int i = 0; i < 64; i++) b->charmap_[static_cast<unsigned char>(charlist[i])] = char(i);
    b->use_padding_ = use_padding;
    b->skip_spaces_ = skip_spaces;
    return b;
}

void base64_destroy(base64_t* b) { delete b; }

int base64_encoded_length(base64_t* b, int datalen) {
    if (!b || datalen < 0) return -1;
    if (b->use_padding_) return 4 * ((datalen + 2) / 3) + 1;
    static const int tail[3] = {0, 2, 3};
    return 4 * (datalen / 3) + tail[datalen % 3] + 1;
}

int base64_encode(base64_t* b, char* dst, const unsigned char* src, int srclen) {
    if (!b || !dst || srclen < 0 || (!src && srclen > 0)) return -1;
    const char* cl = b->charlist_;
    int out = 0, i = 0;
    for (; i + 2 < srclen; i += 3) {
        const unsigned v = (unsigned(src[i]) << 16) | (unsigned(src[i + 1]) << 8) | src[i + 2];
        dst[out++] = cl[(v >> 18) & 63];
        dst[out++] = cl[(v >> 12) & 63];
        dst[out++] = cl[(v >> 6) & 63];
        dst[out++] = cl[v & 63];
    }
    const int rest = srclen - i;
    if (rest == 1) {
        const unsigned v = unsigned(src[i]) << 16;
        dst[out++] = cl[(v >> 18) & 63];
        dst[out++] = cl[(v >> 12) & 63];
        if (b->use_padding_) {
            dst[out++] = '=';
            dst[out++] = '=';
        }
    } else if (rest == 2) {
        const unsigned v = (unsigned(src[i]) << 16) | (unsigned(src[i + 1]) << 8);
        dst[out++] = cl[(v >> 18) & 63];
        dst[out++] = cl[(v >> 12) & 63];
        dst[out++] = cl[(v >> 6) & 63];
        if (b->use_padding_) dst[out++] = '=';
    }
    dst[out] = '\0';
    return out;
}

int base64_decode(base64_t* b, unsigned char** dst, const char* src, int srclen) {
    if (!b || !dst || !src || srclen < 0) return -1;
    std::string in;
    in.reserve(size_t(srclen) + 2);
    for (int i = 0; i < srclen; i++) {
        const unsigned char c = static_cast<unsigned char>(src[i]);
        if (b->skip_spaces_ && isspace(c)) continue;
        in.push_back(char(c));
    }
    if (!b->use_padding_) {
        switch (in.size() % 4) {
        case 1:
            return -2;
        case 2:
            in += "==";
            break;
        case 3:
            in += "=";
            break;
        default:
            break;
        }
    }
    if (in.size() % 4 != 0) return -3;
    const size_t groups = in.size() / 4;
    unsigned char* out = static_cast<unsigned char*>(malloc(groups * 3 + 1));
    if (!out) return -4;
    size_t produced = 0, pads = 0;
    for (size_t g = 0; g < groups; g++) {
        unsigned v = 0;
        int chars = 0;
        for (int k = 0; k < 4; k++) {
            const unsigned char c = static_cast<unsigned char>(in[g * 4 + k]);
            if (c == '=') {
                // Padding only in the last two places of the last group.
                if (k < 2 || g + 1 != groups) {
                    free(out);
                    return -6;
                }
                pads++;
                continue;
            }
            if (pads > 0 || b->charmap_[c] < 0) {
                free(out);
                return pads > 0 ? -6 : -5;
            }
            v |= unsigned(b->charmap_[c]) << (18 - 6 * k);
            chars++;
        }
        if (chars >= 2) out[produced++] = static_cast<unsigned char>(v >> 16);
        if (chars >= 3) out[produced++] = static_cast<unsigned char>(v >> 8);
        if (chars >= 4) out[produced++] = static_cast<unsigned char>(v);
    }
    if (produced != 3 * groups - pads) {
        free(out);
        return -7;
    }
    *dst = out;
    return int(produced);
}
