/*
 * Turns SDP text into a record of C strings without allocating one per value. sdp_init copies the
 * text once, then overwrites line ends and attribute colons with NUL, so that each value becomes a
 * terminated string inside the copy. The getters hand out those pointers, which belong to the
 * record and end with sdp_destroy.
 */
#include "sdp.h"

#include <cstring>
#include <new>
#include <string>

// The pointers refer to data_, so the record must not be copied and data_ must not be changed
// after parsing; either could leave them dangling.
struct sdp_t {
    std::string data_;  // the copy; values point into it
    const char* version_ = nullptr;
    const char* origin_ = nullptr;
    const char* session_ = nullptr;
    const char* connection_ = nullptr;
    const char* time_ = nullptr;
    const char* media_ = nullptr;
    const char* rtpmap_ = nullptr;
    const char* fmtp_ = nullptr;
    const char* rsaaeskey_ = nullptr;
    const char* fpaeskey_ = nullptr;
    const char* aesiv_ = nullptr;
    const char* min_latency_ = nullptr;
};

namespace {
void parse_sdp_line(sdp_t* sdp, char* line) {
    const size_t len = strlen(line);
    // A line without '=' in second place is skipped. "s=" passes with length 2 and gives an empty
    // string, which differs from the null of an absent line.
    if (len < 2 || line[1] != '=') return;
    char* value = line + 2;
    switch (line[0]) {
    case 'v':
        sdp->version_ = value;
        break;
    case 'o':
        sdp->origin_ = value;
        break;
    case 's':
        sdp->session_ = value;
        break;
    case 'c':
        sdp->connection_ = value;
        break;
    case 't':
        sdp->time_ = value;
        break;
    case 'm':
        sdp->media_ = value;
        break;
    case 'a': {
        // Only the first colon splits: "a=fmtp:96 x:y" gives the name "fmtp" and the value "96
        // x:y". An attribute without a colon is ignored.
        char* colon = strchr(value, ':');
        if (!colon) return;
        *colon = '\0';
        const char* name = value;
        char* attr = colon + 1;
        if (!strcmp(name, "rtpmap")) {
            if (!sdp->rtpmap_) sdp->rtpmap_ = attr;
        } else if (!strcmp(name, "fmtp")) {
            if (!sdp->fmtp_) sdp->fmtp_ = attr;
        } else if (!strcmp(name, "rsaaeskey")) {
            sdp->rsaaeskey_ = attr;
        } else if (!strcmp(name, "fpaeskey")) {
            sdp->fpaeskey_ = attr;
        } else if (!strcmp(name, "aesiv")) {
            sdp->aesiv_ = attr;
        } else if (!strcmp(name, "min-latency")) {
            sdp->min_latency_ = attr;
        }
        break;
    }
    default:
        break;
    }
}
}  // namespace

sdp_t* sdp_init(const char* sdpdata, int sdpdatalen) {
    if (!sdpdata || sdpdatalen < 0) return nullptr;
    auto* sdp = new (std::nothrow) sdp_t;
    if (!sdp) return nullptr;
    // Copied by length, so the input needs no terminator. Length 0 gives a valid record whose
    // values are all null.
    sdp->data_.assign(sdpdata, size_t(sdpdatalen));
    // Cut at every LF: each piece before a LF is a line (an embedded NUL ends it early).
    char* text = sdp->data_.data();
    const size_t total = sdp->data_.size();
    size_t start = 0;
    while (start < total) {
        // memchr goes by length, so an embedded NUL does not hide the lines after it.
        char* lf = static_cast<char*>(memchr(text + start, '\n', total - start));
        if (!lf) break;
        *lf = '\0';
        const size_t end = size_t(lf - text);
        // For "v=0\r\n" the LF is at 4, the CR at 3 is cleared and the next line starts at 5. The
        // end > start test keeps an empty first line from reading text[-1].
        if (end > start && text[end - 1] == '\r') text[end - 1] = '\0';
        parse_sdp_line(sdp, text + start);
        start = end + 1;
    }
    return sdp;
}

void sdp_destroy(sdp_t* sdp) { delete sdp; }

const char* sdp_get_version(sdp_t* s) { return s ? s->version_ : nullptr; }
const char* sdp_get_origin(sdp_t* s) { return s ? s->origin_ : nullptr; }
const char* sdp_get_session(sdp_t* s) { return s ? s->session_ : nullptr; }
const char* sdp_get_connection(sdp_t* s) { return s ? s->connection_ : nullptr; }
const char* sdp_get_time(sdp_t* s) { return s ? s->time_ : nullptr; }
const char* sdp_get_media(sdp_t* s) { return s ? s->media_ : nullptr; }
const char* sdp_get_rtpmap(sdp_t* s) { return s ? s->rtpmap_ : nullptr; }
const char* sdp_get_fmtp(sdp_t* s) { return s ? s->fmtp_ : nullptr; }
const char* sdp_get_rsaaeskey(sdp_t* s) { return s ? s->rsaaeskey_ : nullptr; }
const char* sdp_get_fpaeskey(sdp_t* s) { return s ? s->fpaeskey_ : nullptr; }
const char* sdp_get_aesiv(sdp_t* s) { return s ? s->aesiv_ : nullptr; }
const char* sdp_get_min_latency(sdp_t* s) { return s ? s->min_latency_ : nullptr; }
