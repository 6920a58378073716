#pragma once
// The video senders' watch on the receiver: whether the connection counts as busy because the
// earlier frames have not left yet (the back-pressure rule, video::SendBacklog), and the rate
// the encoder should work to for a receiver that reads slower than the configured rate (the
// rate rule, video::EncoderRateRule), both from the same looks at the connection's TCP state.
//
// Back-pressure. Linux would accept megabytes into the socket's send buffer and so hide the drop
// rule; the video connection gets TCP_NOTSENT_LOWAT, so a write stays queued (and frames drop)
// as soon as the receiver falls behind by more than a little. A finished write still leaves its
// tail in the system unsent: a picture is therefore also dropped while the system holds more
// than kKernelQueueLimit bytes of earlier frames that it has not sent yet (SIOCOUTQNSD). Bytes
// already sent and not yet acknowledged do not count: over a link with a long round trip they
// would hold every frame back until the previous one was acknowledged. A receiver that reads
// slowly takes frames into its socket buffer faster than it reads them; what waits there unread
// is seen from its window: a picture is dropped while the receiver holds more than it reads in
// kReceiverBacklogBudget. Its window alone is no proof (it moves by several segments at a receiver
// that reads everything at once): the receiver counts as behind only while what it holds grows
// with what it is sent, or data waits on its full window.
//
// Threads. Any thread: the capture stage looks on every tick, the encode stage before each frame
// and takes the rate chosen; the measurements are behind a mutex of their own. The two switches
// are atomics, set at a capture start.
#include <atomic>
#include <mutex>

#include "Mirror/EncoderRateRule.h"
#include "Mirror/VideoBackpressure.h"
#include "Platform/H264Encoder.h"

namespace kelvra {

class AsyncSocket;

class VideoReceiverWatch {
public:
    // Bytes of earlier frames the system may still hold unsent when a new picture is taken;
    // beyond this the picture is dropped as if a write were queued. Room for
    // about one segment, the last one of a frame, whose acknowledgement a receiver may delay; with
    // a receiver reading 2 Mbit/s it made no measurable difference against 0.
    static constexpr int kKernelQueueLimit = 2048;
    // Seconds a new picture's first byte may wait behind earlier frames that the receiver has
    // taken in but not read yet: beyond this the picture is dropped.
    static constexpr double kReceiverBacklogBudget = 0.03;

    // The earlier frames have not left yet: the system still holds more than a little of them
    // unsent, or the receiver holds more of them unread than it reads within the latency budget.
    // The connection then counts as busy, as it does while a write is queued. Each look also
    // feeds the rate rule.
    bool kernelBacklogged(AsyncSocket& socket);
    // Starts the measurements over for a new connection.
    void resetBacklog();
    // The encoder's configured rate (a capture start); what the rule learnt of the receiver
    // stays.
    void configureRate(const video::EncoderRateChoice& configured, int fps);
    // The rate the rule chooses now.
    video::EncoderRateChoice rateChoice();

    // What the receiver holds unread counts too (else only the bytes the system has not sent).
    std::atomic<bool> receiverBacklog{true};
    // The encoder's rate follows a slow receiver.
    std::atomic<bool> followReceiverRate{true};

private:
    static video::SendBacklog::Limits backlogLimits();

    std::mutex backlogMutex_;
    video::SendBacklog backlog_{backlogLimits()};
    video::EncoderRateRule rateRule_{{}, 20};
    double lastLookAt_ = 0;  // s (steady clock) of the last look with TCP_INFO
    uint64_t lastWindowLimitedUs_ = 0;
};

// The rate `settings` configure, as the rate rule counts it.
video::EncoderRateChoice configuredRate(const H264EncoderSettings& settings);

}  // namespace kelvra
