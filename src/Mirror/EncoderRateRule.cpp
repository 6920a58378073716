/*
 * Lowers the encoder's rate to what a slow receiver reads and raises it again once the receiver
 * keeps up. Each observe() adds a look to a sliding window and either starts following a measured
 * read rate, climbs from it or leaves things alone; update() then decides whether the result
 * differs enough to replace choice_.
 */
#include "Mirror/EncoderRateRule.h"

#include <algorithm>
#include <cmath>

namespace kelvra::video {

EncoderRateRule::EncoderRateRule(const EncoderRateChoice& configured, int fps) {
    setConfigured(configured, fps);
}

void EncoderRateRule::setConfigured(const EncoderRateChoice& configured, int fps) {
    configured_ = configured;
    configured_.followsReceiver = false;
    fps_ = std::max(1, fps);
    if (configured_.maxBitRate <= 0 || configured_.bufferBits <= 0) following_ = false;
    // Taken directly, without the smallest-change test in update(), because the encoder restarts
    // anyway.
    choice_ = following_ ? forReadRate() : configured_;
}

EncoderRateChoice EncoderRateRule::forReadRate() const {
    EncoderRateChoice c;
    c.followsReceiver = true;
    // Reading 250000 bytes/s gives 1600000 bit/s and a buffer of 300000 bits, where one frame at
    // 30 fps is 53333. The floor of 1000 bit/s keeps the rate above zero.
    const int64_t rate = std::max<int64_t>(1000, int64_t(readRate_ * 8 * kRateShare));
    c.averageBitRate = std::min(configured_.averageBitRate, rate);
    c.maxBitRate = std::min(configured_.maxBitRate, rate);
    const int64_t oneFrame = c.maxBitRate / fps_;
    c.bufferBits =
        std::min(configured_.bufferBits, std::max(oneFrame, int64_t(readRate_ * 8 * kFrameBudget)));
    return c;
}

bool EncoderRateRule::update() {
    const EncoderRateChoice next = following_ ? forReadRate() : configured_;
    // Compared with the choice in force, not the last candidate, so small drifts add up until they
    // reach a tenth. From 1600000 to 1500000 is 6.25 % and waits; switching between following and
    // configured skips this test.
    if (next.followsReceiver == choice_.followsReceiver && next.followsReceiver) {
        // Small steps wait, so the encoder is not set up again on every look.
        const double change = std::abs(double(next.averageBitRate - choice_.averageBitRate)) /
                              double(std::max<int64_t>(1, choice_.averageBitRate));
        if (change < kLeastChange) return false;
    }
    if (next == choice_) return false;
    choice_ = next;
    return true;
}

bool EncoderRateRule::observe(double at, double readRate, double heldBack) {
    const double previous = lastLook_;
    // Stored before any early return, so the next look measures its gap from this one.
    lastLook_ = at;
    if (configured_.maxBitRate <= 0 || configured_.bufferBits <= 0) return false;
    if (previous < 0 || at <= previous || at - previous > kLongestGap) return false;

    const double length = at - previous;
    const Interval interval{at, length, std::clamp(heldBack, 0.0, length)};
    intervals_.push_back(interval);
    covered_ += interval.length;
    heldBack_ += interval.heldBack;
    // An interval is dropped whole once its start leaves the span: at 10.0 s, one from 8.9 to 9.1
    // goes.
    while (!intervals_.empty() && intervals_.front().end - intervals_.front().length < at - kSpan) {
        covered_ -= intervals_.front().length;
        heldBack_ -= intervals_.front().heldBack;
        intervals_.pop_front();
    }
    // Repeated adding and subtracting can leave a tiny negative sum, hence the floor at 0.
    const double share = covered_ > 0 ? std::max(0.0, heldBack_) / covered_ : 0;

    if (share >= kBehindShare && covered_ >= kBehindFor - 1e-9 && readRate > 0) {
        quietTime_ = 0;
        climbs_ = 0;
        // The receiver holds the connection back: its read rate is what it can read.
        if (!following_ && readRate * 8 >= double(configured_.averageBitRate)) return false;
        following_ = true;
        readRate_ = readRate;
        return update();
    }
    // A share between the quiet and behind limits keeps quietTime_ as it is, neither adding to it
    // nor resetting it.
    if (!following_ || share >= kQuietShare) return false;
    // Quiet for long enough: the receiver may read faster by now; a step every kClimbEvery, and
    // the configured rate after kBackAfter.
    quietTime_ += length;
    // With a configured average of 4000000 and a followed rate of 1600000, the steps give 2400000
    // at 1.0 s of quiet, 3600000 at 1.5 s and 5400000 at 2.0 s, which ends the following.
    while (following_ && quietTime_ >= kQuietFor + climbs_ * kClimbEvery - 1e-9) {
        ++climbs_;
        readRate_ *= kClimbPerStep;
        if (readRate_ * 8 * kRateShare >= double(configured_.averageBitRate) ||
            quietTime_ >= kBackAfter - 1e-9)
            following_ = false;
    }
    return update();
}

}  // namespace kelvra::video
