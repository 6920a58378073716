#pragma once
// The primary monitor's place and size, kept current without asking the X server each time.
//
// One X connection per display for the whole process, opened on first use and kept: it follows
// RandR screen, output and CRTC changes (read when the connection's socket becomes readable on
// the main event loop) and refreshes the rectangle then. Reading the rectangle is a plain look-up,
// so a receiver that sends encoder settings every second costs no X round trip, and a display
// that cannot be reached for a moment (a full client table, a restarting server) does not turn
// a known screen into 0 x 0: the last known rectangle stays until the connection is back.
//
// Main thread only.
#include <map>
#include <memory>
#include <string>

#include "Platform/ScreenCapture.h"

class QSocketNotifier;

namespace kelvra {

class ScreenGeometry {
public:
    static ScreenGeometry& shared();
    ~ScreenGeometry();

    // The primary monitor of `display` (DISPLAY when empty), as last known. Empty only when the
    // display has never been reached; a failed reach is retried at the next call.
    ScreenRect primaryMonitor(const std::string& display);

private:
    ScreenGeometry() = default;
    struct Watch {
        std::unique_ptr<ScreenCapture> capture;
        std::unique_ptr<QSocketNotifier> notifier;
        ScreenRect primary;
    };
    bool open(const std::string& display, Watch& watch);
    void onEvents(const std::string& display);

    std::map<std::string, Watch> watches_;
};

}  // namespace kelvra
