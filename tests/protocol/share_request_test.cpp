// The share server's HTTP rules: where a head ends, what it asks for, which bytes a Range picks
// and the answer that goes back.
#include "FileTransfer/ShareRequest.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

using namespace kelvra::sharehttp;

namespace {

// The last byte is therefore at offset 999, and an offset of 1000 is already past the end.
constexpr uint64_t kSize = 1000;

// Runs a head through answer() with a lookup that knows one file. The size is a parameter so that
// a test can make the same file empty.
Answer answerFor(const std::string& head, uint64_t size = kSize) {
    return answer(head, [size](const std::string& path) -> std::optional<Resource> {
        // The lookup gets the path already decoded, with real spaces. It compares the whole
        // string, so a path that reaches the same file through "x/.." is not found and ends as a
        // 404.
        if (path != "/File System/home/ann/a b.pdf") return std::nullopt;
        return Resource{size, "application/pdf"};
    });
}

// Builds a GET head. Each field passed in has to bring its own \r\n, since the last \r\n written
// here is the empty line that ends the head.
std::string get(const std::string& target, const std::string& fields = {}) {
    return "GET " + target + " HTTP/1.1\r\nHost: 10.0.0.2:56000\r\n" + fields + "\r\n";
}

}  // namespace

// The length includes the empty line but not the body: 16 bytes of request line, 9 of Host and 2
// for the empty line make 27. With bare line feeds it is 15 + 8 + 1 = 24. Zero means that the head
// has not ended yet, as when only the \r of the empty line has arrived.
TEST(ShareRequest, TheHeadEndsAtItsEmptyLine) {
    EXPECT_EQ(headLength("GET / HTTP/1.1\r\nHost: x\r\n\r\nBODY"), 27u);
    EXPECT_EQ(headLength("GET / HTTP/1.1\nHost: x\n\n"), 24u);
    EXPECT_EQ(headLength("GET / HTTP/1.1\r\nHost: x\r\n"), 0u);
    EXPECT_EQ(headLength("GET / HTTP/1.1\r\nHost: x\r\n\r"), 0u);
    EXPECT_EQ(headLength(""), 0u);
}

TEST(ShareRequest, TheRequestLineAndFields) {
    const std::optional<Request> r =
        parseHead("HEAD /File%20System/a%2Bb+c.pdf?x=1 HTTP/1.0\r\nrAnGe:  bytes=5- \r\n\r\n");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->method, "HEAD");
    // "%2B" and a bare "+" both end as "+", since a plus in a path is not a space as it is in form
    // data. The query from "?" on is cut off.
    EXPECT_EQ(r->path, "/File System/a+b+c.pdf");
    EXPECT_EQ(r->range, "bytes=5-");
    // Two Range fields: neither counts.
    EXPECT_FALSE(parseHead(get("/a", "Range: bytes=1-\r\nRange: bytes=2-\r\n"))->range);

    for (const char* bad : {
             "\r\n",                                       // no request line
             "GET /a\r\n\r\n",                             // no version
             "GET  /a HTTP/1.1\r\n\r\n",                   // two spaces
             "GET /a HTTP/2.0\r\n\r\n",                    // another version
             "GET a HTTP/1.1\r\n\r\n",                     // not a path
             "GET http://h/a HTTP/1.1\r\n\r\n",            // an absolute address
             "GET /a%2 HTTP/1.1\r\n\r\n",                  // a cut escape
             "GET /a%zz HTTP/1.1\r\n\r\n",                 // not hexadecimal
             "G(T /a HTTP/1.1\r\n\r\n",                    // not a token
             "GET /a HTTP/1.1\r\nNo colon\r\n\r\n",        // a field without a colon
             "GET /a HTTP/1.1\r\nRange : bytes=0-\r\n\r\n",  // space before the colon
             "GET /a HTTP/1.1\r\nX: 1\r\n folded\r\n\r\n",   // a folded line
         }) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(parseHead(bad));
        // The same heads go through the full answer as well: a head the parser refuses is answered
        // with 400, before the question of whether the path exists could give a 404.
        EXPECT_EQ(answerFor(bad).status, 400);
    }
}

