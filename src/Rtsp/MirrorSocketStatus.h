#pragma once
// The states of a cast's connections, as its monitor callback reports them.
//
// Order: -6 is reported alone and the RTSP client stays busy; -7 always follows a -1; -8 is
// reported before the RTSP connection is closed, and the close then reports -1 unless the consumer
// stopped the cast from within its -8 callback.
#include <cstdint>
#include <functional>

namespace kelvra {

enum MirrorSocketStatus : int32_t {
    MIRROR_SOCKET_CONNECT_SUCCESS = 0,       // the RTSP connection is up (before SETUP is sent)
    MIRROR_SOCKET_CONNECT_FAILED = -1,       // a connection ended that nobody asked to close
    MIRROR_SOCKET_CLOSE_BY_TIMEOUT = -6,     // the RTSP connect did not complete in time
    MIRROR_SOCKET_CLOSE_BY_SERVEREXIT = -7,  // the receiver closed the RTSP connection
    MIRROR_SOCKET_CLOSE_BY_HEARTBEAT_TIMEOUT = -8,  // the receiver stopped answering
    // Reported by a video sender, once per capture: the screen cannot be read (a Wayland session
    // whose screen stream ended or failed, or that shows this program no picture). Nothing was
    // sent from it; the cast goes on until the consumer stops it.
    MIRROR_SCREEN_UNREADABLE = -9,
    // Reported by a video sender, once per capture: its encoder cannot be opened (again, for
    // another thread count or the receiver's new settings), so no frame comes any more. The cast
    // goes on until the consumer stops it.
    MIRROR_ENCODER_FAILED = -10,
};

// Called on the main thread with one MirrorSocketStatus value. The consumer may stop the cast, or
// release the client, from inside the call.
using MirrorMonitorCallback = std::function<void(int32_t status)>;

}  // namespace kelvra
