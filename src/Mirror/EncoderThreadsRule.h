#pragma once
// When the video senders encode with a second encoder thread: only while one thread cannot keep
// up with the frame rate. A second thread splits each frame into two slices; it shortens a
// frame's encode only where the slices' work outweighs the encoder's serial part, and it costs
// processor time on every frame (at 20 fps about a tenth more per frame), so one thread is the
// rule and two the exception.
//
// The rule looks at the encode time of each frame (wall time: the time the frame waits in the
// encoder, preemption by other programs included) in windows of one second of frames. The
// window's median decides, so a key frame or a single preemption does not:
//   one thread:  median above kUpShare of the frame interval          -> two threads
//   two threads: median below kDownShare of the frame interval in
//                kDownWindows windows in a row                         -> one thread
// The gap between the two shares keeps the rule from going back and forth (two threads are at
// most twice as fast as one: a median just below kUpShare with one thread stays above kDownShare
// with two unless two threads more than double the speed). The window after a change is not
// counted: the new encoder starts with a key frame.
//
// A plain value type: no clock, no I/O; one thread at a time (the senders' encode stage).
#include <vector>

namespace kelvra::video {

class EncoderThreadsRule {
public:
    static constexpr double kUpShare = 0.75;
    static constexpr double kDownShare = 0.35;
    static constexpr int kDownWindows = 5;

    // `fps`: the frame rate asked for (1 or more); `maxThreads`: 1 (one processor: never two) or
    // 2. Starts with one thread.
    EncoderThreadsRule(int fps, int maxThreads);

    int threads() const { return threads_; }
    // Feeds one frame's encode time in ms. True when threads() changed with it: the caller opens
    // the encoder again with the new count.
    bool observe(double encodeMs);

private:
    int fps_;
    int maxThreads_;
    int threads_ = 1;
    bool skipWindow_ = false;  // the first window after a change is not counted
    int quietWindows_ = 0;     // windows in a row below kDownShare with two threads
    std::vector<double> window_;
};

}  // namespace kelvra::video
