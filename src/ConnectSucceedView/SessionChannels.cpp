/*
 * Opens, feeds and stops the side channels of a connection. open() creates each channel the
 * receiver and the flags call for, so the other methods test their pointer first and do nothing,
 * or return 0, for a channel that is absent. At the end stopHeartbeatAndPing() comes first and
 * close() last, while the destructor stops whatever still exists.
 */
#include "ConnectSucceedView/SessionChannels.h"

#include "ConnectSucceedView/LinkQuality.h"
#include "Global/KelvraGlobal.h"
#include "Platform/Log.h"

namespace kelvra {

SessionChannels::SessionChannels(MasterControlTiming masterControl, double directCastPeriodSeconds)
    : timing_(masterControl), directCastPeriodSeconds_(directCastPeriodSeconds) {}

SessionChannels::~SessionChannels() {
    if (directCast_) directCast_->stop();
    if (linkQuality_) linkQuality_->stopPing();
    if (masterControl_) {
        // The delegate goes first, because the channel is shared and may outlive this object;
        // events from the shutdown must not reach the session.
        masterControl_->setDelegate(nullptr);
        masterControl_->MasterConStopTimer();
        masterControl_->close();
    }
}

void SessionChannels::open(const DeviceRef& receiver, bool masterControl,
                           MasterControlChannelDelegate* masterDelegate, bool directCast,
                           DirectCastHeartbeatDelegate* directDelegate, ImageHandler showImage) {
    // Stays empty without a receiver, which is what makes pingTV() do nothing in that case.
    host_ = receiver ? receiver->mHostIp() : QString();
    // The master-control channel, for a receiver that takes part in master control.
    if (receiver && masterControl) {
        masterControl_ = MasterControlChannel::create(host_, timing_);
        masterControl_->setDelegate(masterDelegate);
        masterControl_->start();
        KCONSOLE("this server support masterControl!");
    }
    // The direct-cast heartbeat.
    if (receiver && directCast) {
        directCast_ = DirectCastHeartbeat::create(host_, directDelegate, directCastPeriodSeconds_);
        directCast_->start();
    }
    // The link-quality ping, on the ping queue.
    linkQuality_ = LinkQuality::create(std::move(showImage));
    // The queued work holds its own reference to the ping object and its own copy of the host, so
    // it stays valid if this object is destroyed before it runs.
    if (const std::shared_ptr<SerialQueue> queue = KelvraGlobal::getPingQueue()) {
        if (receiver)
            queue->async([quality = linkQuality_, host = host_] { quality->runWithHostName(host); });
        else
            KLOG_WARN("pingTV: no chosen receiver");
    }
}

void SessionChannels::stopHeartbeatAndPing() {
    if (linkQuality_) linkQuality_->stopPing();
    if (directCast_) directCast_->stop();
}

void SessionChannels::close() {
    // This stop is queued behind the start from open(). A start still waiting when
    // stopHeartbeatAndPing() ran is therefore stopped as well.
    if (const std::shared_ptr<SerialQueue> queue = KelvraGlobal::getPingQueue();
        queue && linkQuality_)
        queue->async([quality = linkQuality_] { quality->stopPing(); });
    MasterConStopTimer();
    if (masterControl_) masterControl_->close();
}

void SessionChannels::startMasterControlRelated() {
    if (masterControl_) masterControl_->startMasterControlRelated();
}

void SessionChannels::sendClientInformation() {
    if (masterControl_) masterControl_->sendClientInformation();
}

void SessionChannels::MasterConStopTimer() {
    if (masterControl_) masterControl_->MasterConStopTimer();
}

void SessionChannels::adjustSockConfig(const QString& ip) {
    // The main control socket's replies go to the same reader as the master-control lines.
    KelvraGlobal::CreateSocket(ip, KelvraGlobal::controlPorts().mainControl, masterControl_);
}

void SessionChannels::pingTV() {
    if (linkQuality_ && !host_.isEmpty()) linkQuality_->runWithHostName(host_);
}

void SessionChannels::readDirectCastLine(const QByteArray& line) {
    // The local reference keeps the channel alive for the length of the call.
    if (const std::shared_ptr<MasterControlChannel> channel = masterControl_)
        channel->readDirectCastLine(line);
}

int64_t SessionChannels::supportMirrorType() const {
    return masterControl_ ? masterControl_->supportMirrorType() : 0;
}

}  // namespace kelvra
