#pragma once
// The video senders' first stage, one per capture: the ticks every 1/fps s, the look at the
// screen (a stream's looked at again half a period after a tick that found nothing new) and the
// grab, the drop rules at the source (a busy connection, a pause), the still
// screen's repeats, and the hand-over of each picture through the conversion
// (VideoConvertStage) to the encode stage (VideoEncodeStage), which it owns.
//
// Threads. Made, started, run and destroyed on the sender's serial queue "videoData" (its timer
// lives there). Destroying it ends the encode stage's thread after the frame in progress, before
// the converters that frame reads go.
#include <QTimer>

#include <chrono>
#include <cstdint>
#include <memory>

#include "Mirror/VideoConvertStage.h"
#include "Mirror/VideoEncodeStage.h"
#include "Mirror/VideoSenderShared.h"
#include "Platform/BgraImage.h"
#include "Platform/ScreenSource.h"

namespace kelvra {

class VideoCaptureStage {
public:
    using Clock = std::chrono::steady_clock;

    VideoCaptureStage(std::shared_ptr<VideoSenderShared> shared, CaptureConfig config);
    ~VideoCaptureStage();
    VideoCaptureStage(const VideoCaptureStage&) = delete;
    VideoCaptureStage& operator=(const VideoCaptureStage&) = delete;

    // Opens the screen and the encoder and starts the ticks. False (nothing started) when either
    // cannot be opened.
    bool start();

private:
    // Ticks follow a fixed schedule of 1/fps s (the timer itself counts whole milliseconds). A tick
    // that is late runs at once; when the loop has fallen more than a period behind, the schedule
    // starts over from now: late pictures are not caught up with.
    void scheduleNext();
    void tick();
    // Looks at the screen (`retry`: grabs even when nothing changed) and hands a new picture on;
    // true when a picture was grabbed. `taken`: when the screen was looked at.
    bool look(bool retry, Clock::time_point& taken);
    // A stream's pictures come at its own pace, close to the ticks' and drifting against them: a
    // picture that comes just after a tick would wait a whole period, and be replaced unseen when
    // the next one comes just before the next tick. So a tick that found nothing new in a stream
    // looks again half a period later.
    void lookAgain();
    void tellUnreadable();
    // Why pictures were dropped, at most once a second (VideoDropLog).
    void logDrops(Clock::time_point now);
    // Hands the held picture to the encode stage unless it is dropped; true when it was handed.
    bool deliver(Clock::time_point captured, bool resent);

    std::shared_ptr<VideoSenderShared> shared_;
    const CaptureConfig config_;
    std::unique_ptr<ScreenSource> capture_;
    bool toldUnreadable_ = false;
    std::unique_ptr<QTimer> timer_;
    std::unique_ptr<QTimer> lookAgainTimer_;
    Clock::duration period_{};
    Clock::time_point nextTick_;

    BgraImage held_;  // the newest picture (valid until the next grab)
    bool haveHeld_ = false;
    uint64_t heldId_ = 0;
    uint64_t pictureIds_ = 0;          // numbers the grabbed pictures
    int64_t captureScreenTimout_ = 0;  // ms since the last new picture, in tick steps
    bool waitingForExtendDisplay_ = false;
    bool pictureDue_ = false;  // the last changed picture was dropped

    VideoConvertStage convert_;
    Clock::duration prepareTime_{};  // a new picture's grab and conversion, averaged
    VideoEncodeStage stage_;
};

}  // namespace kelvra
