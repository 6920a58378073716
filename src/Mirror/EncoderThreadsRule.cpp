/*
 * Picks a thread count for the encoder from the stream's pixel rate and then corrects it by one
 * thread at a time from measured encode times. observe() collects one window of fps frames and
 * compares its median with the frame interval: one slow window adds a thread, while removing one
 * takes several quiet windows in a row.
 */
#include "Mirror/EncoderThreadsRule.h"

#include <algorithm>
#include <cmath>

namespace kelvra::video {

int EncoderThreadsRule::maxThreadsFor(int processors) {
    // With more than two processors one is left free, so 4 give at most 3 threads.
    if (processors <= 2) return std::max(1, processors);
    return std::min(processors - 1, kMostThreads);
}

int EncoderThreadsRule::startThreadsFor(int width, int height, int fps, int maxThreads) {
    // Computed in double because the product can exceed an int; negative sizes count as 0.
    const double pixelRate = double(std::max(0, width)) * std::max(0, height) * std::max(1, fps);
    const int wanted = int(std::ceil(pixelRate / kPixelRatePerThread));
    return std::clamp(wanted, 1, std::max(1, maxThreads));
}

double EncoderThreadsRule::downShare(int threads) {
    // If work splits evenly, dropping from n to n - 1 threads stretches a frame by n / (n - 1).
    // This factor cancels that, so the expected time afterwards is the same share of the interval
    // for every n. Needs at least one thread.
    return kDownShare * 2.0 * double(threads - 1) / double(threads);
}

EncoderThreadsRule::EncoderThreadsRule(int fps, int startThreads, int maxThreads)
    : fps_(std::max(1, fps)),
      maxThreads_(std::max(1, maxThreads)),
      threads_(std::clamp(startThreads, 1, maxThreads_)) {
    window_.reserve(size_t(fps_));
}

EncoderThreadsRule EncoderThreadsRule::forStream(int width, int height, int fps, int processors) {
    const int most = maxThreadsFor(processors);
    return EncoderThreadsRule(fps, startThreadsFor(width, height, fps, most), most);
}

double EncoderThreadsRule::frameWorkMs(double callerCpuMs, const std::vector<double>& workerCpuMs) {
    double longest = 0;
    // Workers run side by side, so only the longest counts: a caller at 2 ms with workers at 3, 5
    // and 4 gives 7.
    for (double ms : workerCpuMs) longest = std::max(longest, ms);
    return std::max(0.0, callerCpuMs) + longest;
}

bool EncoderThreadsRule::observe(double encodeMs) {
    if (maxThreads_ < 2) return false;
    window_.push_back(encodeMs);
    if (int(window_.size()) < fps_) return false;
    // Finds the middle value without a full sort; a few outlying frames hardly move it.
    std::nth_element(window_.begin(), window_.begin() + window_.size() / 2, window_.end());
    const double median = window_[window_.size() / 2];
    window_.clear();
    // The first window after a change is thrown away, as its times may still reflect the old
    // thread count.
    if (skipWindow_) {
        skipWindow_ = false;
        return false;
    }
    const double interval = 1000.0 / fps_;
    int next = threads_;
    if (median > kUpShare * interval && threads_ < maxThreads_) {
        next = threads_ + 1;
        quietWindows_ = 0;
    } else if (threads_ >= 2) {
        // One window that is not quiet starts the count again.
        quietWindows_ = median < downShare(threads_) * interval ? quietWindows_ + 1 : 0;
        if (quietWindows_ >= kDownWindows) next = threads_ - 1;
    }
    if (next == threads_) return false;
    threads_ = next;
    quietWindows_ = 0;
    skipWindow_ = true;
    return true;
}

}  // namespace kelvra::video
