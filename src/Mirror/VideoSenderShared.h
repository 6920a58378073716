#pragma once
// What the main thread and the video senders' stages share for one sender: its traits, the
// connection (VideoPacketWriter) and the watch on the receiver (VideoReceiverWatch), the
// key-frame requests and the pause flag, the counters, the frame observer; and what one capture
// is configured with (CaptureConfig).
//
// Threads. Made on the main thread and kept alive by every stage that uses it. The flags and
// counters are atomics written and read from any thread, the drop log has a mutex of its own; the observer is called under its
// mutex (a new observer waits for a call in progress); screenUnreadable and encoderFailed are set
// once at creation.
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "Mirror/VideoDropLog.h"
#include "Mirror/VideoPacketWriter.h"
#include "Mirror/VideoReceiverWatch.h"
#include "Mirror/VideoSenderTypes.h"
#include "Platform/H264Encoder.h"

namespace kelvra {

struct VideoSenderShared {
    explicit VideoSenderShared(const VideoSenderTraits& t)
        : traits(t), writer(t.onePacketOneWrite) {}

    const VideoSenderTraits traits;
    VideoPacketWriter writer;  // its socket set once at creation
    VideoReceiverWatch watch;

    std::atomic<bool> pauseCast{false};
    std::atomic<int64_t> idrReq{0};
    std::atomic<int64_t> idrInterval{0};
    std::atomic<uint64_t> idrTime{0};

    std::atomic<uint64_t> grabbed{0}, sent{0}, codecData{0}, droppedBusy{0}, droppedPaused{0},
        droppedLate{0}, resent{0}, encoderThreadChanges{0};
    std::atomic<int> encoderThreads{0};
    std::atomic<int> inEncodeStage{0};  // jobs handed to the encode stage and not through it yet
    std::atomic<int64_t> encoderBitRate{0};
    std::atomic<uint64_t> encoderRateChanges{0};
    std::atomic<uint64_t> stillRefreshes{0};
    // Why pictures were dropped, logged by the capture stage at most once a second.
    video::VideoDropLog drops;

    std::mutex observerMutex;
    std::function<void(const VideoSentFrame&)> observer;

    // Told once per capture, on the capture queue, when the screen cannot be read.
    std::function<void()> screenUnreadable;
    // Told once per capture, on the capture queue or the encode thread, when the encoder cannot be
    // opened (at the capture's start, or again for another thread count).
    std::function<void()> encoderFailed;

    AsyncSocket& socket() const { return *writer.socket(); }
    int socketWriteQueueCount() const { return writer.socketWriteQueueCount(); }
    // See VideoReceiverWatch::kernelBacklogged (false without a socket).
    bool kernelBacklogged() {
        AsyncSocket* s = writer.socket();
        return s && watch.kernelBacklogged(*s);
    }
    void sendBytes(uint16_t type, const std::vector<uint8_t>& payload) {
        writer.sendBytes(type, payload);
    }
    // Counts a picture the drop rule (video::dropReason) dropped, and why.
    void countDrop(video::VideoDropLog::Reason reason) {
        ++(reason == video::VideoDropLog::Reason::Paused ? droppedPaused : droppedBusy);
        drops.note(reason);
    }
};

// What one capture runs with, fixed at its start.
struct CaptureConfig {
    std::string display;
    bool extended = false;
    H264EncoderSettings encoder;
    VideoPipelineOptions options;
    bool overlap = false;  // the encode stage runs on a thread of its own
    // The encoder's threads follow EncoderThreadsRule (from the size, the rate and the
    // processors, then the encode times); else the encoder keeps encoder.threads.
    bool adaptiveThreads = false;
    int processors = 1;     // the sender may run on this many
    bool twoCores = false;  // the sender may run on two processors or more
};

}  // namespace kelvra
