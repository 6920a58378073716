#pragma once
// Turns the chunks a control socket reads ("whatever bytes arrive next") into the reply lines they
// carry. A chunk holding several lines is split, and each line reaches the handler without its
// CR LF or LF, with the tag of the read that completed it. Empty lines carry nothing and are
// skipped.
//
// Receivers do not always end a reply with a line feed, and several replies may come in one read
// (the probe asks three questions back to back). So:
// - a line holding two JSON objects side by side ("{...}{...}"), or a text and then a JSON object
//   ("configed password{...}"), is two lines;
// - a last piece without a line feed that is complete on its own (a JSON object whose braces
//   balance outside strings, or any text that does not start a JSON object) is handed over at
//   once: the next read starts a new line, so "configed password" and a following {"name":...}
//   stay two lines;
// - only a piece that visibly is a JSON object not yet closed is held for the rest of it; when
//   no further bytes arrive within the hold time (50 ms after the last bytes), it is handed over
//   as it is, with the tag of the read that brought it.
//
// A line (or a held object) over kMaxLineBytes is dropped with one log line; an owner that cannot
// trust a peer sending such a line (and would rather end its connection) is told through the
// overflow handler.
//
// Every call, the hold timer and the handlers run on the queue given at construction: the queue
// on which the socket delivers its reads.
#include <QByteArray>

#include <functional>
#include <memory>
#include <vector>

#include "Platform/DispatchQueue.h"

namespace kelvra {

class ControlLineBuffer {
public:
    using LineHandler = std::function<void(const QByteArray& line, long tag)>;
    // Told the number of bytes dropped for being over kMaxLineBytes, once per append that drops.
    using OverflowHandler = std::function<void(qsizetype droppedBytes)>;
    static constexpr int kHoldMs = 50;
    // A line (or an object held for its end) longer than this is dropped, with one log line; the
    // rest of an unclosed one is dropped as it comes, up to its end.
    static constexpr qsizetype kMaxLineBytes = 64 * 1024;

    // How a run of received bytes divides: the lines complete now (line ends removed, empty lines
    // left out, overlong ones dropped) and the piece to hold for more bytes (an unclosed JSON
    // object, else empty).
    struct Cut {
        std::vector<QByteArray> lines;
        QByteArray held;
        qsizetype droppedBytes = 0;  // of overlong lines
        qsizetype dropRest = 0;  // bytes of an overlong unclosed object at the end (its rest goes)
    };
    static Cut cut(const QByteArray& bytes);

    ControlLineBuffer(QueueRef queue, LineHandler handler, int holdMs = kHoldMs);
    ~ControlLineBuffer();
    ControlLineBuffer(const ControlLineBuffer&) = delete;
    ControlLineBuffer& operator=(const ControlLineBuffer&) = delete;

    // Set before the first append.
    void setOverflowHandler(OverflowHandler handler);

    // Hands over every complete line now and holds an unclosed JSON object.
    void append(const QByteArray& bytes, long tag);
    // Hands over a held piece now.
    void flush();
    // Drops a held piece (a new connection starts clean).
    void clear();
    // The piece held now.
    QByteArray pending() const;

    struct State;

private:
    QueueRef queue_;
    int holdMs_;
    std::shared_ptr<State> state_;
};

}  // namespace kelvra
