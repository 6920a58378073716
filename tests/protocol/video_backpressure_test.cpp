// When the video connection counts as busy: unsent bytes, and what a slow receiver holds unread.
#include "Mirror/VideoBackpressure.h"

#include <gtest/gtest.h>

using namespace kelvra::video;

namespace {

constexpr int64_t kBuffer = 100000;  // the receiver's window when its buffer is empty

ConnectionLook look(double at, int64_t window, uint64_t acked, double sinceAck = 0,
                    int64_t unsent = 0) {
    ConnectionLook l;
    l.at = at;
    l.unsentBytes = unsent;
    l.hasPeerWindow = true;
    l.peerWindow = window;
    l.bytesAcked = acked;
    l.sinceAck = sinceAck;
    return l;
}

// A receiver that reads `rate` bytes/s while 60 KB wait in its buffer, seen by acknowledgements
// every 50 ms for a second: its read rate becomes known.
SendBacklog measuredReader(double rate) {
    SendBacklog backlog;
    backlog.holdBack(look(0, kBuffer, 0));  // the connection's start: an empty buffer
    for (int i = 1; i <= 20; ++i) {
        const double at = i * 0.05;
        // What it took in: what it read plus what it holds.
        backlog.holdBack(look(at, kBuffer - 60000, uint64_t(at * rate) + 60000));
    }
    return backlog;
}

}  // namespace

TEST(VideoBackpressure, ReadRateFollowsTheWindowsRightEdge) {
    const SendBacklog backlog = measuredReader(250000);
    EXPECT_NEAR(backlog.readRate(), 250000, 2500);
}

// With the read rate known (250 KB/s: the 30 ms budget is 7.5 KB), the decision for a new frame.
TEST(VideoBackpressure, HoldsBackWhileTheReceiverHoldsMoreThanItReadsInTheBudget) {
    struct Case {
        const char* what;
        int64_t held;     // bytes the receiver's window fell by
        double sinceAck;  // age of that window, s
        int64_t unsent;
        bool holdBack;
    } cases[] = {
        {"empty receiver", 0, 0, 0, false},
        {"within the budget", 7000, 0, 0, false},
        {"beyond the budget", 8000, 0, 0, true},
        {"a full receiver", 60000, 0, 0, true},
        {"read down since the window came", 60000, 0.22, 0, false},  // 55 KB read since
        {"partly read down since", 60000, 0.1, 0, true},            // 25 KB read since
        {"a stale window says nothing", 99000, 0.35, 0, false},
        {"unsent bytes still count", 0, 0, 2049, true},
        {"a little unsent", 0, 0, 2048, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SendBacklog backlog = measuredReader(250000);
        // The reader read on at its rate until the acknowledgement came.
        const uint64_t acked = uint64_t((1.5 - c.sinceAck) * 250000) + uint64_t(c.held);
        EXPECT_EQ(backlog.holdBack(look(1.5, kBuffer - c.held, acked, c.sinceAck, c.unsent)),
                  c.holdBack);
    }
}

// Until a read rate is known, only the unsent bytes count: a fresh connection sends.
TEST(VideoBackpressure, AFreshConnectionCountsOnlyUnsentBytes) {
    SendBacklog backlog;
    EXPECT_FALSE(backlog.holdBack(look(0, kBuffer, 0)));
    EXPECT_FALSE(backlog.holdBack(look(0.01, 1000, 99000)));  // full at once: no rate yet
    EXPECT_TRUE(backlog.holdBack(look(0.02, 1000, 99000, 0, 5000)));
    ConnectionLook noWindow;  // a system that does not report the window
    noWindow.at = 0.03;
    EXPECT_FALSE(backlog.holdBack(noWindow));
    noWindow.unsentBytes = 3000;
    EXPECT_TRUE(backlog.holdBack(noWindow));
}

// A fast reader keeps its window full: however much goes through, nothing is held back.
TEST(VideoBackpressure, AFastReaderIsNeverHeldBack) {
    SendBacklog backlog;
    uint64_t acked = 0;
    for (int i = 0; i < 100; ++i) {
        acked += 60000;  // 60 KB frames at 20 fps, each read at once
        EXPECT_FALSE(backlog.holdBack(look(i * 0.05, kBuffer, acked, 0.001)));
    }
    EXPECT_GT(backlog.readRate(), 1000000);
}

// An acknowledgement looked at again, and one whose age the system counts in coarse steps, do
// not disturb the rate; a right edge that goes back starts the measurement over.
TEST(VideoBackpressure, RepeatedAndCoarseAcknowledgementsKeepTheRate) {
    SendBacklog backlog = measuredReader(250000);
    const uint64_t acked = uint64_t(1.0 * 250000) + 60000;
    for (int i = 1; i <= 5; ++i)  // the last acknowledgement, seen again later
        backlog.holdBack(look(1.0 + i * 0.01, kBuffer - 60000, acked, i * 0.01));
    EXPECT_NEAR(backlog.readRate(), 250000, 2500);
    // The next one seems to come 4 ms before the last (a coarse clock): counted at the same time.
    backlog.holdBack(look(1.061, kBuffer - 60000, acked + 500, 0.065));
    EXPECT_GT(backlog.readRate(), 200000);
    backlog.holdBack(look(1.1, 1000, 10));  // a new connection's edge
    EXPECT_EQ(backlog.readRate(), 0);
}
