#pragma once
// A private X server for tests and benchmarks: Xvfb on a display number of its own choosing
// (-displayfd, so parallel runs never collide), no TCP, stopped when the object goes.
// Start it from the thread that will outlive it (the server is told to end when that thread does).
#include <string>
#include <sys/types.h>
#include <vector>

namespace kelvra::test {

class PrivateXvfb {
public:
    PrivateXvfb() = default;
    ~PrivateXvfb();
    PrivateXvfb(const PrivateXvfb&) = delete;
    PrivateXvfb& operator=(const PrivateXvfb&) = delete;

    // Starts `Xvfb :N -screen 0 WxHxDEPTH -nolisten tcp [extra...]` and waits until it accepts
    // clients.
    bool start(int width = 1920, int height = 1080, int depth = 24,
               const std::vector<std::string>& extra = {});
    void stop();
    bool isRunning() const { return pid_ > 0; }

    // ":N", for xcb_connect or DISPLAY.
    const std::string& display() const { return display_; }
    const std::string& errorString() const { return error_; }

private:
    pid_t pid_ = -1;
    std::string display_;
    std::string error_;
};

}  // namespace kelvra::test
