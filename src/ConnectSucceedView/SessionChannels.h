#pragma once
// The channels of one connection besides the cast: the master-control channel (TCP 57395) for a
// receiver that takes part in master control, the direct-cast heartbeat (TCP 51060) unless the
// receiver is a Windows receiver or a Zopi box, and the link-quality ping.
//
// The connected session owns one per connection, opens it with the receiver's record when the
// connection starts, and closes it at the end: the heartbeats and the ping stop, and the
// master-control channel loses its delegate. What the channels hear goes to the delegates the
// session gives (both hand their events to the main queue first).
//
// Main thread, except pingTV(), which runs on the ping queue.
#include <QString>

#include <cstdint>
#include <functional>
#include <memory>

#include "ConnectSucceedView/DirectCastHeartbeat.h"
#include "ConnectSucceedView/MasterControlChannel.h"
#include "Global/Device.h"

namespace kelvra {

class LinkQuality;

class SessionChannels {
public:
    // Receives the link-quality image to show; called on the main queue.
    using ImageHandler = std::function<void(const QString& imageName)>;

    // `directCastPeriodSeconds`: the direct-cast heartbeat's tick (1.0 in the application).
    explicit SessionChannels(MasterControlTiming masterControl = {},
                             double directCastPeriodSeconds = 1.0);
    ~SessionChannels();
    SessionChannels(const SessionChannels&) = delete;
    SessionChannels& operator=(const SessionChannels&) = delete;

    // Opens the channels to `receiver`: the master-control channel when `masterControl` says so
    // (reporting to `masterDelegate`), the direct-cast heartbeat when `directCast` says so
    // (reporting to `directDelegate`, which must outlive close()), and the link-quality ping on the
    // ping queue (its images to `showImage`).
    void open(const DeviceRef& receiver, bool masterControl, MasterControlChannelDelegate* masterDelegate,
              bool directCast, DirectCastHeartbeatDelegate* directDelegate, ImageHandler showImage);
    // The first part of the end of the connection: the ping and the direct-cast heartbeat stop.
    void stopHeartbeatAndPing();
    // The last part: the ping is stopped once more on the ping queue, and the master-control
    // heartbeat stops.
    void close();

    // The master-control channel's own operations (nothing without the channel).
    void startMasterControlRelated();
    void sendClientInformation();
    void MasterConStopTimer();
    // Replaces the main control socket (port 8121) to `ip`; its replies reach the master-control
    // reader.
    void adjustSockConfig(const QString& ip);
    // Starts the link-quality ping to the receiver; runs on the ping queue.
    void pingTV();
    // The first reply of each direct-cast socket is read as master-control input, line by line.
    void readDirectCastLine(const QByteArray& line);
    // Whether the receiver offers its screen for preview (0 no; 0 without master control).
    int64_t supportMirrorType() const;

    std::shared_ptr<MasterControlChannel> masterControlChannel() const { return masterControl_; }
    std::shared_ptr<DirectCastHeartbeat> directCastHeartbeat() const { return directCast_; }

private:
    const MasterControlTiming timing_;
    const double directCastPeriodSeconds_;
    QString host_;
    std::shared_ptr<MasterControlChannel> masterControl_;
    std::shared_ptr<DirectCastHeartbeat> directCast_;
    std::shared_ptr<LinkQuality> linkQuality_;
};

}  // namespace kelvra
