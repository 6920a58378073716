// How many threads the video senders' encoder uses: the start from the size, rate and
// processors, then windows of one second of frames.
#include "Mirror/EncoderThreadsRule.h"

#include <gtest/gtest.h>

#include <vector>

using kelvra::video::EncoderThreadsRule;

// Pins down how the encoder's thread count is chosen and then adapted. forStream gives a start and
// an upper limit; from there observe takes one encode time per frame and, after as many frames as
// the frame rate, judges that window by its median against the frame interval. The count moves by
// one at a time: up after a busy window, down after five quiet ones in a row, with the window
// after a change left out. frameWorkMs combines the times of several threads into one time for a
// frame.
TEST(EncoderThreadsRule, StartFollowsTheSizeTheRateAndTheProcessors) {
    struct Case {
        const char* what;
        int width, height, fps, processors;
        // In these rows the limit leaves one processor free, within bounds: four give 3 and
        // sixteen give 4, but two still give 2, and one or none gives 1.
        int start, most;
    } cases[] = {
        {"1080p20 on eight: one", 1920, 1080, 20, 8, 1, 4},
        {"1080p30 on eight: one", 1920, 1080, 30, 8, 1, 4},
        {"1080p60 on eight: two, up to four", 1920, 1080, 60, 8, 2, 4},
        {"1080p60 on two: two", 1920, 1080, 60, 2, 2, 2},
        {"1080p60 on one: one", 1920, 1080, 60, 1, 1, 1},
        {"1728x1080 at 60 on four: two, up to three", 1728, 1080, 60, 4, 2, 3},
        {"2880x1800 at 60 on three: two at most", 2880, 1800, 60, 3, 2, 2},
        {"2880x1800 at 60 on sixteen: four at most", 2880, 1800, 60, 16, 4, 4},
        {"720p60 on eight: one", 1280, 720, 60, 8, 1, 4},
        {"no processors known: one", 1920, 1080, 60, 0, 1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const EncoderThreadsRule rule =
            EncoderThreadsRule::forStream(c.width, c.height, c.fps, c.processors);
        EXPECT_EQ(rule.threads(), c.start);
        EXPECT_EQ(rule.maxThreads(), c.most);
    }
}

TEST(EncoderThreadsRule, MoreThreadsOnlyWhileFewerCannotKeepUp) {
    // One second of frames: `slow` of them take `slowMs`, the others `ms`.
    struct Window {
        double ms;
        // In the median case the slow frames stay below half of the window: with 25 of 60 at 40 ms
        // and the rest at 5, the median is 5 ms, while the mean of about 19.6 ms would exceed the
        // 16.7 ms interval.
        int slow = 0;
        double slowMs = 0;
    };
    struct Case {
        const char* what;
        int fps, start, most;
        std::vector<Window> windows;
        // Traced for {14} and seven {3} at 60 fps: window 1 is 84 % busy and adds a thread, window
        // 2 is skipped, windows 3 to 7 are the five quiet ones, so the count is back to one after
        // the seventh.
        std::vector<int> threadsAfter;  // after each window
    } cases[] = {
        {"20 fps, 8 ms a frame: one thread", 20, 1, 2, {{8}, {8}, {8}}, {1, 1, 1}},
        {"60 fps, 14 ms a frame (84 % of the interval): two",
         60,
         1,
         2,
         {{14}, {14}, {14}},
         {2, 2, 2}},
        {"60 fps, 12 ms (72 %): one", 60, 1, 2, {{12}, {12}}, {1, 1}},
        {"one processor: never two", 60, 1, 1, {{30}, {30}}, {1, 1}},
        {"key frames and preemptions in a window do not count (median)",
         60,
         1,
         2,
         {{5, 25, 40}, {5, 29, 40}},
         {1, 1}},
        {"back to one after five quiet windows; the window after the change is not counted",
         60,
         1,
         2,
         {{14}, {3}, {3}, {3}, {3}, {3}, {3}, {3}},
         {2, 2, 2, 2, 2, 2, 1, 1}},
        {"two threads between the shares stay two",
         60,
         1,
         2,
         {{14}, {8}, {8}, {8}, {8}, {8}, {8}, {8}},
         {2, 2, 2, 2, 2, 2, 2, 2}},
        {"a busy window breaks the quiet streak",
         60,
         1,
         2,
         {{14}, {3}, {3}, {3}, {3}, {3}, {8}, {3}, {3}, {3}, {3}, {3}},
         {2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 1}},
        {"up again after going down (the window after it skipped)",
         20,
         1,
         2,
         {{40}, {1}, {1}, {1}, {1}, {1}, {1}, {45}, {45}},
         {2, 2, 2, 2, 2, 2, 1, 1, 2}},
        {"one step a window, the window after each step skipped, up to the most",
         60,
         2,
         4,
         {{16}, {16}, {16}, {16}, {16}, {16}},
         {3, 3, 4, 4, 4, 4}},
        {"three threads go down below 47 %, not at 50 % (which two would need to climb)",
         60,
         3,
         4,
         {{8.3}, {8.3}, {8.3}, {8.3}, {8.3}, {7.5}, {7.5}, {7.5}, {7.5}, {7.5}},
         {3, 3, 3, 3, 3, 3, 3, 3, 3, 2}},
        {"a start above one goes down when the encodes are short",
         60,
         2,
         4,
         {{3}, {3}, {3}, {3}, {3}},
         {2, 2, 2, 2, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // One rule lives through all windows of a case, because the quiet streak and the skipped
        // window carry over from one window to the next.
        EncoderThreadsRule rule(c.fps, c.start, c.most);
        EXPECT_EQ(rule.threads(), c.start);
        ASSERT_EQ(c.windows.size(), c.threadsAfter.size());
        for (size_t w = 0; w < c.windows.size(); ++w) {
            SCOPED_TRACE(testing::Message() << "window " << w);
            const int before = rule.threads();
            int changes = 0;
            for (int f = 0; f < c.fps; ++f) {
                if (rule.observe(f < c.windows[w].slow ? c.windows[w].slowMs : c.windows[w].ms))
                    ++changes;
                // Only the window's last frame may change the count.
                if (f + 1 < c.fps) {
                    EXPECT_EQ(rule.threads(), before);
                }
            }
            EXPECT_EQ(rule.threads(), c.threadsAfter[w]);
            // The return value has to agree with threads(): true once in a window that moves the
            // count, and not at all in one that leaves it.
            EXPECT_EQ(changes, before != rule.threads() ? 1 : 0);
        }
    }
}

// A frame's encode time from the processor time of the threads that worked on it: the caller's
// serial part and the longest slice (the slices run side by side).
TEST(EncoderThreadsRule, AFramesTimeIsTheCallersPlusTheLongestSlice) {
    struct Case {
        const char* what;
        double caller;
        std::vector<double> workers;
        double ms;
    } cases[] = {
        {"one thread: the caller's alone", 9.5, {}, 9.5},
        {"two slices: the longer one", 1.0, {6.0, 7.5}, 8.5},
        {"four slices, one of them idle", 0.5, {4.0, 0.0, 5.0, 3.0}, 5.5},
        {"a thread that ended counts nothing", 2.0, {0.0, 3.0}, 5.0},
        {"a clock that went back counts nothing", -0.1, {2.0}, 2.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A negative time counts as 0, and the longest worker is added, not the sum: 0.5 with {4,
        // 0, 5, 3} gives 5.5 and not 12.5. Without workers the caller's time stands alone.
        EXPECT_DOUBLE_EQ(EncoderThreadsRule::frameWorkMs(c.caller, c.workers), c.ms);
    }
}
