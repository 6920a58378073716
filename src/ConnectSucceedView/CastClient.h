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

// What the monitor callback of a cast reports: the MirrorSocketStatus codes of the RTSP session,
// and kFirstHeartbeatReply once, when the receiver first answers the session's heartbeat (the cast
// is alive).
namespace cast_status {
inline constexpr int32_t kFirstHeartbeatReply = 1;
}  // namespace cast_status

class CastPartsFactory;
struct RTSPClientTiming;
struct RTSPClientContext;

class CastClient {
public:
    using MonitorCallback = std::function<void(int32_t status)>;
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

// The factory the session uses: the application's own RTSP client unless a test replaced it.
CastClientFactory castClientFactory();
// Replaces the factory; an empty one restores the application's (tests).
void setCastClientFactoryForTesting(CastClientFactory factory);

}  // namespace kelvra
