/*
 * Adds up dropped pictures by reason under one mutex and turns the sums into a single log line
 * when the interval is over.
 */
#include "Mirror/VideoDropLog.h"

#include <cstdio>

namespace kelvra::video {

namespace {

// Indexed by the Reason value, so the order must match the enum; raising kReasons without a text
// here leaves a null pointer.
const char* const kReasonTexts[VideoDropLog::kReasons] = {
    "a write still queued",
    "earlier frames unsent or unread",
    "paused",
    "the capture loop behind",
};

}  // namespace

void VideoDropLog::note(Reason reason, uint64_t count) {
    std::lock_guard<std::mutex> lock(mutex_);
    counts_[size_t(reason)] += count;
}

std::optional<std::string> VideoDropLog::take(double now) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Drops noted before the first call stay counted and appear in the first line.
    if (since_ < 0) since_ = now;
    const double span = now - since_;
    if (span < kInterval) return std::nullopt;
    uint64_t total = 0;
    for (uint64_t c : counts_) total += c;
    // Restarting the interval keeps a later burst from being reported as spread over the whole
    // quiet time.
    if (total == 0) {
        since_ = now;  // a quiet second: the next line counts from here
        return std::nullopt;
    }
    char head[96];
    std::snprintf(head, sizeof head,
                  "%llu picture%s dropped in %.1f s:", static_cast<unsigned long long>(total),
                  total == 1 ? "" : "s", span);
    std::string line = head;
    const char* separator = " ";
    for (int i = 0; i < kReasons; ++i) {
        if (counts_[size_t(i)] == 0) continue;
        line += separator;
        line += std::to_string(counts_[size_t(i)]);
        line += ' ';
        line += kReasonTexts[i];
        separator = ", ";
    }
    counts_ = {};
    since_ = now;
    return line;
}

}  // namespace kelvra::video
