/*
 * A state machine fed by http_request_add_data: it gathers bytes into lines until the empty line
 * that ends the head, then counts body bytes until the announced length is reached. Each finished
 * line goes to take_request_line or take_header_line, which store the parts and move the state on
 * or call fail. Complete and Error are final, so every further request needs a new object,
 * beginning with the leftover bytes the last call reported. The getters return pointers into the
 * request's own strings, which end with it.
 */
#include "http_request.h"

#include <strings.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <new>
#include <vector>

namespace {
// Counts the whole head, including line ends and the empty lines skipped before the request line.
constexpr size_t kMaxHeadBytes = 80 * 1024;

enum class State { RequestLine, Headers, Body, Complete, Error };

// Control characters go first, which also keeps 0 away from strchr, where it would match the
// terminator.
bool is_token_char(unsigned char c) {
    if (c <= 32 || c >= 127) return false;
    return !strchr("()<>@,;:\\\"/[]?={}", c);
}

bool is_method_char(unsigned char c) { return (c >= 'A' && c <= 'Z') || c == '_' || c == '-'; }

// Exactly one digit on each side of the dot: "RTSP/1.0" passes, "HTTP/1.10" is too long.
bool is_protocol(const std::string& p) {
    if (p.size() != 8) return false;
    if (p.compare(0, 5, "RTSP/") != 0 && p.compare(0, 5, "HTTP/") != 0) return false;
    return p[5] >= '0' && p[5] <= '9' && p[6] == '.' && p[7] >= '0' && p[7] <= '9';
}

std::string trim(const std::string& s) {
    size_t b = 0, e = s.size();
    while (b < e && (s[b] == ' ' || s[b] == '\t')) ++b;
    while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t')) --e;
    return s.substr(b, e - b);
}
}  // namespace

struct http_request_t {
    State state_ = State::RequestLine;
    // Survives between calls, so a line may arrive in several pieces.
    std::string line_;  // the line being received
    size_t head_bytes_ = 0;
    // Held back here and copied to method_ on completion.
    std::string pending_method_;
    std::string method_;  // set once complete
    std::string url_;
    bool has_url_ = false;
    std::vector<std::pair<std::string, std::string>> headers_;
    std::string body_;
    size_t body_expected_ = 0;
    // Points to string literals, so nothing is freed.
    const char* error_name_ = nullptr;
    const char* error_description_ = nullptr;

    void fail(const char* name, const char* description) {
        state_ = State::Error;
        error_name_ = name;
        error_description_ = description;
    }

    void take_request_line() {
        // METHOD SP URL SP PROTOCOL
        const size_t sp1 = line_.find(' ');
        if (sp1 == std::string::npos || sp1 == 0)
            return fail("HPE_INVALID_METHOD", "invalid method");
        for (size_t i = 0; i < sp1; i++)
            if (!is_method_char(static_cast<unsigned char>(line_[i])))
                return fail("HPE_INVALID_METHOD", "invalid method");
        const size_t sp2 = line_.find(' ', sp1 + 1);
        if (sp2 == std::string::npos || sp2 == sp1 + 1)
            return fail("HPE_INVALID_URL", "invalid URL");
        for (size_t i = sp1 + 1; i < sp2; i++) {
            const unsigned char c = static_cast<unsigned char>(line_[i]);
            // Bytes from 128 up are accepted.
            if (c <= 32 || c == 127) return fail("HPE_INVALID_URL", "invalid URL");
        }
        // Everything after the second blank is the protocol, so a further blank on the line fails
        // here.
        if (!is_protocol(line_.substr(sp2 + 1)))
            return fail("HPE_INVALID_VERSION", "invalid protocol version");
        pending_method_ = line_.substr(0, sp1);
        url_ = line_.substr(sp1 + 1, sp2 - sp1 - 1);
        has_url_ = true;
        state_ = State::Headers;
    }

    void take_header_line() {
        if (line_.empty()) {
            // End of the head: the body follows when announced.
            const char* length = nullptr;
            // The first Content-Length decides; later ones are ignored.
            for (auto& h : headers_)
                if (strcasecmp(h.first.c_str(), "Content-Length") == 0) {
                    length = h.second.c_str();
                    break;
                }
            body_expected_ = 0;
            if (length) {
                if (!*length) return fail("HPE_INVALID_CONTENT_LENGTH", "invalid content length");
                size_t value = 0;
                for (const char* p = length; *p; p++) {
                    // The bound is tested before multiplying, so a long run of digits stops here
                    // and cannot wrap a 64-bit size_t. Such a number is reported as invalid, while
                    // 1048577, one over the limit, gets as far as the size check and is reported
                    // as too large.
                    if (*p < '0' || *p > '9' || value > (size_t(1) << 40))
                        return fail("HPE_INVALID_CONTENT_LENGTH", "invalid content length");
                    value = value * 10 + size_t(*p - '0');
                }
                if (value > kMaxRequestBody)
                    return fail("HPE_BODY_TOO_LARGE", "body larger than the server takes");
                body_expected_ = value;
            }
            // A missing or zero length completes at once, so the Body state has at least one byte
            // to wait for.
            state_ = body_expected_ ? State::Body : State::Complete;
            if (state_ == State::Complete) method_ = pending_method_;
            return;
        }
        const size_t colon = line_.find(':');
        if (colon == std::string::npos || colon == 0)
            return fail("HPE_INVALID_HEADER_TOKEN", "invalid header token");
        // A blank is not a token character, so "Name : x" and continuation lines that start with a
        // blank are errors.
        for (size_t i = 0; i < colon; i++)
            if (!is_token_char(static_cast<unsigned char>(line_[i])))
                return fail("HPE_INVALID_HEADER_TOKEN", "invalid header token");
        // Only the first colon splits, so "a: b:c" has the value "b:c".
        headers_.emplace_back(line_.substr(0, colon), trim(line_.substr(colon + 1)));
    }
};

