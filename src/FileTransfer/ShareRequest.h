#pragma once
// The file-share server's HTTP rules without sockets or files: where a request head ends, what a
// head asks for, and the answer to it, given the offered file its path names. Pure functions; any
// thread.
//
// A request head, at most kMaxHeadBytes, each line ending in CR LF (or LF alone):
//
//   METHOD SP TARGET SP "HTTP/1." DIGIT          the request line
//   NAME ":" OWS VALUE OWS                       any number of fields
//                                                an empty line
//
// TARGET is a path ("/File%20System/home/ann/a%20b.pdf", a "?query" dropped); it is percent-decoded
// ("+" stays "+"; a "%" without two hexadecimal digits after it makes the head bad) and compared
// as it stands with the offered paths, so no path from the network is ever joined to a folder.
// Of the fields only "Range" counts.
//
// Range, one range of bytes of a file of SIZE bytes (any other form, two ranges, or a second Range
// field are ignored, and the whole file goes, as a server may do):
//
//   bytes=FIRST-          FIRST to the end
//   bytes=FIRST-LAST      FIRST to LAST, LAST cut to the end               (FIRST > LAST: ignored)
//   bytes=-SUFFIX         the last SUFFIX bytes (all of them when SUFFIX >= SIZE)
//
// A FIRST at or past the end of the file, or a SUFFIX of 0, cannot be satisfied. An empty file has
// no bytes to pick from, so a Range on it is ignored (a fresh download asks "bytes=0-").
//
// The answers; each closes the connection:
//
//   a head that is not one of the form above                            400
//   a head longer than kMaxHeadBytes                                    431
//   a method other than GET or HEAD                                     403
//   a path not offered                                                  404
//   an offered path: the whole file                                     200
//                    one range                                          206  Content-Range: bytes F-L/SIZE
//                    a range that cannot be satisfied                   416  Content-Range: bytes */SIZE
//
// 200 and 206 carry Content-Type (the offer's MIME type), Content-Length and "Accept-Ranges: bytes";
// HEAD gets the same head as GET and no body.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace kelvra::sharehttp {

inline constexpr size_t kMaxHeadBytes = 8192;

// The length of the head at the start of `bytes`, through its empty line; 0 while the empty line
// has not arrived.
size_t headLength(std::string_view bytes);

struct Request {
    std::string method;
    std::string path;                  // percent-decoded, without the query
    std::optional<std::string> range;  // the value of the one Range field, when there is one
};

// What a complete head asks for; nothing when the head is bad.
std::optional<Request> parseHead(std::string_view head);

// Bytes of a file: `length` bytes from `offset`.
struct Span {
    uint64_t offset = 0;
    uint64_t length = 0;
    bool operator==(const Span&) const = default;
};

enum class RangeKind { Whole, Part, Unsatisfiable };

struct RangeChoice {
    RangeKind kind = RangeKind::Whole;
    Span span;  // the bytes to send (Whole: the whole file; Unsatisfiable: none)
};

// What a Range value picks from a file of `size` bytes.
RangeChoice chooseRange(const std::optional<std::string>& range, uint64_t size);

// The offered file that a path names.
struct Resource {
    uint64_t size = 0;
    std::string mimeType;
};
using Lookup = std::function<std::optional<Resource>(const std::string& decodedPath)>;

struct Answer {
    int status = 0;
    std::string head;  // status line and fields, through the empty line
    Span body;         // the bytes of the file that follow the head (length 0: nothing)
};

// The answer to the complete head `head`. `lookup` is asked only for a GET or HEAD of a
// well-formed head.
Answer answer(std::string_view head, const Lookup& lookup);
// An answer without a body (400, 403, 404, 431, ...).
Answer emptyAnswer(int status);

}  // namespace kelvra::sharehttp
