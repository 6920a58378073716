#include "Mirror/VideoBackpressure.h"

#include <algorithm>

namespace kelvra::video {

namespace {
// Acknowledgements closer together than this give no rate of their own (the system counts the
// time since an acknowledgement in milliseconds or coarser ticks).
constexpr double kShortestSpan = 0.1;
constexpr size_t kMostEdges = 256;
}  // namespace

void SendBacklog::startOver() {
    acks_.clear();
    readRate_ = 0;
    edges_.clear();
    leastRate_ = 0;
    behind_ = false;
}

void SendBacklog::observe(const ConnectionLook& look) {
    if (!look.hasPeerWindow) return;
    // Data waited on the receiver's full window since the last look: it is behind, whatever the
    // window's figures say.
    const bool windowFull =
        look.hasWindowLimited && haveWindowLimited_ && look.windowLimitedUs > lastWindowLimitedUs_;
    haveWindowLimited_ = look.hasWindowLimited;
    lastWindowLimitedUs_ = look.windowLimitedUs;

    largestWindow_ = std::max(largestWindow_, look.peerWindow);
    const uint64_t rightEdge = look.bytesAcked + uint64_t(std::max<int64_t>(0, look.peerWindow));
    const bool newAck = acks_.empty() || acks_.back().rightEdge != rightEdge ||
                        acks_.back().bytesAcked != look.bytesAcked;
    if (!acks_.empty() && rightEdge < acks_.back().rightEdge) startOver();  // a new connection

    if (newAck) {
        // The time since an acknowledgement comes in coarse steps: an arrival never counts as
        // earlier than the one before.
        double ackAt = look.at - look.sinceAck;
        if (!acks_.empty()) ackAt = std::max(ackAt, acks_.back().at);
        const int64_t held = std::max<int64_t>(0, largestWindow_ - look.peerWindow);
        acks_.push_back({ackAt, rightEdge, look.bytesAcked, held});
        while (acks_.size() > size_t(std::max(1, limits_.growthAcks)) + 1) acks_.pop_front();

        // What it holds grew over the last acknowledgements, in step with what they brought; or
        // data waited on its full window.
        bool grew = acks_.size() == size_t(limits_.growthAcks) + 1;
        if (grew) {
            const int64_t growth = acks_.back().held - acks_.front().held;
            const double brought = double(acks_.back().bytesAcked - acks_.front().bytesAcked);
            grew = growth >= limits_.floorBytes && double(growth) <= kMostGrowthPerByte * brought;
        }
        grew = grew || (windowFull && held > limits_.floorBytes);
        if (behind_) {
            // Leaving: it holds next to nothing, or it has read everything it held at the mark
            // and has not fallen further behind since.
            const uint64_t readSoFar =
                rightEdge - std::min<uint64_t>(rightEdge, uint64_t(largestWindow_));
            grewSinceMark_ = grewSinceMark_ || grew;
            if (held <= limits_.floorBytes) {
                behind_ = false;
            } else if (readSoFar >= readMark_) {
                behind_ = grewSinceMark_;
                readMark_ = look.bytesAcked;
                grewSinceMark_ = false;
            }
        } else if (grew) {
            behind_ = true;
            readMark_ = look.bytesAcked;
            grewSinceMark_ = false;
        }

        // What it read over the last rateSpan, behind or not: at least that fast it reads.
        edges_.push_back({ackAt, rightEdge});
        while (edges_.size() > kMostEdges ||
               (edges_.size() > 2 && edges_[1].at <= ackAt - limits_.rateSpan))
            edges_.pop_front();
        const double span = edges_.back().at - edges_.front().at;
        if (span >= kShortestSpan)
            leastRate_ = double(edges_.back().rightEdge - edges_.front().rightEdge) / span;

        // While it is behind, what it reads is what it can read.
        if (behind_ && leastRate_ > 0) readRate_ = leastRate_;
    } else if (windowFull && acks_.back().held > limits_.floorBytes) {
        if (behind_) {
            grewSinceMark_ = true;
        } else {
            behind_ = true;
            readMark_ = look.bytesAcked;
            grewSinceMark_ = false;
        }
    }
}

int64_t SendBacklog::receiverHolds(const ConnectionLook& look) const {
    if (!look.hasPeerWindow) return 0;
    const double held =
        double(largestWindow_ - look.peerWindow) - std::max(readRate_, leastRate_) * look.sinceAck;
    return held > 0 ? int64_t(held) : 0;
}

bool SendBacklog::receiverBehind(const ConnectionLook& look) const {
    if (!behind_ || !look.hasPeerWindow || look.sinceAck > limits_.staleAfter) return false;
    const double allowed = std::max(double(limits_.floorBytes), readRate_ * limits_.budget);
    return double(receiverHolds(look)) > allowed;
}

bool SendBacklog::holdBack(const ConnectionLook& look) {
    observe(look);
    return look.unsentBytes > limits_.unsentBytes || receiverBehind(look);
}

}  // namespace kelvra::video
