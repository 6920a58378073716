/*
 * Builds a reply as one growing byte buffer that later calls append to. The order of calls is the
 * order on the wire: init writes the status line, each header call adds a line, and finish closes
 * the headers, adds the body and sets complete_. That flag then freezes the bytes and lets
 * http_response_get_data hand them out. The disconnect mark travels beside the bytes and is not
 * part of them.
 */
#include "http_response.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

struct http_response_t {
    int complete_ = 0;
    int disconnect_ = 0;
    char* data_ = nullptr;
    int data_size_ = 0;
    int data_length_ = 0;
};

namespace {
// Doubles the capacity until the bytes fit: with 4000 of 4096 bytes used, adding 5000 needs 9000,
// so the size goes to 8192 and then 16384.
bool append(http_response_t* r, const char* data, int datalen) {
    if (datalen <= 0) return true;
    int new_size = r->data_size_;
    while (r->data_length_ + datalen > new_size) {
        // Sizes are powers of two from 4096, so 2^30 is the largest reached; one more doubling
        // would overflow int.
        if (new_size > (1 << 29)) return false;
        new_size *= 2;
    }
    if (new_size != r->data_size_) {
        // The result goes to a local first, so a failed realloc leaves data_ owning the old block.
        char* grown = static_cast<char*>(realloc(r->data_, size_t(new_size)));
        if (!grown) return false;
        r->data_ = grown;
        r->data_size_ = new_size;
    }
    memcpy(r->data_ + r->data_length_, data, size_t(datalen));
    r->data_length_ += datalen;
    return true;
}

void append_text(http_response_t* r, const char* text) { append(r, text, int(strlen(text))); }
}  // namespace

http_response_t* http_response_init(const char* protocol, int code, const char* message) {
    if (!protocol || !message || code < 100 || code > 999) return nullptr;
    auto* r = new http_response_t;
    r->data_size_ = 4096;
    r->data_ = static_cast<char*>(malloc(size_t(r->data_size_)));
    if (!r->data_) {
        delete r;
        return nullptr;
    }
    char codestr[8];
    snprintf(codestr, sizeof codestr, "%d", code);
    append_text(r, protocol);
    append_text(r, " ");
    append_text(r, codestr);
    append_text(r, " ");
    append_text(r, message);
    append_text(r, "\r\n");
    return r;
}

void http_response_destroy(http_response_t* r) {
    if (!r) return;
    free(r->data_);
    delete r;
}

void http_response_add_header(http_response_t* r, const char* name, const char* value) {
    // After finish, a header line would land behind the body.
    if (!r || !name || !value || r->complete_) return;
    append_text(r, name);
    append_text(r, ": ");
    append_text(r, value);
    append_text(r, "\r\n");
}

void http_response_finish(http_response_t* r, const char* data, int datalen) {
    if (!r || r->complete_) return;
    if (data && datalen > 0) {
        char lengthstr[16];
        snprintf(lengthstr, sizeof lengthstr, "%d", datalen);
        append_text(r, "Content-Length");
        append_text(r, ": ");
        append_text(r, lengthstr);
        // The first CR LF ends the length line, the second is the empty line before the body.
        append_text(r, "\r\n\r\n");
        append(r, data, datalen);
    } else {
        append_text(r, "\r\n");
    }
    r->complete_ = 1;
}

void http_response_set_disconnect(http_response_t* r, int disconnect) {
    if (r) r->disconnect_ = !!disconnect;
}

int http_response_get_disconnect(http_response_t* r) { return r ? r->disconnect_ : 0; }

// The pointer refers to the reply's own buffer and is valid until http_response_destroy.
const char* http_response_get_data(http_response_t* r, int* datalen) {
    if (!r || !r->complete_) return nullptr;
    if (datalen) *datalen = r->data_length_;
    return r->data_;
}
