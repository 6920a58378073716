#pragma once
// One cast as the connected session drives it: the RTSP session with the receiver and the senders
// it starts. The session reaches it only through this interface and makes it through the factory
// below, so a test can hand the session a scripted cast.
#include <cstdint>
#include <functional>
#include <memory>

#include "Global/Device.h"
#include "Rtsp/MirrorSocketStatus.h"

namespace kelvra {

// What the monitor callback of a cast reports: the states of the RTSP session's connections (with
// the values of MirrorSocketStatus), and once, when the receiver first answers the session's
// heartbeat, that the cast is alive.
enum class CastEvent : int32_t {
    Connected = MIRROR_SOCKET_CONNECT_SUCCESS,           // the RTSP connection is up
    ConnectionLost = MIRROR_SOCKET_CONNECT_FAILED,       // a connection ended unasked
    ConnectTimedOut = MIRROR_SOCKET_CLOSE_BY_TIMEOUT,    // the RTSP connect did not complete
    ReceiverClosed = MIRROR_SOCKET_CLOSE_BY_SERVEREXIT,  // the receiver closed the RTSP connection
    HeartbeatTimedOut = MIRROR_SOCKET_CLOSE_BY_HEARTBEAT_TIMEOUT,  // the receiver stopped answering
    ScreenUnreadable = MIRROR_SCREEN_UNREADABLE,  // the screen cannot be read: nothing to cast
    EncoderFailed = MIRROR_ENCODER_FAILED,        // the video encoder failed: no frame comes
    FirstHeartbeatReply = 1,                      // the receiver answered the heartbeat
};

class CastPartsFactory;
struct RTSPClientTiming;
struct RTSPClientContext;

class CastClient {
public:
    using MonitorCallback = std::function<void(CastEvent event)>;
    virtual ~CastClient() = default;
    // Main thread: the callback may stop the cast or drop the client from inside the call.
    virtual void setMonitorCallback(MonitorCallback callback) = 0;
    virtual void startMrror() = 0;
    virtual void stopMirror() = 0;
    virtual bool isBusy() const = 0;
    virtual void setMirrorPause(bool pause) = 0;
    virtual bool getPauseMark() const = 0;
    virtual void sendScreenChange() = 0;
};

using CastClientFactory = std::function<std::shared_ptr<CastClient>(const DeviceRef& device)>;

// What an RTSP session of this process is told: the processor brand and the cast source, as
// KelvraGlobal holds them.
RTSPClientContext rtspClientContext();

// A cast over the application's RTSP client, with the given parts factory (the application's when
// none) and timing.
std::shared_ptr<CastClient> makeRTSPCastClient(const DeviceRef& device,
                                               std::shared_ptr<CastPartsFactory> parts,
                                               const RTSPClientTiming& timing);

// The factory the session uses: the application's own RTSP client.
CastClientFactory castClientFactory();

}  // namespace kelvra
