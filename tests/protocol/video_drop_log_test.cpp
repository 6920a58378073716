// Why the video senders dropped pictures, at most one line a second.
#include "Mirror/VideoDropLog.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

using kelvra::video::VideoDropLog;
using Reason = VideoDropLog::Reason;

// A case is a timeline fed to one fresh log: the drops of a step are noted first, then the log is
// asked for a line at that step's time. The time is handed in as a number, so no case waits for a
// real clock.
TEST(VideoDropLog, OneLineASecondWithTheReasonsCounted) {
    struct Step {
        double at;                    // s
        std::vector<Reason> dropped;  // noted before the take at `at`
        // The line that take has to return; no value means that it stays silent at this step.
        std::optional<std::string> line;
    };
    struct Case {
        const char* what;
        std::vector<Step> steps;
    } cases[] = {
        {"nothing dropped: no line",
         {{0, {}, std::nullopt}, {1.5, {}, std::nullopt}, {3, {}, std::nullopt}}},
        {"drops within the first second wait for it, then one line for all",
         {{0, {}, std::nullopt},
          {0.2, {Reason::WriteQueued}, std::nullopt},
          {0.6, {Reason::Backlogged, Reason::WriteQueued}, std::nullopt},
          {1.0,
           {},
           "3 pictures dropped in 1.0 s: 2 a write still queued, 1 earlier frames unsent or "
           "unread"},
          {1.5, {Reason::Paused}, std::nullopt},
          {2.0, {}, "1 picture dropped in 1.0 s: 1 paused"}}},
        {"after a quiet second the next drop is told within a second",
         {{0, {}, std::nullopt},
          {1.0, {}, std::nullopt},
          {1.4, {Reason::Backlogged}, std::nullopt},
          {2.0, {}, "1 picture dropped in 1.0 s: 1 earlier frames unsent or unread"}}},
        {"the first take only starts the count",
         {{5, {Reason::Paused}, std::nullopt}, {6, {}, "1 picture dropped in 1.0 s: 1 paused"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        VideoDropLog log;
        // In the second case the takes at 0, 0.2 and 0.6 give nothing, and the one at 1.0 reports
        // the three drops together. The count and the second both start again there, so the drop
        // noted before 1.5 is told at 2.0 as 1 picture in 1.0 s.
        for (const Step& step : c.steps) {
            SCOPED_TRACE(testing::Message() << "at " << step.at);
            for (Reason r : step.dropped) log.note(r);
            EXPECT_EQ(log.take(step.at), step.line);
        }
    }
}

TEST(VideoDropLog, SkippedTicksCountEach) {
    VideoDropLog log;
    // Starts the measured time at 0, which is why the line below says 1.2 s.
    log.take(0);
    // One call can stand for several pictures: 3 here and 1 below make 4. Late is noted first yet
    // printed last, so the order in the line is not the order of noting.
    log.note(Reason::Late, 3);
    log.note(Reason::WriteQueued);
    EXPECT_EQ(log.take(1.2),
              "4 pictures dropped in 1.2 s: 1 a write still queued, 3 the capture loop behind");
}
