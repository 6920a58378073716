// How the encode stage codes a still screen: the rate control's picture, its refining repeats,
// the one refresh at the fine quantiser once still, the fine encoder's small changes, and the way
// back to the rate control when the screen moves.
#include "Mirror/StillPictureRule.h"

#include <gtest/gtest.h>

#include <vector>

using kelvra::video::StillPictureRule;
using Step = StillPictureRule::Step;

namespace {

// Bytes for one picture: 42000 * 8 bits * 20 pictures a second is 6.72 Mbit/s.
constexpr uint64_t kShare = 42000;  // 6.7 Mbit/s at 20 fps
constexpr int kCoarse = 29;         // a key frame that overspent the budget
constexpr int kFine = StillPictureRule::kFineQuantiser;

// One picture handed to the stage and what went out for it.
struct Turn {
    const char* what;
    // Milliseconds on one clock for the whole list, not the time since the turn before. The rule
    // measures stillness by it, so the turns must be in rising order.
    uint64_t atMs;
    // True when the same picture is handed over again because the screen has not changed.
    bool repeat;
    Step expected;
    // What the encoder is said to have used. It is fed back to the rule and not checked, and
    // play() puts 0 in its place when nothing was coded.
    int quantiser = kCoarse;  // of what went out (coded steps)
    size_t bytes = 0;
    // The turns below fill these flags by position, so their order matters: in "36, 12, false,
    // false, true" the last value is slowReceiver. A field added in between would shift the
    // meaning of those rows without a compile error.
    bool keyFrameDue = false;
    bool everyFrameKey = false;
    bool slowReceiver = false;
    bool skipPossible = true;
};

// Plays the encode stage: it asks the rule for a step, then reports what that step produced. The
// rule keeps its state from turn to turn, so one wrong step can make later turns fail too, and the
// first failing trace is the one to read.
void play(StillPictureRule& rule, const std::vector<Turn>& turns) {
    for (const Turn& t : turns) {
        SCOPED_TRACE(t.what);
        StillPictureRule::Picture p;
        p.repeat = t.repeat;
        p.nowMs = t.atMs;
        p.keyFrameDue = t.keyFrameDue;
        p.everyFrameKey = t.everyFrameKey;
        p.slowReceiver = t.slowReceiver;
        p.skipPossible = t.skipPossible;
        const Step step = rule.decide(p);
        EXPECT_EQ(int(step), int(t.expected));
        // Repeat and Nothing code no picture, so there is no quantiser or size to report for them.
        const bool coded = step != Step::Repeat && step != Step::Nothing;
        // Reports the step the rule chose, not the expected one, so that its state stays in line
        // with its own decision. Leaving the report out would hide from the rule how coarse the
        // last picture was and what it cost.
        rule.sent(p, step, coded ? t.quantiser : 0, coded ? t.bytes : 0);
    }
}

}  // namespace

// After a new picture two repeats are refined and later ones cost nothing. The refresh comes at
// 1000 ms, not at 999, and is not sent again even after a minute, because the picture on the
// receiver's side is fine by then.
TEST(StillPictureRule, ACoarsePictureIsRefreshedOnceTheScreenStaysStillThenRepeatsCostNothing) {
    // The first argument says whether a still screen's repeats are sent at all, the second is the
    // byte share of one picture.
    StillPictureRule rule(true, kShare);
    play(rule, {
                   {"the first picture: a coarse key frame", 0, false, Step::Encode, kCoarse, 160000},
                   {"first repeat: the rate control refines", 100, true, Step::Refine, 36, 12},
                   {"second repeat", 150, true, Step::Refine, 33, 12},
                   {"then skip pictures", 200, true, Step::Repeat},
                   {"still not a second", 999, true, Step::Repeat},
                   {"a second still: the refresh", 1000, true, Step::Refresh, kFine, 250000},
                   {"then skip pictures again", 1050, true, Step::Repeat},
                   {"for good", 60000, true, Step::Repeat},
               });
    EXPECT_TRUE(rule.fine());
    EXPECT_FALSE(rule.refreshPending());
}

TEST(StillPictureRule, APictureAlreadyFineIsNotRefreshed) {
    // A rate control with budget to spare reaches the fine quantiser itself; a few coarse bytes
    // (a cursor coded coarse) do not pay for a refresh either.
    StillPictureRule rule(true, kShare);
    // The 300 coarse bytes at 500 ms are little beside the 240000 fine ones, so the picture still
    // counts as fine and five seconds of stillness bring no Refresh.
    play(rule, {
                   {"a key frame at the finest quantiser", 0, false, Step::Encode, kFine, 240000},
                   {"a small change, coarse", 500, false, Step::Encode, 30, 300},
                   {"repeat", 600, true, Step::Refine, kFine, 12},
                   {"repeat", 650, true, Step::Refine, kFine, 12},
                   {"still for long", 5000, true, Step::Repeat},
               });
    // False although the picture itself is fine: no Refresh was sent, so the stream is still with
    // the rate control.
    EXPECT_FALSE(rule.fine());
    EXPECT_FALSE(rule.refreshPending());
}

