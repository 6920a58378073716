#include "Mirror/VideoBackpressure.h"

#include <algorithm>

namespace kelvra::video {

namespace {
// Edges closer together than this give no rate of their own (the system counts the time since an
// acknowledgement in milliseconds or coarser ticks).
constexpr double kShortestSpan = 0.1;
constexpr size_t kMostEdges = 256;
}  // namespace

void SendBacklog::observe(const ConnectionLook& look) {
    if (!look.hasPeerWindow) return;
    largestWindow_ = std::max(largestWindow_, look.peerWindow);
    const uint64_t rightEdge = look.bytesAcked + uint64_t(std::max<int64_t>(0, look.peerWindow));
    double ackAt = look.at - look.sinceAck;
    // A look at the same acknowledgement again adds nothing.
    if (!edges_.empty() && edges_.back().rightEdge == rightEdge) return;
    // The time since an acknowledgement comes in coarse steps: an arrival never counts as earlier
    // than the one before.
    if (!edges_.empty()) ackAt = std::max(ackAt, edges_.back().at);
    if (!edges_.empty() && rightEdge < edges_.back().rightEdge) {
        edges_.clear();  // the edge went back (a new connection, a shrunk window): start over
        readRate_ = 0;
    }
    edges_.push_back({ackAt, rightEdge});
    while (edges_.size() > kMostEdges ||
           (edges_.size() > 2 && edges_[1].at <= ackAt - limits_.rateSpan))
        edges_.pop_front();
    const double span = edges_.back().at - edges_.front().at;
    if (span >= kShortestSpan)
        readRate_ = double(edges_.back().rightEdge - edges_.front().rightEdge) / span;
}

int64_t SendBacklog::receiverHolds(const ConnectionLook& look) const {
    if (!look.hasPeerWindow) return 0;
    const double held = double(largestWindow_ - look.peerWindow) - readRate_ * look.sinceAck;
    return held > 0 ? int64_t(held) : 0;
}

bool SendBacklog::receiverBehind(const ConnectionLook& look) const {
    if (readRate_ <= 0 || !look.hasPeerWindow || look.sinceAck > limits_.staleAfter) return false;
    const double allowed = std::max(double(limits_.floorBytes), readRate_ * limits_.budget);
    return double(receiverHolds(look)) > allowed;
}

bool SendBacklog::holdBack(const ConnectionLook& look) {
    observe(look);
    return look.unsentBytes > limits_.unsentBytes || receiverBehind(look);
}

}  // namespace kelvra::video
