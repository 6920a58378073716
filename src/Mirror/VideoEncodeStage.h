#pragma once
// The video senders' second stage: the drop and key-frame rules at the moment of encoding, the
// encoder (its thread count after EncoderThreadsRule, its rate after the receiver watch), a still
// screen's refining repeats, its refresh at the fine quantiser by an encoder of its own and its
// skip pictures (StillPictureRule), and the hand-over of the packets to the connection.
//
// Threads. open(), start(), stop(), waitForTurn(), hand() and takeDroppedNewPicture() are called
// on the capture queue. With overlap (CaptureConfig::overlap) the jobs run on a thread of its own,
// one at a time from a slot of one: the capture stage waits for the slot to be free before it
// grabs the next picture, so at most one converted picture waits behind the one being encoded
// and the delay cannot grow; stop() ends the thread after the job in progress. Without overlap,
// hand() runs the job at once on the capture queue. A job's picture is a lease on its converter,
// which stays unchanged while the job lives. refreshPending() may be read from any thread.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "Mirror/EncoderRateRule.h"
#include "Mirror/EncoderThreadsRule.h"
#include "Mirror/H264SkipFrame.h"
#include "Mirror/StillPictureRule.h"
#include "Mirror/VideoConvertStage.h"
#include "Mirror/VideoSenderShared.h"
#include "Platform/H264Encoder.h"
#include "Platform/I420Converter.h"

namespace kelvra {

// One picture for the encode stage: converted, or the one converted last once more (a still
// screen).
struct EncodeJob {
    using Clock = std::chrono::steady_clock;
    ConvertedPicture picture;  // a lease on its converter: unchanged while the job lives
    uint64_t id = 0;           // of the grabbed picture it shows
    Clock::time_point captured;
    Clock::time_point handed;
    bool resent = false;
};

class VideoEncodeStage {
public:
    using Clock = std::chrono::steady_clock;

    // `config` outlives the stage.
    VideoEncodeStage(std::shared_ptr<VideoSenderShared> shared, const CaptureConfig& config);
    ~VideoEncodeStage() { stop(); }
    VideoEncodeStage(const VideoEncodeStage&) = delete;
    VideoEncodeStage& operator=(const VideoEncodeStage&) = delete;

    // Before start: opens the encoder and prepares the skip pictures.
    bool open();

    void start();
    // Ends the thread after the job in progress; a job waiting is not encoded.
    void stop();

    // Waits until the stage has taken the last job handed to it (from then on it reads only that
    // job's picture) and, while it encodes, until `prepare` before it is expected to be done: a
    // picture grabbed then is converted about when the encoder becomes free, rather than a whole
    // encode early, to wait behind the one in progress.
    void waitForTurn(Clock::duration prepare);
    void hand(const EncodeJob& job);

    // A new picture was dropped at encoding time since the last call.
    bool takeDroppedNewPicture() { return droppedNew_.exchange(false); }
    // The picture sent last was coarse and a refresh at the fine quantiser will follow once the
    // screen stays still (video::StillPictureRule): a sender that does not send a still screen
    // again hands it again for that.
    bool refreshPending() const { return refreshPending_; }

private:
    void loop();
    void run(const EncodeJob& job, bool checkAgain);
    // The rate the rule chose for the receiver (EncoderRateRule), from this frame on.
    void followReceiverRate();
    // A picture that waited for the encoder starts right after the frame before it was handed to
    // the connection, whose writes the socket's queue (the main thread) may not have taken yet: a
    // write not yet tried is not a connection that has fallen behind. So for a short while after
    // a hand-over (a quarter of the frame interval, at most kHandOverWait) the drop rules wait
    // for the writes to go; a connection that has fallen behind still drops the picture then.
    void waitForHandOver();
    // Opens the encoder again with the thread count the rule asks for, after the frame just
    // encoded: the new encoder starts with a key frame, which codec data precedes as after any
    // new configuration.
    void openWithOtherThreads(int threads);
    // Opens the fine encoder (a fixed quantiser) or the rate-controlled one in place of the
    // other; false, the other one open again, when it cannot be opened.
    bool switchEncoder(bool fine);

    std::shared_ptr<VideoSenderShared> shared_;
    const CaptureConfig& config_;
    H264EncoderSettings settings_;
    video::EncoderThreadsRule threadsRule_;
    int framesSinceChange_ = 0;
    const Clock::duration period_;
    Clock::time_point lastHandOver_;  // of the last coded frame to the connection
    H264Encoder encoder_;
    video::EncoderRateChoice applied_;  // the rate the encoder works to
    H264SkipFrame repeats_;
    H264Sample sample_;
    // Codec data goes out before the next coded frame: at the start of this capture (of this
    // encoder), after a new encoder and with every key frame. The capture's own, so that a
    // capture still finishing its last frame never takes what belongs to the next one.
    // Touched only where run() runs.
    bool codecDataFirst_ = true;
    uint64_t sentId_ = 0;  // the picture the receiver was sent last (0: none)
    video::StillPictureRule stillRule_;
    std::atomic<bool> refreshPending_{false};
    std::atomic<bool> droppedNew_{false};

    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable wake_, idle_;
    std::optional<EncodeJob> pending_;
    bool busy_ = false;  // a job runs
    Clock::time_point busySince_;
    Clock::duration encodeTime_{};  // a job's time, averaged
    bool quit_ = false;
};

}  // namespace kelvra