// The rows separate three outcomes: a range that can be served, one that is well formed but picks
// no byte, and one whose form is not supported and which then counts as absent. "bytes=0-" is a
// Part even though it covers all 1000 bytes.
TEST(ShareRequest, WhatARangePicks) {
    // The largest size shows that a number too big for 64 bits has to act as a very large one and
    // must not wrap round: a suffix of twenty nines still picks the whole file.
    constexpr uint64_t kHuge = std::numeric_limits<uint64_t>::max();
    struct Case {
        std::optional<std::string> range;
        uint64_t size;
        RangeKind kind;
        // An offset and a count, not a first and a last byte: "bytes=100-" of 1000 bytes gives
        // {100, 900}.
        Span span;
    } cases[] = {
        {std::nullopt, kSize, RangeKind::Whole, {0, kSize}},
        {"bytes=0-", kSize, RangeKind::Part, {0, kSize}},
        {"bytes=100-", kSize, RangeKind::Part, {100, 900}},
        {"bytes=0-99", kSize, RangeKind::Part, {0, 100}},
        {"bytes=999-", kSize, RangeKind::Part, {999, 1}},
        {"bytes=990-5000", kSize, RangeKind::Part, {990, 10}},  // the end cut to the file
        {"bytes=-10", kSize, RangeKind::Part, {990, 10}},
        {"bytes=-5000", kSize, RangeKind::Part, {0, kSize}},
        {"BYTES = 7-7", kSize, RangeKind::Part, {7, 1}},
        // Starting at or past the end, or an empty suffix: nothing to send.
        {"bytes=1000-", kSize, RangeKind::Unsatisfiable, {0, 0}},
        {"bytes=1001-2000", kSize, RangeKind::Unsatisfiable, {0, 0}},
        {"bytes=18446744073709551615-", kSize, RangeKind::Unsatisfiable, {0, 0}},
        {"bytes=99999999999999999999999999-", kSize, RangeKind::Unsatisfiable, {0, 0}},
        {"bytes=-0", kSize, RangeKind::Unsatisfiable, {0, 0}},
        // Forms that are ignored: the whole file.
        {"bytes=5-4", kSize, RangeKind::Whole, {0, kSize}},
        {"bytes=0-1,5-6", kSize, RangeKind::Whole, {0, kSize}},
        {"items=0-1", kSize, RangeKind::Whole, {0, kSize}},
        {"bytes=x-", kSize, RangeKind::Whole, {0, kSize}},
        {"bytes=-", kSize, RangeKind::Whole, {0, kSize}},
        {"bytes=1", kSize, RangeKind::Whole, {0, kSize}},
        {"bytes=+1-", kSize, RangeKind::Whole, {0, kSize}},
        // An empty file has no bytes to pick from.
        {"bytes=0-", 0, RangeKind::Whole, {0, 0}},
        {"bytes=-99999999999999999999", kHuge, RangeKind::Part, {0, kHuge}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.range.value_or("(none)") + " of " + std::to_string(c.size));
        const RangeChoice choice = chooseRange(c.range, c.size);
        EXPECT_EQ(choice.kind, c.kind);
        EXPECT_EQ(choice.span, c.span);
    }
}

TEST(ShareRequest, TheAnswers) {
    const std::string path = "/File%20System/home/ann/a%20b.pdf";
    struct Case {
        std::string head;
        int status;
        // The part of the file to send after the head. HEAD leaves it empty although its
        // Content-Length still says 1000.
        Span body;
        // Pieces that must occur somewhere in the answer's head. An empty list leaves only the
        // checks made for each row.
        std::vector<std::string> fields;
    } cases[] = {
        {get(path), 200, {0, kSize},
         {"HTTP/1.1 200 OK\r\n", "Content-Type: application/pdf\r\n", "Content-Length: 1000\r\n",
          "Accept-Ranges: bytes\r\n", "Connection: close\r\n"}},
        {get(path, "Range: bytes=100-\r\n"), 206, {100, 900},
         {"HTTP/1.1 206 Partial Content\r\n", "Content-Length: 900\r\n",
          "Content-Range: bytes 100-999/1000\r\n"}},
        {get(path, "Range: bytes=1000-\r\n"), 416, {0, 0},
         {"HTTP/1.1 416 Range Not Satisfiable\r\n", "Content-Range: bytes */1000\r\n",
          "Content-Length: 0\r\n"}},
        {"HEAD " + path + " HTTP/1.1\r\n\r\n", 200, {0, 0}, {"Content-Length: 1000\r\n"}},
        {get("/File%20System/etc/passwd"), 404, {0, 0}, {"Content-Length: 0\r\n"}},
        {get("/File%20System/home/ann/x/../a%20b.pdf"), 404, {0, 0}, {}},
        {"POST " + path + " HTTP/1.1\r\nContent-Length: 3\r\n\r\n", 403, {0, 0}, {}},
        {"GET " + path + " HTTP/1.1\r\nX: " + std::string(kMaxHeadBytes, 'a') + "\r\n\r\n", 431,
         {0, 0}, {}},
    };
    for (const Case& c : cases) {
        // The 431 row's head is longer than kMaxHeadBytes, so the trace shows just its beginning.
        SCOPED_TRACE(c.head.substr(0, 80));
        const Answer a = answerFor(c.head);
        EXPECT_EQ(a.status, c.status);
        EXPECT_EQ(a.body, c.body);
        EXPECT_TRUE(a.head.ends_with("\r\n\r\n"));
        EXPECT_NE(a.head.find("Connection: close\r\n"), std::string::npos);
        for (const std::string& f : c.fields) EXPECT_NE(a.head.find(f), std::string::npos) << f;
    }
    // An empty file with the Range a fresh download sends: the whole of it, nothing to send.
    const Answer empty = answerFor(get(path, "Range: bytes=0-\r\n"), 0);
    // For a file with content the same Range gives 206. With no byte to pick it must become
    // neither a 206, whose Content-Range could not name a first and last byte, nor a 416, which
    // would make the download of an empty file fail.
    EXPECT_EQ(empty.status, 200);
    EXPECT_NE(empty.head.find("Content-Length: 0\r\n"), std::string::npos);
}
