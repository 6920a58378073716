/*
 * Turns the head of an HTTP request into the head of the answer and the span of the file to send,
 * without reading a file or a socket itself. headLength finds where a head ends; answer takes the
 * head through parseHead, the caller's lookup of the decoded path, and chooseRange on the size
 * found. A step that fails yields an answer announcing no content. Nothing is kept between calls,
 * and each answer announces that the connection closes.
 */
#include "FileTransfer/ShareRequest.h"

#include <limits>
#include <vector>

namespace kelvra::sharehttp {

namespace {

constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

// ASCII only and independent of the locale, which is enough for the field name and the range unit
// compared here.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i])) return false;
    return true;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

std::string_view trimmed(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// A token character of a method or a field name.
bool isTokenChar(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || isDigit(c)) return true;
    for (const char t : std::string_view("!#$%&'*+-.^_`|~"))
        if (c == t) return true;
    return false;
}

bool isToken(std::string_view s) {
    if (s.empty()) return false;
    for (const char c : s)
        if (!isTokenChar(c)) return false;
    return true;
}

// Decimal digits as a number, saturating at the largest value; nothing for an empty or non-digit
// text.
std::optional<uint64_t> decimal(std::string_view s) {
    if (s.empty()) return std::nullopt;
    uint64_t v = 0;
    for (const char c : s) {
        if (!isDigit(c)) return std::nullopt;
        const uint64_t d = uint64_t(c - '0');
        // Tested before multiplying, so v can't wrap: v * 10 + d fits exactly when v <= (kMax - d)
        // / 10. Once at kMax it stays there whatever digits follow. For chooseRange, such a first
        // position lies past the end of any file, and such a last one is cut to the file's end.
        v = (v > (kMax - d) / 10) ? kMax : v * 10 + d;
    }
    return v;
}

int hexValue(char c) {
    if (isDigit(c)) return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Decodes once only: "%2520" becomes "%20", not a space. A "+" stays a plus, and an escape that is
// cut short ("%4") or not hexadecimal refuses the whole text.
std::optional<std::string> percentDecoded(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '%') {
            out += s[i];
            continue;
        }
        if (i + 2 >= s.size()) return std::nullopt;
        const int hi = hexValue(s[i + 1]), lo = hexValue(s[i + 2]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out += char(hi * 16 + lo);
        i += 2;
    }
    return out;
}

// The head's lines without their line ends, the empty last line left out.
std::vector<std::string_view> lines(std::string_view head) {
    std::vector<std::string_view> out;
    while (!head.empty()) {
        const size_t lf = head.find('\n');
        // Without a line feed, lf is npos and substr takes all that is left, so an unfinished last
        // line still counts.
        std::string_view line = head.substr(0, lf);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        // The empty line ends the head; bytes after it are not looked at.
        if (line.empty()) break;
        out.push_back(line);
        if (lf == std::string_view::npos) break;
        head.remove_prefix(lf + 1);
    }
    return out;
}

const char* reason(int status) {
    switch (status) {
    case 200:
        return "OK";
    case 206:
        return "Partial Content";
    case 400:
        return "Bad Request";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 416:
        return "Range Not Satisfiable";
    case 431:
        return "Request Header Fields Too Large";
    }
    return "Error";
}

std::string statusLine(int status) {
    return "HTTP/1.1 " + std::to_string(status) + " " + reason(status) + "\r\n";
}

}  // namespace

// Counts the empty line in: "GET / HTTP/1.1" with CR LF CR LF gives 18. 0 means the end has not
// arrived yet, also when the bytes stop between the last CR and its LF, so the caller can ask
// again with more.
size_t headLength(std::string_view bytes) {
    // The empty line: LF LF, or LF CR LF (CR LF CR LF included).
    for (size_t lf = bytes.find('\n'); lf != std::string_view::npos;
         lf = bytes.find('\n', lf + 1)) {
        if (lf + 1 < bytes.size() && bytes[lf + 1] == '\n') return lf + 2;
        if (lf + 2 < bytes.size() && bytes[lf + 1] == '\r' && bytes[lf + 2] == '\n') return lf + 3;
    }
    return 0;
}

std::optional<Request> parseHead(std::string_view head) {
    const std::vector<std::string_view> all = lines(head);
    if (all.empty()) return std::nullopt;
    // METHOD SP TARGET SP VERSION, single spaces.
    const std::string_view requestLine = all.front();
    const size_t sp1 = requestLine.find(' ');
    if (sp1 == std::string_view::npos) return std::nullopt;
    const size_t sp2 = requestLine.find(' ', sp1 + 1);
    if (sp2 == std::string_view::npos || requestLine.find(' ', sp2 + 1) != std::string_view::npos)
        return std::nullopt;
    const std::string_view method = requestLine.substr(0, sp1);
    const std::string_view target = requestLine.substr(sp1 + 1, sp2 - sp1 - 1);
    const std::string_view version = requestLine.substr(sp2 + 1);
    if (!isToken(method)) return std::nullopt;
    // Takes HTTP/1.0 to HTTP/1.9 and no other major version.
    if (version.size() != 8 || version.substr(0, 7) != "HTTP/1." || !isDigit(version[7]))
        return std::nullopt;
    if (target.empty() || target.front() != '/') return std::nullopt;
    // The cast matters where char is signed: bytes from 0x80 up would be negative there and be
    // refused as control characters.
    for (const char c : target)
        if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return std::nullopt;

    Request request;
    request.method = std::string(method);
    // The query is cut off before decoding, so an encoded "%3F" stays part of the path. Without a
    // "?", find gives npos and the whole target is decoded.
    const std::optional<std::string> path = percentDecoded(target.substr(0, target.find('?')));
    if (!path) return std::nullopt;
    request.path = *path;

    int ranges = 0;
    for (size_t i = 1; i < all.size(); ++i) {
        const std::string_view field = all[i];
        const size_t colon = field.find(':');
        // No colon, white space before it, or a folded continuation line: bad.
        if (colon == std::string_view::npos || !isToken(field.substr(0, colon)))
            return std::nullopt;
        // Other fields are checked for their form and then ignored.
        if (equalsIgnoringCase(field.substr(0, colon), "range")) {
            ++ranges;
            request.range = std::string(trimmed(field.substr(colon + 1)));
        }
    }
    // Repeated Range fields are treated as none, which gives the whole file instead of an error.
    if (ranges > 1) request.range.reset();
    return request;
}

// A range that is malformed, in another unit or a list falls back to the whole file; only a
// well-formed one that selects no byte is unsatisfiable. The early return for size 0 also keeps
// size - 1 below from wrapping.
RangeChoice chooseRange(const std::optional<std::string>& range, uint64_t size) {
    const RangeChoice whole{RangeKind::Whole, {0, size}};
    if (!range || size == 0) return whole;
    std::string_view v = trimmed(*range);
    const size_t eq = v.find('=');
    if (eq == std::string_view::npos || !equalsIgnoringCase(trimmed(v.substr(0, eq)), "bytes"))
        return whole;
    const std::string_view set = trimmed(v.substr(eq + 1));
    if (set.find(',') != std::string_view::npos) return whole;  // several ranges
    const size_t dash = set.find('-');
    if (dash == std::string_view::npos) return whole;
    const std::string_view firstText = set.substr(0, dash), lastText = set.substr(dash + 1);
    const RangeChoice unsatisfiable{RangeKind::Unsatisfiable, {0, 0}};
    // "bytes=-500" means the last 500 bytes: offset 1500 of a 2000-byte file. For a 300-byte file
    // the length is cut to 300 and the offset is 0.
    if (firstText.empty()) {
        const std::optional<uint64_t> suffix = decimal(lastText);
        if (!suffix) return whole;
        if (*suffix == 0) return unsatisfiable;
        const uint64_t length = std::min(*suffix, size);
        return {RangeKind::Part, {size - length, length}};
    }
    const std::optional<uint64_t> first = decimal(firstText);
    if (!first) return whole;
    uint64_t last = size - 1;
    if (!lastText.empty()) {
        const std::optional<uint64_t> given = decimal(lastText);
        if (!given || *given < *first) return whole;
        // "bytes=0-99" of a 50-byte file ends at 49 and gives a length of 50.
        last = std::min(*given, size - 1);
    }
    if (*first >= size) return unsatisfiable;
    // No wrap here: first is below size and no greater than the given last, so it is no greater
    // than last after the cut either. "bytes=10-19" gives offset 10, length 10.
    return {RangeKind::Part, {*first, last - *first + 1}};
}

Answer emptyAnswer(int status) {
    Answer a;
    a.status = status;
    a.head = statusLine(status) + "Content-Length: 0\r\nConnection: close\r\n\r\n";
    return a;
}

// The checks run from cheapest to dearest: the size before parsing, the method before the lookup.
// An empty lookup function finds nothing and so answers 404.
Answer answer(std::string_view head, const Lookup& lookup) {
    if (head.size() > kMaxHeadBytes) return emptyAnswer(431);
    const std::optional<Request> request = parseHead(head);
    if (!request) return emptyAnswer(400);
    const bool isHead = request->method == "HEAD";
    if (request->method != "GET" && !isHead) return emptyAnswer(403);
    const std::optional<Resource> resource = lookup ? lookup(request->path) : std::nullopt;
    if (!resource) return emptyAnswer(404);

    const RangeChoice choice = chooseRange(request->range, resource->size);
    const std::string size = std::to_string(resource->size);
    if (choice.kind == RangeKind::Unsatisfiable) {
        Answer a;
        a.status = 416;
        // The "*" stands in place of a range, and the size after it tells the client how long the
        // file really is.
        a.head = statusLine(416) + "Content-Range: bytes */" + size +
                 "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        return a;
    }
    Answer a;
    a.status = choice.kind == RangeKind::Part ? 206 : 200;
    a.head = statusLine(a.status);
    // The MIME type comes from the program's own table; a line end in it would forge a field.
    std::string mime = resource->mimeType;
    for (char& c : mime)
        if (c == '\r' || c == '\n') c = ' ';
    a.head += "Content-Type: " + mime + "\r\n";
    a.head += "Content-Length: " + std::to_string(choice.span.length) + "\r\n";
    // The last position is inclusive, hence the - 1: offset 10 and length 10 read "10-19". A Part
    // is at least one byte long, so the subtraction can't go below the offset.
    if (choice.kind == RangeKind::Part) {
        a.head += "Content-Range: bytes " + std::to_string(choice.span.offset) + "-" +
                  std::to_string(choice.span.offset + choice.span.length - 1) + "/" + size +
                  "\r\n";
    }
    a.head += "Accept-Ranges: bytes\r\nConnection: close\r\n\r\n";
    // HEAD gets the same head as GET, with the length GET would send, but an empty span so that no
    // content follows.
    a.body = isHead ? Span{choice.span.offset, 0} : choice.span;
    return a;
}

}  // namespace kelvra::sharehttp
