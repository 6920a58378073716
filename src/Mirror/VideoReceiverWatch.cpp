/*
 * Turns looks at a connection's TCP state into two answers: whether a new picture must be held
 * back, and what rate the encoder should use. Each look is read from the socket first, then judged
 * under the mutex, where the backlog's read rate and the time held back feed the rate rule. A new
 * connection needs resetBacklog() before its first look.
 */
#include "Mirror/VideoReceiverWatch.h"

#include <algorithm>
#include <chrono>
#include <optional>

#include "Platform/AsyncSocket.h"

namespace kelvra {

bool VideoReceiverWatch::kernelBacklogged(AsyncSocket& socket) {
    std::optional<TcpSendInfo> info = socket.sendInfo();
    // Without TCP_INFO only the unsent bytes decide; neither rule learns from such a look.
    if (!info) return socket.kernelUnsentBytes() > kKernelQueueLimit;
    video::ConnectionLook look;
    if (!receiverBacklog) info->hasPeerWindow = false;  // unsent bytes only (benchmarks)
    look.at =
        std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
    look.unsentBytes = info->notSentBytes;
    look.hasPeerWindow = info->hasPeerWindow;
    look.peerWindow = info->peerWindow;
    look.bytesAcked = info->bytesAcked;
    look.sinceAck = double(info->msSinceLastAck) / 1000.0;
    look.hasWindowLimited = info->hasWindowLimited;
    look.windowLimitedUs = info->windowLimitedUs;
    std::lock_guard<std::mutex> lock(backlogMutex_);
    const bool hold = backlog_.holdBack(look);
    // How long the receiver held the connection back since the last look: its window full
    // while data waited, or all of it while it holds more than it reads within the budget.
    double heldBack = 0;
    if (lastLookAt_ > 0 && look.at > lastLookAt_) {
        const double since = look.at - lastLookAt_;
        // With looks 0.05 s apart, a counter grown by 20,000 us gives 0.02 s; growth of 80,000 us
        // is capped at 0.05 s. The >= test keeps the unsigned subtraction from wrapping.
        if (backlog_.receiverBehind(look))
            heldBack = since;
        else if (info->hasWindowLimited && info->windowLimitedUs >= lastWindowLimitedUs_)
            heldBack = std::min(since, double(info->windowLimitedUs - lastWindowLimitedUs_) / 1e6);
    }
    lastLookAt_ = look.at;
    lastWindowLimitedUs_ = info->windowLimitedUs;
    if (followReceiverRate) rateRule_.observe(look.at, backlog_.readRate(), heldBack);
    return hold;
}

void VideoReceiverWatch::resetBacklog() {
    std::lock_guard<std::mutex> lock(backlogMutex_);
    backlog_ = video::SendBacklog(backlogLimits());
    // Keeps the configured rate and fps but drops what was learnt from the previous connection.
    rateRule_ = video::EncoderRateRule(rateRule_.configured(), rateRule_.fps());
    // Zero marks that no earlier look exists, so the time between connections never counts as held
    // back.
    lastLookAt_ = 0;
    lastWindowLimitedUs_ = 0;
}

void VideoReceiverWatch::configureRate(const video::EncoderRateChoice& configured, int fps) {
    std::lock_guard<std::mutex> lock(backlogMutex_);
    rateRule_.setConfigured(configured, fps);
}

video::EncoderRateChoice VideoReceiverWatch::rateChoice() {
    std::lock_guard<std::mutex> lock(backlogMutex_);
    return rateRule_.choice();
}

video::SendBacklog::Limits VideoReceiverWatch::backlogLimits() {
    video::SendBacklog::Limits limits;
    limits.unsentBytes = kKernelQueueLimit;
    limits.budget = kReceiverBacklogBudget;
    return limits;
}

video::EncoderRateChoice configuredRate(const H264EncoderSettings& settings) {
    video::EncoderRateChoice rate;
    rate.averageBitRate = settings.averageBitRate;
    // Both must be positive, which also rules out dividing by zero. For example, 1,000,000 bytes
    // per 2 s give 4,000,000 bit/s and a buffer of 8,000,000 bits.
    if (settings.dataRateLimitBytes > 0 && settings.dataRateLimitSeconds > 0) {
        rate.maxBitRate = settings.dataRateLimitBytes * 8 / settings.dataRateLimitSeconds;
        rate.bufferBits = settings.dataRateLimitBytes * 8;
    }
    return rate;
}

}  // namespace kelvra
