#pragma once
// What the first window needs and can be made ready beside the rest of the start.
//
// Two things the first window waits for depend neither on it nor on the display:
//   - the font library's configuration and caches, read when the first text is laid out (about
//     10 ms here);
//   - the image-format plug-ins: the first icon a style makes from a file asks every plug-in of
//     the system whether it knows the file, loading them all (and their libraries).
// The fonts are read on a helper thread from before the application object exists until just
// after (the main thread connects to the display meanwhile); the plug-ins, which need the
// application object, are loaded on another helper thread while the main thread goes on with the
// start. Qt guards its plug-in loader itself, so a window that needs a plug-in first simply waits
// for it.
//
// Threads: made, told and dropped on the main thread; the helpers touch only the font library and
// Qt's image reading, which are safe to use from any thread.
#include <thread>

namespace kelvra {

class StartWarmUp {
public:
    // Starts reading the font configuration. Make it before the application object.
    StartWarmUp();
    // Joins what still runs (join()).
    ~StartWarmUp();
    StartWarmUp(const StartWarmUp&) = delete;
    StartWarmUp& operator=(const StartWarmUp&) = delete;

    // Once the application object exists: waits for the fonts, then starts loading the image-format
    // plug-ins.
    void applicationReady();
    // Waits for both helpers; call it before the application object goes.
    void join();

private:
    std::thread fonts_;
    std::thread imageFormats_;
};

}  // namespace kelvra
