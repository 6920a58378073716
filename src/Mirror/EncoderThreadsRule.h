#pragma once
// How many threads the video senders' encoder uses. Each thread encodes a slice of every frame;
// more threads shorten a frame's encode only where the slices' work outweighs the encoder's serial
// part, and every thread costs processor time on every frame (at 20 fps a second thread costs
// about a tenth more per frame), so the count is the least that keeps up with the frame rate.
//
// The start: from the frame size and rate, one thread per kPixelRatePerThread pixels a second
// (1080p at 30 fps: one; at 60 fps: two), never more than the most for the processors the sender
// may use: one processor one thread; two processors two threads (the grab and conversion of the
// next picture share them); more processors all but one, which is left to the grab and the
// conversion, and at most kMostThreads (more slices gain little and cost bits).
//
// Then the rule follows the encode time of each frame in windows of one second of frames. That time
// is the encoder's own processor time for the frame (frameWorkMs): what the frame takes on a
// machine with processors to spare. Wall time would count the time the encoder's threads wait for
// a processor that other programs hold: on a busy machine more threads only add work (and a key
// frame each change) there. The window's median decides, so a key frame does not:
//   n threads: median above kUpShare of the frame interval                -> n + 1 threads
//   n threads: median below downShare(n) of the frame interval in
//              kDownWindows windows in a row                                -> n - 1 threads
// downShare(n) is kDownShare for two threads and grows with n as one thread fewer costs less
// (n / (n - 1) times the time at most): it always stays below what n - 1 threads would need to
// climb again, so the rule does not go back and forth. The window after a change is not counted:
// the new encoder starts with a key frame.
//
// A plain value type: no clock, no I/O; one thread at a time (the senders' encode stage).
#include <vector>

namespace kelvra::video {

class EncoderThreadsRule {
public:
    static constexpr double kUpShare = 0.75;
    static constexpr double kDownShare = 0.35;
    static constexpr int kDownWindows = 5;
    static constexpr double kPixelRatePerThread = 1920.0 * 1080.0 * 30.0;
    static constexpr int kMostThreads = 4;

    // The most threads for `processors` the sender may run on.
    static int maxThreadsFor(int processors);
    // The threads to start with for `width` x `height` at `fps`, at most `maxThreads`.
    static int startThreadsFor(int width, int height, int fps, int maxThreads);
    // The share of the frame interval below which `threads` (2 or more) go down by one.
    static double downShare(int threads);

    // `fps`: the frame rate asked for (1 or more); `startThreads`, `maxThreads` as above.
    EncoderThreadsRule(int fps, int startThreads, int maxThreads);
    // For a stream of `width` x `height` at `fps` on `processors`.
    static EncoderThreadsRule forStream(int width, int height, int fps, int processors);

    int threads() const { return threads_; }
    int maxThreads() const { return maxThreads_; }
    // A frame's encode time from its processor time, ms: the calling thread's (the encoder's serial
    // part) and the longest any one of the encoder's own threads worked on it (its slices run side by
    // side; none of them, with one thread).
    static double frameWorkMs(double callerCpuMs, const std::vector<double>& workerCpuMs);

    // Feeds one frame's encode time in ms (frameWorkMs). True when threads() changed with it: the caller opens
    // the encoder again with the new count.
    bool observe(double encodeMs);

private:
    int fps_;
    int maxThreads_;
    int threads_ = 1;
    bool skipWindow_ = false;  // the first window after a change is not counted
    int quietWindows_ = 0;     // windows in a row below downShare
    std::vector<double> window_;
};

}  // namespace kelvra::video
