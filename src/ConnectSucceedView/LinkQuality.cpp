/*
 * Turns echo outcomes into the name of a signal image and hands it to the image handler on the
 * main queue. runWithHostName() makes and starts the pinger, whose callbacks reach this object
 * through a weak reference and lead to show(). mutex_ guards ping_ and stopped_; once stopPing()
 * has set stopped_, no further pinger is made and images still queued are dropped.
 */
#include "ConnectSucceedView/LinkQuality.h"

#include "Global/KelvraGlobal.h"
#include "Platform/Log.h"
#include "Platform/MainQueue.h"
#include "Platform/SerialQueue.h"

namespace kelvra {

namespace {

constexpr double kPingTimeoutSeconds = 3.0;
constexpr double kPingPeriodSeconds = 0.9;

std::shared_ptr<Pinger> makeIcmpPinger(const QString& host,
                                       std::weak_ptr<PingerDelegate> delegate) {
    QueueRef queue = KelvraGlobal::getPingQueue();
    if (!queue) {
        // The ping queue is made at start-up; without it the pinger gets a queue of its own.
        KLOG_WARN("no ping queue; the pinger runs on a queue of its own");
        queue = SerialQueue::create("com.KelvraPub.PingQueue");
    }
    Pinger::Options options;
    options.timeoutSeconds = kPingTimeoutSeconds;
    options.periodSeconds = kPingPeriodSeconds;
    return Pinger::create(host, std::move(delegate), std::move(queue), options);
}

}  // namespace

// The outcome is tested first: a time-out comes with the default echoSeconds of 0, which would
// otherwise count as 0 ms and give green. For replies, 0.03 s is 30 ms and green, 0.072 s is 72 ms
// and yellow, 0.12 s is 120 ms and red.
QString signalImageName(PingOutcome outcome, double echoSeconds) {
    if (outcome != PingOutcome::Reply) return kSignalRed;
    const double ms = echoSeconds * 1000;
    if (ms > 100) return kSignalRed;
    if (ms < 50) return kSignalGreen;
    return kSignalYellow;
}

std::shared_ptr<LinkQuality> LinkQuality::create(ImageHandler showImage, PingerFactory factory) {
    return std::shared_ptr<LinkQuality>(new LinkQuality(std::move(showImage), std::move(factory)));
}

LinkQuality::LinkQuality(ImageHandler showImage, PingerFactory factory)
    : showImage_(std::move(showImage)),
      factory_(factory ? std::move(factory) : PingerFactory(&makeIcmpPinger)) {}

void LinkQuality::runWithHostName(const QString& host) {
    std::shared_ptr<Pinger> pinger;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (ping_ || stopped_) return;
        pinger = factory_(host, weak_from_this());
        if (!pinger) return;
        ping_ = pinger;  // kept after a failed set-up too: one pinger per connection
    }
    // Set-up runs after mutex_ is released: a failure reported from within it would enter
    // pingerDidFail(), which locks the same non-recursive mutex.
    QString why;
    if (!pinger->setup(&why)) {
        KCONSOLE("failed to start ping");
        KLOG_WARN("ping {}: {}", host.toStdString(), why.toStdString());
        return;
    }
    pinger->startPinging();
}

std::shared_ptr<Pinger> LinkQuality::takePinger() {
    std::lock_guard<std::mutex> lock(mutex_);
    // Set even when there is no pinger yet, so that a later runWithHostName() finds the indicator
    // ended.
    stopped_ = true;
    return std::exchange(ping_, nullptr);
}

void LinkQuality::stopPing() {
    if (std::shared_ptr<Pinger> pinger = takePinger()) pinger->stop();
}

bool LinkQuality::hasPinger() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return ping_ != nullptr;
}

void LinkQuality::show(const QString& imageName) {
    std::weak_ptr<LinkQuality> weak = weak_from_this();
    MainQueue::runAsync([weak, imageName] {
        std::shared_ptr<LinkQuality> self = weak.lock();
        if (!self || !self->showImage_) return;
        {
            // stopped_ is read when the image's turn comes, not when it is queued. The lock ends
            // before the handler runs, so the handler may itself call stopPing() or hasPinger().
            std::lock_guard<std::mutex> lock(self->mutex_);
            if (self->stopped_) return;
        }
        self->showImage_(imageName);
    });
}

void LinkQuality::pingerDidFail(Pinger& pinger, const QString& error) {
    KLOG_ERROR("ping {} failed: {}", pinger.host().toStdString(), error.toStdString());
    std::shared_ptr<Pinger> failed;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // A pinger that stopPing() has already taken is not stopped again here. stopped_ is left
        // as it is, so a failure alone does not discard queued images.
        if (ping_.get() == &pinger) failed = std::exchange(ping_, nullptr);
    }
    if (failed) failed->stop();
}

void LinkQuality::pingerDidSend(Pinger&, const PingSummary&) {}

void LinkQuality::pingerDidFailToSend(Pinger& pinger, const PingSummary& summary,
                                      const QString& error) {
    KLOG_WARN("ping {} seq {}: could not send: {}", pinger.host().toStdString(),
              summary.sequenceNumber, error.toStdString());
}

void LinkQuality::pingerDidReceiveReply(Pinger& pinger, const PingSummary& summary) {
    const QString image = signalImageName(PingOutcome::Reply, summary.echoSeconds);
    const double ms = summary.echoSeconds * 1000;
    // Only slow and yellow replies are logged: 350 ms as slow, 70 ms with its time, while 200 ms
    // turns the image red without a line.
    if (ms > 300) {
        KLOG_INFO("ping {} seq {}: slow reply, {:.1f} ms", pinger.host().toStdString(),
                  summary.sequenceNumber, ms);
    } else if (image == kSignalYellow) {
        KLOG_INFO("ping {} seq {}: {:.1f} ms", pinger.host().toStdString(), summary.sequenceNumber,
                  ms);
    }
    show(image);
}

void LinkQuality::pingerDidReceiveUnexpectedReply(Pinger&, const PingSummary&) {
    show(signalImageName(PingOutcome::UnexpectedReply));
}

void LinkQuality::pingerDidTimeout(Pinger&, const PingSummary&) {
    show(signalImageName(PingOutcome::Timeout));
}

}  // namespace kelvra
