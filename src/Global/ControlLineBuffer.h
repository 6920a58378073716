#pragma once
// Turns the chunks a control socket reads ("whatever bytes arrive next") into the reply lines they
// carry. A line split across chunks is joined, a chunk holding several lines is split, and each
// line reaches the handler without its CR LF or LF, with the tag of the read that completed it.
// Empty lines carry nothing and are skipped.
//
// Receivers do not always end a reply with a line feed: a last piece without one is held and,
// when no further bytes arrive within the hold time (50 ms), handed over on its own with the tag
// of the read that brought it.
//
// Every call, the hold timer and the handler run on the queue given at construction: the queue on
// which the socket delivers its reads.
#include <QByteArray>

#include <functional>
#include <memory>

#include "Platform/DispatchQueue.h"

namespace kelvra {

class ControlLineBuffer {
public:
    using LineHandler = std::function<void(const QByteArray& line, long tag)>;
    static constexpr int kHoldMs = 50;

    ControlLineBuffer(QueueRef queue, LineHandler handler, int holdMs = kHoldMs);
    ~ControlLineBuffer();
    ControlLineBuffer(const ControlLineBuffer&) = delete;
    ControlLineBuffer& operator=(const ControlLineBuffer&) = delete;

    // Hands over every complete line now and holds the rest.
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
