#pragma once
// A PipeWire video source made inside the test, as a desktop's screen-cast stream is made: a
// driving output stream of BGRx pictures of a fixed size in shared memory, sent only when the
// test paints, each with damage metadata naming what changed (or, when asked, without it). Each
// picture goes out in a graph cycle of its own, and a call that sends one returns once that cycle
// ended: pictures queued back to back would be lost (PipeWire 0.3.65).
//
// Its own PipeWire loop thread; the calls come from the test's thread.
#include <QString>

#include <cstdint>
#include <memory>
#include <vector>

#include "Platform/ScreenCapture.h"

namespace kelvra::test {

class TestVideoProducer {
public:
    // `remoteFd`: a socket connected to the daemon (taken). `buffers`: how many buffers the
    // stream has. `memfdBuffers`: the stream makes its buffers itself, each in a memfd of its own,
    // as a desktop's stream does (else PipeWire makes them, one block of memory for all).
    TestVideoProducer(int remoteFd, int width, int height, bool damageMetadata = true,
                      int buffers = 4, bool memfdBuffers = false);
    ~TestVideoProducer();

    // Connects the stream and waits until it has a node id; false (with the reason) otherwise.
    bool start(QString* error = nullptr);
    uint32_t nodeId() const;
    // A consumer is linked and the stream runs.
    bool streaming() const;

    // Fills `rect` of the picture with `rgb` (0xRRGGBB) and sends the picture, its damage `rect`.
    void paint(const ScreenRect& rect, uint32_t rgb);
    // Copies `parts` of `bgrx` (a whole picture of the stream's size, rows `stride` bytes apart)
    // into the picture and sends it, its damage `parts`.
    void put(const uint8_t* bgrx, int stride, const std::vector<ScreenRect>& parts);
    // Sends a buffer without data (nothing new).
    void sendNothingNew();
    // Pictures handed to PipeWire so far.
    int sent() const;

    struct Impl;

private:
    std::unique_ptr<Impl> d;
};

}  // namespace kelvra::test
