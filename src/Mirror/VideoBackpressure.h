#pragma once
// When the video connection counts as busy, so that a new picture is dropped at the source rather
// than sent behind earlier frames. Threads: a plain object; its owner serialises the calls.
//
// Two places hold frames back from the receiver:
//   - our side: bytes the system has not sent yet (more than `unsentBytes` of them);
//   - the receiver's side: bytes it has acknowledged but not read yet. They sit in its socket
//     buffer, out of sight of the unsent count: a receiver that reads slowly lets frames pile up
//     there, and each new frame waits behind them. Its window tells how much: the largest window
//     it ever gave is its buffer empty, and the window falls by what it holds.
//
//      bytesAcked            bytesAcked + peerWindow = right edge (moves as the receiver reads)
//          |<---------- peerWindow ---------->|
//   -------+----------------------------------+------
//   |<-held->|   (largest window - peerWindow: read by nobody yet)
//
// The receiver's read rate is how fast the right edge moves, measured between acknowledgements
// over the last second. A window is only as new as the acknowledgement that carried it (a
// receiver that reads does not always say so at once), so what it held is taken to drain at the
// read rate since then. A new frame is held back while the receiver holds more than it reads
// within `budget` (and at least `floorBytes`): its first byte would wait that long to be read.
// Bytes on their way (sent, not acknowledged) do not count: over a link with a long round trip
// they would hold each frame back for a round trip. Without a read rate yet (a fresh connection),
// or with a window older than `staleAfter`, only the unsent bytes count, so frames never stop on
// a guess alone.
#include <cstddef>
#include <cstdint>
#include <deque>

namespace kelvra::video {

// One look at the video connection.
struct ConnectionLook {
    double at = 0;             // seconds on a steady clock
    int64_t unsentBytes = 0;   // handed to the system, not yet sent
    bool hasPeerWindow = false;
    int64_t peerWindow = 0;    // the receiver's window as its last acknowledgement gave it
    uint64_t bytesAcked = 0;   // bytes it has acknowledged so far
    double sinceAck = 0;       // seconds since that acknowledgement arrived
};

class SendBacklog {
public:
    struct Limits {
        int64_t unsentBytes = 2048;  // unsent bytes beyond which the connection is busy
        double budget = 0.03;        // s: the longest a new frame's first byte may wait to be read
        int64_t floorBytes = 4096;   // the receiver may always hold this much
        double staleAfter = 0.3;     // s: an acknowledgement older than this says nothing
        double rateSpan = 1.0;       // s of acknowledgements the read rate is measured over
    };

    SendBacklog() : SendBacklog(Limits{}) {}
    explicit SendBacklog(const Limits& limits) : limits_(limits) {}

    // Takes the look into account; true when a new frame is to be held back.
    bool holdBack(const ConnectionLook& look);

    // The receiver holds more than it reads within the budget (false without a read rate or with
    // a stale window): it reads slower than frames arrive, and its read rate is what it can read.
    bool receiverBehind(const ConnectionLook& look) const;

    // The receiver's read rate as measured, bytes/s (0: not known yet).
    double readRate() const { return readRate_; }
    // What the receiver holds unread by now, as the look and the read rate tell (0 without a
    // window).
    int64_t receiverHolds(const ConnectionLook& look) const;

private:
    void observe(const ConnectionLook& look);

    struct Edge {
        double at;           // when the acknowledgement arrived
        uint64_t rightEdge;  // bytesAcked + peerWindow
    };
    Limits limits_;
    int64_t largestWindow_ = 0;
    std::deque<Edge> edges_;  // oldest first, within rateSpan of the newest
    double readRate_ = 0;
};

}  // namespace kelvra::video
