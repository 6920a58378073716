// When the video connection counts as busy: unsent bytes, and what a receiver that falls behind
// holds unread; and what it can read.
#include "Mirror/VideoBackpressure.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

using namespace kelvra::video;

namespace {

constexpr int64_t kBuffer = 400000;  // the receiver's window when its buffer is empty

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

// A receiver behind a fast link, looked at once a tick. What the sender writes reaches it in the
// same tick and is acknowledged while its window has room; the acknowledgement gives the window
// before it reads; it reads `readRate` bytes/s (0: everything at once). Its window also announces
// what it freed `lag(ack)` bytes late (in segments, as a real receiver's window moves), though its
// right edge never goes back.
struct Receiver {
    double readRate = 0;
    std::function<int64_t(int)> lag = [](int) { return int64_t(0); };
    uint64_t acked = 0;
    int64_t held = 0, unsent = 0, window = kBuffer;
    double ackAt = 0;
    int acks = 0;

    ConnectionLook tick(double at, double dt, int64_t written) {
        unsent += written;
        const int64_t taken = std::min(unsent, kBuffer - held);
        if (taken > 0) {
            held += taken;
            unsent -= taken;
            acked += uint64_t(taken);
            // Its right edge never goes back.
            const int64_t edge = int64_t(acked - uint64_t(taken)) + window;
            window = std::max<int64_t>(kBuffer - held - lag(acks++), edge - int64_t(acked));
            window = std::max<int64_t>(0, window);
            ackAt = at;
        }
        const ConnectionLook l = look(at, window, acked, at - ackAt, unsent);
        held -= readRate > 0 ? std::min(held, int64_t(readRate * dt)) : held;
        return l;
    }
};

// A window that moves by 0 to 8 segments from one acknowledgement to the next, at random.
int64_t movingWindow(int ack) {
    uint32_t x = uint32_t(ack) * 2654435761u;
    x ^= x >> 13;
    return int64_t(x % 9) * 1448;
}

}  // namespace

