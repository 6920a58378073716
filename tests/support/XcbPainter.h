#pragma once
// Draws on an X display for tests and benchmarks: rectangles and pictures on the root window or
// on windows of its own, pointer moves, and a round trip that makes sure the server has done it.
#include <cstdint>
#include <memory>
#include <string>

namespace kelvra::test {

class XcbPainter {
public:
    XcbPainter();
    ~XcbPainter();
    XcbPainter(const XcbPainter&) = delete;
    XcbPainter& operator=(const XcbPainter&) = delete;

    bool open(const std::string& display);
    uint32_t root() const;

    // Colours are 0xRRGGBB.
    void fillRect(uint32_t drawable, int x, int y, int width, int height, uint32_t rgb);
    // `bgrx` holds width * height pixels (B, G, R, X bytes), rows without padding.
    void putImage(uint32_t drawable, int x, int y, int width, int height, const uint8_t* bgrx);
    // A pixmap of the root's depth, filled from `bgrx` (may be null); freed with the painter.
    uint32_t createPixmap(int width, int height, const uint8_t* bgrx);
    void copyArea(uint32_t source, uint32_t destination, int srcX, int srcY, int dstX, int dstY,
                  int width, int height);
    // A mapped child window of the root, painted `rgb`.
    uint32_t createWindow(int x, int y, int width, int height, uint32_t rgb);
    void warpPointer(int x, int y);
    // Declares a RandR monitor (1.5) named `name` covering the rectangle, primary or not; false
    // when the server cannot. Stands for a second screen or a chosen primary one.
    bool setMonitor(const std::string& name, int x, int y, int width, int height, bool primary);
    // The same, taking over the server's first output: its automatic monitor (on Xvfb the whole
    // screen) gives way, so the rest of the screen lies outside every monitor.
    bool setMonitorOverFirstOutput(const std::string& name, int x, int y, int width, int height);
    void deleteMonitor(const std::string& name);
    // Waits until the server has carried out everything sent so far.
    void sync();

private:
    struct Impl;
    std::unique_ptr<Impl> d;
};

}  // namespace kelvra::test