http_request_t* http_request_init() { return new (std::nothrow) http_request_t; }

void http_request_destroy(http_request_t* request) { delete request; }

int http_request_add_data(http_request_t* r, const char* data, int datalen) {
    if (!r || !data || datalen <= 0) return 0;
    size_t i = 0;
    const size_t n = size_t(datalen);
    while (i < n) {
        if (r->state_ == State::Complete || r->state_ == State::Error) return 0;
        if (r->state_ == State::Body) {
            // Never takes more than the body lacks: with 10 expected, 6 held and 7 arriving, it
            // takes 4 and the call returns 3.
            const size_t take = std::min(n - i, r->body_expected_ - r->body_.size());
            r->body_.append(data + i, take);
            i += take;
            if (r->body_.size() == r->body_expected_) {
                r->state_ = State::Complete;
                r->method_ = r->pending_method_;
                return int(n - i);
            }
            continue;
        }
        // Request line or header line: gather up to LF.
        const char* lf = static_cast<const char*>(memchr(data + i, '\n', n - i));
        const size_t end = lf ? size_t(lf - data) : n;
        // Counted before the append, so an overlong line is refused without being stored.
        r->head_bytes_ += end - i + (lf ? 1 : 0);
        if (r->head_bytes_ > kMaxHeadBytes) {
            r->fail("HPE_HEADER_OVERFLOW", "header overflow");
            return 0;
        }
        r->line_.append(data + i, end - i);
        i = lf ? end + 1 : n;
        // The line is unfinished; its start waits in line_ for the next call.
        if (!lf) break;
        // Tested on the gathered line, since the CR may have come in an earlier piece than the LF.
        if (!r->line_.empty() && r->line_.back() == '\r') r->line_.pop_back();
        // Refusing zero bytes here means the getters' C strings show each value whole.
        if (r->line_.find('\r') != std::string::npos || r->line_.find('\0') != std::string::npos) {
            r->fail("HPE_LF_EXPECTED", "LF character expected");
            return 0;
        }
        if (r->state_ == State::RequestLine) {
            // Empty lines before a request are skipped.
            if (!r->line_.empty()) r->take_request_line();
        } else {
            r->take_header_line();
        }
        r->line_.clear();
        // Covers a request without a body. After an error the loop goes round and returns 0 at its
        // top.
        if (r->state_ == State::Complete) return int(n - i);
    }
    return 0;
}

int http_request_is_complete(http_request_t* r) { return r && r->state_ == State::Complete; }
int http_request_has_error(http_request_t* r) { return r && r->state_ == State::Error; }
const char* http_request_get_error_name(http_request_t* r) { return r ? r->error_name_ : nullptr; }
const char* http_request_get_error_description(http_request_t* r) {
    return r ? r->error_description_ : nullptr;
}

const char* http_request_get_method(http_request_t* r) {
    if (!r || r->state_ != State::Complete) return nullptr;
    return r->method_.c_str();
}

// Available from the end of the request line on, even if a later header fails, unlike the method.
const char* http_request_get_url(http_request_t* r) {
    if (!r || !r->has_url_) return nullptr;
    return r->url_.c_str();
}

// Fetch the pointer again after adding data: another header can make the vector move its strings.
const char* http_request_get_header(http_request_t* r, const char* name) {
    if (!r || !name) return nullptr;
    for (auto& h : r->headers_)
        if (strcasecmp(h.first.c_str(), name) == 0) return h.second.c_str();
    return nullptr;
}

// Gives what has arrived so far, so check completion first. An empty body returns null with a
// length of 0. The body may hold zero bytes, so rely on `datalen`.
const char* http_request_get_data(http_request_t* r, int* datalen) {
    if (!r) return nullptr;
    if (datalen) *datalen = int(r->body_.size());
    return r->body_.empty() ? nullptr : r->body_.data();
}

// 0 also comes back while the head is still arriving, so it does not by itself mean complete.
int http_request_wait_data_len(http_request_t* r) {
    if (!r || r->state_ != State::Body) return 0;
    return int(r->body_expected_ - r->body_.size());
}

void http_request_dump_headers(http_request_t* r) {
    if (!r) return;
    for (auto& h : r->headers_) fprintf(stderr, "%s:%s\n", h.first.c_str(), h.second.c_str());
}
