// When the video senders use a second encoder thread, fed with windows of one second of frames.
#include "Mirror/EncoderThreadsRule.h"

#include <gtest/gtest.h>

#include <vector>

using kelvra::video::EncoderThreadsRule;

TEST(EncoderThreadsRule, SecondThreadOnlyWhileOneCannotKeepUp) {
    // One second of frames: `slow` of them take `slowMs`, the others `ms`.
    struct Window {
        double ms;
        int slow = 0;
        double slowMs = 0;
    };
    struct Case {
        const char* what;
        int fps, maxThreads;
        std::vector<Window> windows;
        std::vector<int> threadsAfter;  // after each window
    } cases[] = {
        {"20 fps, 8 ms a frame: one thread", 20, 2, {{8}, {8}, {8}}, {1, 1, 1}},
        {"60 fps, 14 ms a frame (84 % of the interval): two", 60, 2, {{14}, {14}, {14}},
         {2, 2, 2}},
        {"60 fps, 12 ms (72 %): one", 60, 2, {{12}, {12}}, {1, 1}},
        {"one processor: never two", 60, 1, {{30}, {30}}, {1, 1}},
        {"key frames and preemptions in a window do not count (median)", 60, 2,
         {{5, 25, 40}, {5, 29, 40}}, {1, 1}},
        {"back to one after five quiet windows; the window after the change is not counted", 60,
         2, {{14}, {3}, {3}, {3}, {3}, {3}, {3}, {3}}, {2, 2, 2, 2, 2, 2, 1, 1}},
        {"two threads between the shares stay two", 60, 2,
         {{14}, {8}, {8}, {8}, {8}, {8}, {8}, {8}}, {2, 2, 2, 2, 2, 2, 2, 2}},
        {"a busy window breaks the quiet streak", 60, 2,
         {{14}, {3}, {3}, {3}, {3}, {3}, {8}, {3}, {3}, {3}, {3}, {3}},
         {2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 1}},
        {"up again after going down (the window after it skipped)", 20, 2,
         {{40}, {1}, {1}, {1}, {1}, {1}, {1}, {45}, {45}},
         {2, 2, 2, 2, 2, 2, 1, 1, 2}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EncoderThreadsRule rule(c.fps, c.maxThreads);
        EXPECT_EQ(rule.threads(), 1);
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
            EXPECT_EQ(changes, before != rule.threads() ? 1 : 0);
        }
    }
}
