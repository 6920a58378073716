#pragma once
// What an RTSP session needs of the parts it starts: the video sender, the sound sender and the
// reverse-control client, and the factory that makes them. The session reaches each part only
// through these interfaces, so a test can hand it recording doubles. The application's factory
// lives with the connected session (ConnectSucceedView/CastPartsFactory.h), above the senders.
#include <QtGlobal>

#include <memory>

#include "Global/Device.h"
#include "Rtsp/MirrorSocketStatus.h"

namespace kelvra {

// The video sender: VideoSession (capture-session sender) and VideoDisplaySession (display-stream
// sender) both offer it. Called on the main thread.
class VideoSender {
public:
    virtual ~VideoSender() = default;
    // Connects to the receiver's video port and starts capture once connected.
    virtual void startMrror() = 0;
    // Closes the video connection, if any, without reporting it.
    virtual void stopMirror() = 0;
    // The callback that receives MIRROR_SOCKET_CONNECT_FAILED when the video connection ends unasked.
    virtual void setMonitorCallback(MirrorMonitorCallback callback) = 0;
    virtual void setPauseResumeMark(bool pause) = 0;
    virtual void setPauseCast(bool pause) = 0;
    virtual bool pauseCast() const = 0;
    virtual bool isBusy() const = 0;
};

// The sound sender (AudioSession), made with the receiver's audio data port.
class SoundSender {
public:
    virtual ~SoundSender() = default;
    virtual void start() = 0;
    virtual void stop() = 0;
    virtual void setPauseCast(bool pause) = 0;
};

// The reverse-control client (RemoteController).
class ReverseControl {
public:
    virtual ~ReverseControl() = default;
    virtual void startController() = 0;
    virtual void stopController() = 0;
};

// Makes the parts of one cast. The session picks the video sender by the processor brand:
// "Apple" asks for makeVideoSession, anything else for makeVideoDisplaySession.
class CastPartsFactory {
public:
    virtual ~CastPartsFactory() = default;
    virtual std::shared_ptr<VideoSender> makeVideoSession(const DeviceRef& device) = 0;
    virtual std::shared_ptr<VideoSender> makeVideoDisplaySession(const DeviceRef& device) = 0;
    virtual std::shared_ptr<SoundSender> makeAudioSession(const DeviceRef& device,
                                                          quint16 dataPort) = 0;
    virtual std::shared_ptr<ReverseControl> makeRemoteController(const DeviceRef& device) = 0;
};

}  // namespace kelvra