// Light content to a receiver that reads at once: its window moves by up to 11.6 KB, more than the
// 4 KB floor, but what it holds does not grow with what it is sent. Never behind, no read rate.
TEST(VideoBackpressure, AReceiverThatKeepsUpIsNeverBehindHoweverItsWindowMoves) {
    struct Case {
        const char* what;
        double fps;
        std::function<int64_t(int)> frameBytes;  // of frame i; 0: nothing sent that tick
    } cases[] = {
        {"a small square moving at 60 fps", 60, [](int) { return int64_t(400); }},
        {"a blinking cursor at 60 fps", 60,
         [](int i) { return i % 30 == 0 ? int64_t(300) : int64_t(0); }},
        {"a still screen's skip pictures at 20 fps", 20, [](int) { return int64_t(30); }},
        {"the rate fallen to a few kbit/s", 60, [](int) { return int64_t(70); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SendBacklog backlog;
        Receiver receiver;
        receiver.lag = movingWindow;
        for (int i = 0; i < int(c.fps) * 20; ++i) {
            const ConnectionLook l = receiver.tick(i / c.fps, 1 / c.fps, c.frameBytes(i));
            ASSERT_FALSE(backlog.holdBack(l)) << "tick " << i;
            ASSERT_FALSE(backlog.behind()) << "tick " << i;
        }
        EXPECT_EQ(backlog.readRate(), 0);
    }
}

// A receiver that reads 250 KB/s while frames of 35 KB come 20 times a second: behind within a
// few acknowledgements, its read rate no more than it reads, and frames are held back while it
// holds more than it reads in 30 ms.
TEST(VideoBackpressure, ASlowReaderIsBehindAndItsReadRateIsWhatItReads) {
    for (bool moving : {false, true}) {
        SCOPED_TRACE(moving ? "window moving besides" : "steady window");
        SendBacklog backlog;
        Receiver receiver;
        receiver.readRate = 250000;
        if (moving) receiver.lag = movingWindow;
        int held = 0, sent = 0;
        // Each frame goes out in 6 writes a ms apart, each acknowledged on its own.
        for (int i = 0; i < 20 * 60; ++i) {
            const double at = i * 0.05;
            bool hold = false;
            for (int part = 0; part < 6; ++part) {
                const ConnectionLook l = receiver.tick(at + part * 0.001, part == 5 ? 0.045 : 0.001,
                                                       part == 0 || hold ? 0 : 7000);
                const bool h = backlog.holdBack(l);
                if (part == 0) hold = h;
            }
            (hold ? held : sent) += 1;
            if (i == 20) {
                EXPECT_TRUE(backlog.behind());
            }
        }
        // Never more than it reads; most frames wait.
        EXPECT_GT(backlog.readRate(), 50000);
        EXPECT_LT(backlog.readRate(), 250000 * 1.1);
        EXPECT_GT(held, sent);
        EXPECT_GT(sent, 60);
    }
}

// Once the slow reader speeds up and reads what it holds, it is no longer behind.
TEST(VideoBackpressure, AReaderThatCatchesUpLeavesBehind) {
    SendBacklog backlog;
    Receiver receiver;
    receiver.readRate = 250000;
    double at = 0;
    for (int i = 0; i < 40; ++i) backlog.holdBack(receiver.tick(at += 0.01, 0.01, 10000));
    ASSERT_TRUE(backlog.behind());
    receiver.readRate = 0;  // reads everything from now on
    for (int i = 0; i < 5; ++i) backlog.holdBack(receiver.tick(at += 0.01, 0.01, 2000));
    EXPECT_FALSE(backlog.behind());
    EXPECT_FALSE(backlog.holdBack(receiver.tick(at += 0.01, 0.01, 2000)));
}

// A receiver behind at 250 KB/s (the 30 ms budget is 7.5 KB): whether a new frame waits for what
// it holds, by what its window says and how old that is.
TEST(VideoBackpressure, HoldsBackWhileTheReceiverHoldsMoreThanItReadsInTheBudget) {
    // Fed 500 KB/s for 0.24 s, acknowledged every 10 ms: it falls behind by 2.5 KB a step.
    SendBacklog backlog;
    uint64_t acked = 0;
    int64_t holds = 0;
    double at = 0;
    backlog.holdBack(look(0, kBuffer, 0));  // its buffer empty at first
    for (int i = 0; i < 24; ++i) {
        acked += 5000;
        holds += 2500;
        backlog.holdBack(look(at += 0.01, kBuffer - holds, acked));
    }
    ASSERT_TRUE(backlog.behind());
    ASSERT_NEAR(backlog.readRate(), 250000, 2500);
    struct Case {
        const char* what;
        int64_t held;     // bytes its window fell by
        double sinceAck;  // age of that window, s
        bool behind;
    } cases[] = {
        {"within the budget", 7000, 0, false},
        {"beyond the budget", 8000, 0, true},
        {"a full receiver", 60000, 0, true},
        {"read down since the window came", 60000, 0.22, false},  // 55 KB read since
        {"partly read down since", 60000, 0.1, true},             // 25 KB read since
        {"a stale window says nothing", 60000, 0.35, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(backlog.receiverBehind(look(at, kBuffer - c.held, acked, c.sinceAck)), c.behind);
    }
    // Unsent bytes count beside it.
    SendBacklog fresh;
    EXPECT_FALSE(fresh.holdBack(look(0, kBuffer, 0, 0, 2048)));
    EXPECT_TRUE(fresh.holdBack(look(0.01, kBuffer, 0, 0, 2049)));
}

// Without a window only the unsent bytes count; a fast reader whose window stays full is never
// held back, however much goes through.
TEST(VideoBackpressure, UnsentBytesAloneWithoutAWindowAndAFastReaderIsNeverHeldBack) {
    SendBacklog backlog;
    ConnectionLook noWindow;  // a system that does not report the window
    EXPECT_FALSE(backlog.holdBack(noWindow));
    noWindow.unsentBytes = 3000;
    EXPECT_TRUE(backlog.holdBack(noWindow));

    uint64_t acked = 0;
    for (int i = 0; i < 100; ++i) {
        acked += 60000;  // 60 KB frames at 20 fps, each read at once
        EXPECT_FALSE(backlog.holdBack(look(i * 0.05, kBuffer, acked, 0.001)));
    }
    EXPECT_FALSE(backlog.behind());
}

// Data that waited on the receiver's full window (the system's count) makes it behind at once,
// even where its window gives no growth to see (a small buffer, full throughout).
TEST(VideoBackpressure, WaitingOnAFullWindowIsBehind) {
    SendBacklog backlog;
    ConnectionLook l = look(0, 16000, 0);
    l.hasWindowLimited = true;
    backlog.holdBack(l);
    l = look(0.01, 0, 16000, 0, 30000);
    l.hasWindowLimited = true;
    EXPECT_TRUE(backlog.holdBack(l));
    EXPECT_FALSE(backlog.behind());  // no time waited yet
    l = look(0.05, 0, 20000, 0, 30000);
    l.hasWindowLimited = true;
    l.windowLimitedUs = 40000;
    EXPECT_TRUE(backlog.holdBack(l));
    EXPECT_TRUE(backlog.behind());
}

// The same acknowledgement seen again on later looks (nothing new acknowledged), and one that seems
// to come before the last (a coarse clock), keep the slow reader's rate; a new connection's edge
// starts it over.
TEST(VideoBackpressure, RepeatedAndCoarseAcknowledgementsKeepTheRate) {
    SendBacklog backlog;
    Receiver receiver;
    receiver.readRate = 250000;
    double at = 0;
    ConnectionLook last;
    for (int i = 0; i < 100; ++i) backlog.holdBack(last = receiver.tick(at += 0.01, 0.01, 10000));
    ASSERT_TRUE(backlog.behind());
    const double measured = backlog.readRate();
    ASSERT_GT(measured, 50000);
    for (int i = 1; i <= 5; ++i) {
        ConnectionLook again = last;
        again.at = last.at + i * 0.002;
        again.sinceAck = i * 0.002;
        backlog.holdBack(again);
    }
    EXPECT_NEAR(backlog.readRate(), measured, measured * 0.1);
    ConnectionLook coarse = last;
    coarse.at = last.at - 0.004;
    coarse.bytesAcked = last.bytesAcked + 500;
    backlog.holdBack(coarse);
    EXPECT_GT(backlog.readRate(), measured * 0.5);
    backlog.holdBack(look(at + 0.1, 1000, 10));  // a new connection's edge
    EXPECT_EQ(backlog.readRate(), 0);
}
