#pragma once
// What a download of an offered file makes of the HTTP answer to its GET, and of every chunk that
// follows: pure rules, no sockets and no files.
//
// The request asks "Range: bytes=FROM-" (FROM 0 for a fresh file, else the bytes already in the
// partial file). The answer's head decides:
//
//   status  headers                                      action    whole length
//   200     Content-Length: N (or none)                  Restart   N (unknown without it)
//   206     Content-Range: bytes FIRST-LAST/TOTAL        Append    TOTAL (unknown for "*")
//           FIRST == FROM, FIRST <= LAST, LAST < TOTAL,
//           Content-Length (when given) == LAST-FIRST+1,
//           TOTAL == the whole length an earlier answer
//           of the same download gave (when there was one)
//   206     anything else                                Refuse
//   other                                                Refuse
//
// Restart: the answer is the whole file from its first byte, so the partial file starts again.
// The whole length is the answer's own: nothing recorded for the address earlier counts.
// Numbers are plain decimal digits that fit 64 bits; anything else is no number.
//
// Threads: none of its own; every function may be called from any thread.
#include <QByteArray>
#include <QString>

#include <cstdint>
#include <optional>

namespace kelvra::downloadresponse {

struct Head {
    int status = 0;
    std::optional<QByteArray> contentLength;  // the header's value, when the answer had it
    std::optional<QByteArray> contentRange;
};

enum class Action { Append, Restart, Refuse };

struct Decision {
    Action action = Action::Refuse;
    std::optional<uint64_t> wholeLength;  // the whole file's length, when the answer tells it
    QString reason;                       // why it was refused
};

// The answer `head` to a request for the bytes from `requestedFrom` on. `earlierWhole` is the
// whole length that an earlier answer of the same download told, if any.
Decision decide(const Head& head, uint64_t requestedFrom, std::optional<uint64_t> earlierWhole);

// A decimal number of 1 to 20 digits that fits 64 bits, white space around it allowed.
std::optional<uint64_t> parseLength(const QByteArray& text);

// Whether a chunk of `chunk` bytes may follow `downloaded` bytes of a file of `whole` bytes (any
// when the length is unknown): never more than the answer announced.
bool chunkFits(uint64_t downloaded, uint64_t chunk, std::optional<uint64_t> whole);

}  // namespace kelvra::downloadresponse
