#pragma once
// One cast as the connected session drives it: the RTSP session with the receiver and the senders
// it starts. The session reaches it only through this interface and makes it through the factory
// below, so a test can hand the session a scripted cast.
#include <cstdint>
#include <functional>
#include <memory>

#include "Global/Device.h"

namespace kelvra {

// MirrorSocketStatus codes as the monitor callback reports them.
namespace cast_status {
inline constexpr int32_t kConnectSuccess = 0;           // the RTSP connection is up
inline constexpr int32_t kConnectFailed = -1;           // a connection ended that nobody asked to close
inline constexpr int32_t kCloseByTimeout = -6;          // the RTSP connect did not complete in time
inline constexpr int32_t kCloseByServerExit = -7;       // the receiver closed the RTSP connection
inline constexpr int32_t kCloseByHeartbeatTimeout = -8; // the receiver stopped answering
// The first OPTIONS reply of the session: the receiver is casting our picture. Not a code of the
// RTSP session itself; the session's cast client reports it once per cast.
inline constexpr int32_t kFirstHeartbeatReply = 1;
}  // namespace cast_status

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

// The factory the session uses: the application's own RTSP client unless a test replaced it.
CastClientFactory castClientFactory();
// Replaces the factory; an empty one restores the application's (tests).
void setCastClientFactoryForTesting(CastClientFactory factory);

}  // namespace kelvra
