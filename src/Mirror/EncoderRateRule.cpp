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
    choice_ = following_ ? forReadRate() : configured_;
}

EncoderRateChoice EncoderRateRule::forReadRate() const {
    EncoderRateChoice c;
    c.followsReceiver = true;
    const int64_t rate = std::max<int64_t>(1000, int64_t(readRate_ * 8 * kRateShare));
    c.averageBitRate = std::min(configured_.averageBitRate, rate);
    c.maxBitRate = std::min(configured_.maxBitRate, rate);
    const int64_t oneFrame = c.maxBitRate / fps_;
    c.bufferBits = std::min(configured_.bufferBits,
                            std::max(oneFrame, int64_t(readRate_ * 8 * kFrameBudget)));
    return c;
}

bool EncoderRateRule::update() {
    const EncoderRateChoice next = following_ ? forReadRate() : configured_;
    if (next.followsReceiver == choice_.followsReceiver && next.followsReceiver) {
        // Small steps wait, so the encoder is not set up again on every look.
        const double change =
            std::abs(double(next.averageBitRate - choice_.averageBitRate)) /
            double(std::max<int64_t>(1, choice_.averageBitRate));
        if (change < kLeastChange) return false;
    }
    if (next == choice_) return false;
    choice_ = next;
    return true;
}

bool EncoderRateRule::observe(double at, double readRate, bool behind) {
    const double previous = lastLook_;
    const bool gap = previous < 0 || at - previous > kLongestGap;
    lastLook_ = at;
    if (configured_.maxBitRate <= 0 || configured_.bufferBits <= 0) return false;

    if (behind && readRate > 0) {
        if (behindSince_ < 0 || gap) behindSince_ = at;
        quietTime_ = 0;
        climbs_ = 0;
        if (at - behindSince_ < kBehindFor) return false;
        // Behind long enough: the read rate is what the receiver can read.
        if (!following_ && readRate * 8 >= double(configured_.averageBitRate)) return false;
        following_ = true;
        readRate_ = readRate;
        return update();
    }
    behindSince_ = -1;
    if (!following_ || gap) return false;
    // Quiet for long enough: the receiver may read faster by now; a step a second.
    quietTime_ += at - previous;
    while (following_ && quietTime_ >= kQuietFor + climbs_ + 1) {
        ++climbs_;
        readRate_ *= kClimbPerSecond;
        if (readRate_ * 8 * kRateShare >= double(configured_.averageBitRate)) following_ = false;
    }
    return update();
}

}  // namespace kelvra::video