// decide() is not told how large the coming picture will be, so it can judge only by what went out
// before. The slides at 9000 and 20000 ms are each about six times the share and stay fine, with
// 11 s between them. The change 50 ms after the second one goes back to the rate control. From
// there the cycle starts over: two refined repeats, skips, and a refresh at 21100 ms, counted from
// the change at 20100 and not from the repeats.
TEST(StillPictureRule, SmallChangesStayFineAMovementGoesBackToTheRateControl) {
    StillPictureRule rule(true, kShare);
    play(rule, {
                   {"coarse key frame", 0, false, Step::Encode, kCoarse, 160000},
                   {"refresh", 1000, true, Step::Refresh, kFine, 250000},
                   {"typing: the fine encoder", 1500, false, Step::FineEncode, kFine, 900},
                   {"repeat of it", 1600, true, Step::Repeat},
                   {"a blinking cursor", 2000, false, Step::FineEncode, kFine, 200},
                   {"a new slide, over the share, still fine", 9000, false, Step::FineEncode,
                    kFine, 260000},
                   {"still for a second: no refresh needed", 10500, true, Step::Repeat},
                   {"the next slide long after: fine again", 20000, false, Step::FineEncode,
                    kFine, 255000},
                   {"a movement starts: the rate control, with a key frame", 20050, false,
                    Step::Encode, 27, 150000},
                   {"it goes on", 20100, false, Step::Encode, 30, 40000},
                   {"stops: refining repeats", 20200, true, Step::Refine, 31, 12},
                   {"repeat", 20250, true, Step::Refine, 30, 12},
                   {"skip", 20300, true, Step::Repeat},
                   {"a second after the last new picture: refresh", 21100, true, Step::Refresh,
                    kFine, 250000},
               });
}

// Each flag alters one part of the usual course. A slow receiver puts the refresh off until the
// first turn at which it keeps up, here 2050 ms. Without skip pictures a Refine stands wherever a
// Repeat would. A key frame due is coded by whichever encoder has the stream, the rate control's
// before the refresh and the fine one after it. If every frame must be a key frame, even two
// seconds of stillness bring no refresh.
TEST(StillPictureRule, KeyFramesSlowReceiversAndStreamsWithoutSkipPictures) {
    struct Case {
        const char* what;
        // When false, a repeat gives Nothing in place of Refine or Repeat, while the refresh is
        // still sent.
        bool sendsRepeats;
        std::vector<Turn> turns;
    } cases[] = {
        {"a slow receiver: no refresh, the rate control keeps its repeats",
         true,
         {
             {"coarse key frame", 0, false, Step::Encode, kCoarse, 160000},
             {"repeat", 100, true, Step::Refine, 36, 12, false, false, true},
             {"repeat", 150, true, Step::Refine, 33, 12, false, false, true},
             {"still, slow", 2000, true, Step::Repeat, 0, 0, false, false, true},
             {"the receiver keeps up again: refresh", 2050, true, Step::Refresh, kFine, 250000},
             {"a change while slow: the rate control", 3000, false, Step::Encode, 25, 2000, false,
              false, true},
         }},
        {"the capture-session sender sends nothing for a still screen but the refresh",
         false,
         {
             {"coarse key frame", 0, false, Step::Encode, 23, 160000},
             {"handed again: nothing", 100, true, Step::Nothing},
             {"a second: refresh", 1000, true, Step::Refresh, kFine, 250000},
             {"nothing", 1100, true, Step::Nothing},
         }},
        {"no skip pictures in the stream: repeats coded in full",
         true,
         {
             {"coarse key frame", 0, false, Step::Encode, kCoarse, 160000},
             {"repeat", 100, true, Step::Refine, 36, 12, false, false, false, false},
             {"repeat", 150, true, Step::Refine, 36, 12, false, false, false, false},
             {"repeat", 200, true, Step::Refine, 36, 12, false, false, false, false},
             {"refresh", 1000, true, Step::Refresh, kFine, 250000, false, false, false, false},
             {"repeat, fine", 1050, true, Step::Refine, 30, 12, false, false, false, false},
         }},
        {"a key frame due on a still screen: the rate control's before the refresh, a fine one "
         "after",
         true,
         {
             {"coarse key frame", 0, false, Step::Encode, kCoarse, 160000},
             {"key frame due", 100, true, Step::Encode, kCoarse, 160000, true},
             {"refresh once still", 1100, true, Step::Refresh, kFine, 250000},
             {"key frame due: fine", 3100, true, Step::FineEncode, kFine, 250000, true},
             {"skip", 3150, true, Step::Repeat},
         }},
        {"every frame a key frame: the rate control, no refresh",
         true,
         {
             {"coarse key frame", 0, false, Step::Encode, kCoarse, 160000, true, true},
             {"repeat", 2000, true, Step::Encode, kCoarse, 160000, true, true},
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new rule for each row, since stillness, the spent bytes and the current encoder would
        // otherwise carry over from the row before.
        StillPictureRule rule(c.sendsRepeats, kShare);
        play(rule, c.turns);
    }
}

// Either condition alone is enough to end the fine encoder's turn at the next change. Both passes
// go through the same refresh first, so the fine encoder does have the stream when the condition
// appears.
TEST(StillPictureRule, TheFineEncoderGivesWayWhenTheReceiverAsksForKeyFramesOrReadsSlowly) {
    for (const bool slow : {false, true}) {
        SCOPED_TRACE(slow ? "a slow receiver" : "every frame a key frame");
        StillPictureRule rule(true, kShare);
        play(rule, {
                       {"coarse key frame", 0, false, Step::Encode, kCoarse, 160000},
                       {"refresh", 1000, true, Step::Refresh, kFine, 250000},
                       {"a change", 1500, false, Step::Encode, 24, 100000, slow ? false : true,
                        !slow, slow},
                   });
        EXPECT_FALSE(rule.fine());
        // The change was coded coarse with 100000 bytes, far more than the 300 that were let pass
        // in the test of an already fine picture, so a new refresh is owed. It is only noted here:
        // while the condition lasts, a still screen would not get it.
        EXPECT_TRUE(rule.refreshPending());
    }
}
