#pragma once
// A moving picture on an X display for tests and benchmarks: a desktop-like background (gradient,
// windows with lines of small marks) and an 800 x 600 "window" (smaller on small screens) that
// moves across it, redrawn `rate` times a second by a thread of its own. Deterministic.
#include <atomic>
#include <string>
#include <thread>

namespace kelvra::test {

class MovingPattern {
public:
    // What moves: the window; a 64 x 64 square; the whole screen (the background pans sideways,
    // 16 pixels a step, as a scrolled page or a video would change every pixel); or nothing but a
    // 2 x 24 text cursor blinking once a second (half a second shown) on the still picture (a slide being edited).
    enum class Motion { Window, SmallSquare, FullScreen, BlinkingCursor };

    MovingPattern() = default;
    ~MovingPattern() { stop(); }
    MovingPattern(const MovingPattern&) = delete;
    MovingPattern& operator=(const MovingPattern&) = delete;

    // Paints the background and starts moving; false when the display cannot be opened.
    bool start(const std::string& display, int width, int height, double rate,
               Motion motion = Motion::Window);
    void stop();
    // Draws one still picture (the background with the window at its start) and returns; no thread.
    bool paintStill(const std::string& display, int width, int height);

    int framesDrawn() const { return frames_; }
    // CPU time used by the drawing thread, in ms (benchmarks subtract it).
    double threadCpuMs() const { return cpuMs_.load(); }

private:
    std::atomic<bool> stop_{false};
    std::atomic<int> frames_{0};
    std::atomic<double> cpuMs_{0};
    std::thread thread_;
};

}  // namespace kelvra::test
