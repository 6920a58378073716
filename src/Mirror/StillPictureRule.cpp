/*
 * Chooses how each picture is coded and keeps the history that choice depends on. decide() changes
 * nothing; sent() must follow with the same picture and the step carried out, or later choices
 * rest on stale state.
 */
#include "Mirror/StillPictureRule.h"

namespace kelvra::video {

StillPictureRule::StillPictureRule(bool sendsRepeats, uint64_t frameShareBytes)
    : sendsRepeats_(sendsRepeats), frameShareBytes_(frameShareBytes) {}

StillPictureRule::Step StillPictureRule::decide(const Picture& p) const {
    const Step still = !sendsRepeats_ ? Step::Nothing
                       : p.skipPossible ? Step::Repeat
                                        : Step::Refine;
    if (fine_) {
        if (p.everyFrameKey) return Step::Encode;
        if (!p.repeat) {
            // After a costly picture at 5000 ms, a new one at 5600 returns to Encode, while one at
            // 6000 stays with FineEncode.
            const bool moving = overShare_ && p.nowMs - overShareMs_ < kRefreshAfterMs;
            return p.slowReceiver || moving ? Step::Encode : Step::FineEncode;
        }
        return p.keyFrameDue ? Step::FineEncode : still;
    }
    if (!p.repeat) return Step::Encode;
    const bool refreshDue = coarseBytes_ >= kCoarseBytes && !p.slowReceiver &&
                            !p.everyFrameKey && p.nowMs - newPictureMs_ >= kRefreshAfterMs;
    // Tested before keyFrameDue, because a refresh is itself a key frame.
    if (refreshDue) return Step::Refresh;
    if (p.keyFrameDue) return Step::Encode;
    if (sendsRepeats_ && repeatsCoded_ < kRefiningRepeats) return Step::Refine;
    return still;
}

void StillPictureRule::sent(const Picture& p, Step step, int quantiser, size_t bytes) {
    if (!p.repeat) {
        newPictureMs_ = p.nowMs;
        repeatsCoded_ = 0;
    }
    switch (step) {
    case Step::Encode:
    case Step::Refine:
        // Must run before fine_ is cleared, as it detects the switch.
        if (fine_) repeatsCoded_ = 0;  // the rate-controlled encoder starts over with a key frame
        fine_ = false;
        overShare_ = false;
        if (p.repeat) ++repeatsCoded_;
        // Adds up over pictures: 3000 and then 2000 bytes pass kCoarseBytes together.
        if (quantiser > kFineQuantiser) coarseBytes_ += bytes;
        break;
    case Step::Refresh:
    case Step::FineEncode:
        fine_ = true;
        coarseBytes_ = 0;
        if (!p.repeat && bytes > frameShareBytes_) {
            overShare_ = true;
            overShareMs_ = p.nowMs;
        }
        break;
    case Step::Repeat:
    case Step::Nothing:
        break;
    }
}

}  // namespace kelvra::video
