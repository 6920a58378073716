#include "Mirror/EncoderThreadsRule.h"

#include <algorithm>

namespace kelvra::video {

EncoderThreadsRule::EncoderThreadsRule(int fps, int maxThreads)
    : fps_(std::max(1, fps)), maxThreads_(std::clamp(maxThreads, 1, 2)) {
    window_.reserve(size_t(fps_));
}

bool EncoderThreadsRule::observe(double encodeMs) {
    if (maxThreads_ < 2) return false;
    window_.push_back(encodeMs);
    if (int(window_.size()) < fps_) return false;
    std::nth_element(window_.begin(), window_.begin() + window_.size() / 2, window_.end());
    const double median = window_[window_.size() / 2];
    window_.clear();
    if (skipWindow_) {
        skipWindow_ = false;
        return false;
    }
    const double interval = 1000.0 / fps_;
    int next = threads_;
    if (threads_ == 1 && median > kUpShare * interval) {
        next = 2;
    } else if (threads_ == 2) {
        quietWindows_ = median < kDownShare * interval ? quietWindows_ + 1 : 0;
        if (quietWindows_ >= kDownWindows) next = 1;
    }
    if (next == threads_) return false;
    threads_ = next;
    quietWindows_ = 0;
    skipWindow_ = true;
    return true;
}

}  // namespace kelvra::video
