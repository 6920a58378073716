#pragma once
// When the video connection counts as busy, so that a new picture is dropped at the source rather
// than sent behind earlier frames, and what a receiver that falls behind can read. Threads: a
// plain object; its owner serialises the calls.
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
// The window alone is no proof: a receiver that reads everything at once still gives a window
// that moves by several segments (it announces what it freed only with a later acknowledgement,
// in steps of segments, and grows its buffer as it goes). So the receiver counts as behind only
// once what it holds grows over time in step with what reaches it:
//   - what it holds grew over the last `growthAcks` acknowledgements by at least `floorBytes`
//     and by no more than kMostGrowthPerByte x the bytes they acknowledged (a window that falls
//     further than bytes arrived is the window moving, not a backlog); or
//   - the system reports time spent waiting on its full window (tcp_info's window-limited time).
// It stays behind until it holds no more than `floorBytes`, or has read everything it held then
// (its right edge, less the largest window, has passed the bytes acknowledged at that moment)
// without falling further behind meanwhile; if it did, the mark moves on to the bytes
// acknowledged by then.
//
// While it is behind it reads slower than bytes reach it, so the pace of its right edge over the
// last `rateSpan`, as it stands while the receiver is behind, is what it can read: readRate().
// What it reads while it keeps up says only what was sent, and is not taken for its capacity.
//
// A new frame is held back while the receiver is behind and holds more than it reads within
// `budget` (and at least `floorBytes`): its first byte would wait that long to be read. A window is
// only as new as the acknowledgement that carried it, so what the receiver held is taken to drain
// since then at its read rate, or at what it read over the last `rateSpan` where that is more (a
// receiver that has read something since then without a new acknowledgement). Bytes on their way (sent, not acknowledged) do not count: over a
// link with a long round trip they would hold each frame back for a round trip. With a window older
// than `staleAfter`, only the unsent bytes count.
#include <cstddef>
#include <cstdint>
#include <deque>

namespace kelvra::video {

// One look at the video connection.
struct ConnectionLook {
    double at = 0;            // seconds on a steady clock
    int64_t unsentBytes = 0;  // handed to the system, not yet sent
    bool hasPeerWindow = false;
    int64_t peerWindow = 0;   // the receiver's window as its last acknowledgement gave it
    uint64_t bytesAcked = 0;  // bytes it has acknowledged so far
    double sinceAck = 0;      // seconds since that acknowledgement arrived
    // Time so far that data waited on the receiver's full window, microseconds (the system's
    // count; hasWindowLimited false where it is not reported).
    bool hasWindowLimited = false;
    uint64_t windowLimitedUs = 0;
};

class SendBacklog {
public:
    struct Limits {
        int64_t unsentBytes = 2048;  // unsent bytes beyond which the connection is busy
        double budget = 0.03;        // s: the longest a new frame's first byte may wait to be read
        int64_t floorBytes = 4096;   // the receiver may always hold this much
        double staleAfter = 0.3;     // s: an acknowledgement older than this says nothing
        double rateSpan = 1.0;       // s of acknowledgements the read rate is measured over
        int growthAcks = 3;          // acknowledgements over which what it holds must grow
    };
    // What the receiver holds may grow by at most this much per byte it acknowledged (its
    // window also counts the system's overhead per segment).
    static constexpr double kMostGrowthPerByte = 2.0;

    SendBacklog() : SendBacklog(Limits{}) {}
    explicit SendBacklog(const Limits& limits) : limits_(limits) {}

    // Takes the look into account; true when a new frame is to be held back.
    bool holdBack(const ConnectionLook& look);

    // The receiver is behind (see above) and holds more than it reads within the budget (false
    // with a stale window).
    bool receiverBehind(const ConnectionLook& look) const;
    // The receiver is behind: it holds bytes that grew faster than it read them, not yet read.
    bool behind() const { return behind_; }

    // What the receiver read while it was behind, bytes/s (0: not measured yet).
    double readRate() const { return readRate_; }
    // What the receiver holds unread by now, as the look and the read rate tell (0 without a
    // window).
    int64_t receiverHolds(const ConnectionLook& look) const;

private:
    void observe(const ConnectionLook& look);
    void startOver();

    struct Ack {
        double at;           // when it arrived
        uint64_t rightEdge;  // bytesAcked + peerWindow
        uint64_t bytesAcked;
        int64_t held;  // largest window - peerWindow
    };
    Limits limits_;
    int64_t largestWindow_ = 0;
    std::deque<Ack> acks_;  // the last growthAcks + 1, oldest first
    bool behind_ = false;
    uint64_t readMark_ = 0;  // behind until the right edge, less the largest window, reaches it
    bool grewSinceMark_ = false;
    bool haveWindowLimited_ = false;
    uint64_t lastWindowLimitedUs_ = 0;
    struct Edge {
        double at;
        uint64_t rightEdge;
    };
    std::deque<Edge> edges_;  // every acknowledgement within rateSpan of the newest
    double leastRate_ = 0;    // bytes/s the right edge moved over them
    double readRate_ = 0;     // leastRate_ when last seen while behind
};

}  // namespace kelvra::video
