#pragma once
// A virtual screen added to the X desktop through RandR: the screen's framebuffer grows to the
// right of what the outputs show, and a RandR 1.5 monitor of the chosen size is declared over the
// new region, so that desktops place windows there and capture can take it. Where the framebuffer
// cannot grow (the server's maximum size, or a server such as Xvfb that keeps its size) but the
// screen already holds a free region to the right of every monitor, the monitor is declared there.
// Otherwise creation fails and says why.
//
// The server reports the new monitor with a RandR notification (a screen change when the screen
// grew); some servers (Xvfb) send none for a monitor alone. takeEvents() reads the connection's
// events and, at its first call after the creation and after every RandR notification, asks the
// server whether the monitor is listed: true once it is (enabled).
//
// Thread contract: one thread at a time (the main thread in the application).
#include <cstdint>
#include <memory>
#include <string>

#include "Platform/ScreenCapture.h"

namespace kelvra {

class VirtualDisplay {
public:
    VirtualDisplay();
    ~VirtualDisplay();  // removes the monitor and gives the grown framebuffer back
    VirtualDisplay(const VirtualDisplay&) = delete;
    VirtualDisplay& operator=(const VirtualDisplay&) = delete;

    // Adds the monitor on `display` (":N"; $DISPLAY when empty). False with `error` set when the
    // server cannot take it; nothing is changed then.
    bool create(const std::string& display, const std::string& name, int width, int height,
                std::string* error = nullptr);
    void destroy();

    // The monitor's id (the X atom of its name); 0 when none.
    uint32_t id() const;
    // Where the monitor lies on the root window.
    ScreenRect rect() const;

    // The X connection's descriptor, readable when the server has sent events; -1 when none.
    int connectionFd() const;
    // Reads what the server sent; true when the server lists the monitor (see above).
    bool takeEvents();

    // Whether `display` could take a `width` x `height` virtual display now, without changing
    // anything; `why` says what stands in the way.
    static bool canCreate(const std::string& display, int width, int height,
                          std::string* why = nullptr);

private:
    struct Impl;
    std::unique_ptr<Impl> d_;
};

}  // namespace kelvra
