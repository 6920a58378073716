#pragma once
// What the two video senders (VideoSession, VideoDisplaySession) share: the video connection to
// the receiver's TCP 51030, the capture-and-encode loop, the packets on the wire, the drop,
// key-frame and encoder-change rules, pause, stop and the status report.
//
// The parts, each in a file of its own:
//   VideoCaptureStage   the ticks, the grab, the drop rules at the source, the still screen
//   VideoConvertStage   BGRA to I420, only where a picture changed
//   VideoEncodeStage    the drop and key-frame rules at encoding time, the encoder, skip pictures
//   VideoReceiverWatch  back-pressure and the encoder's rate for a slow receiver
//   VideoPacketWriter   the packets on the connection
//   VideoSenderShared   the flags and counters they share with this class
//
// Threads. The socket reports on the main queue; start, stop, the encoder-settings notification
// and the monitor callback run on the main thread. The capture loop runs on the sender's own
// serial queue "videoData" (x264 encodes on the processor, and a frame's work must not wait
// behind the user interface) in two stages: the ticks, the grab, the drop rules and the
// conversion to I420 on the queue; the key-frame decision, encoding and the hand-over of packets
// to the socket in the encode stage. When the sender may use two processors or more, the encode
// stage is a thread of its own, so the next picture is grabbed and converted while this one is
// encoded; one converted picture at most waits for the encoder (the grab of the one after waits),
// so the delay does not grow, and the drop rules are checked again when its encode starts (once
// the socket has taken the frame before it, or a few ms have passed). With one processor both
// stages run on the queue, one picture at a time. The encoder's threads are chosen from the
// frame size and rate and the processors, and it is opened again with one more while they cannot
// keep up with the frame rate, and with one fewer once fewer would (EncoderThreadsRule; each
// change starts with codec data and a key frame). Why pictures were dropped is logged at most
// once a second (VideoDropLog). Stopping the capture ends the encode thread after the frame in progress,
// before anything it reads goes. The flags and counters several threads touch are atomics; the
// socket's queued-write count is an atomic kept by the socket; the back-pressure and rate rules'
// measurements have a mutex of their own (the capture stage looks at the connection on every
// tick, the encode stage before each frame and takes the rate the rule chose).
//
// Pictures. A tick every 1/fps s looks at the screen: when XDamage reports a change (or the
// cursor moved), the picture is grabbed and encoded, unless the video connection is busy (a write
// still queued, or earlier frames still held by the system or unread by the receiver: see
// VideoReceiverWatch) or the cast is paused; then the picture is dropped at the source. The
// display-stream sender also sends the newest picture again on every tick while the screen stays
// still (see VideoDisplaySession): the first repeats are encoded in full from the picture already
// converted (the encoder sharpens it), the later ones are skip pictures (H264SkipFrame), a few
// bytes each; a key frame due during a still screen is encoded from the converted picture too. A
// new picture is converted again only in the bands of rows where it changed. Once the screen has
// stayed still for a second after a coarse picture, both senders code it once more as a key frame
// at a fine quantiser, by an encoder without rate control that goes on coding small changes until
// the screen moves (video::StillPictureRule); the capture-session sender, which otherwise sends
// nothing while the screen stays still, hands its picture again for that alone.
//
// Rate. A frame is read whole before it shows, so behind a receiver that reads slower than the
// encoder's configured rate, the encoder works to what the receiver reads, and no frame is
// larger than what it reads in a short time (video::EncoderRateRule: what the receiver reads while
// it is behind and whether it falls behind come from the back-pressure rule's looks; the encode
// stage changes the encoder's rate between frames, without a key frame). Once it keeps up again
// the rate climbs back, to the configured one within 5 s.
#include <QString>
#include <QVariant>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "Global/Device.h"
#include "Mirror/VideoEncodeRules.h"
#include "Mirror/VideoReceiverWatch.h"
#include "Mirror/VideoSenderTypes.h"
#include "Platform/AsyncSocket.h"
#include "Platform/NotificationCenter.h"
#include "Platform/ScreenCapture.h"
#include "Rtsp/CastSenders.h"
#include "Rtsp/MirrorSocketStatus.h"

namespace kelvra {

class SerialQueue;
struct VideoSenderShared;
class KRVirtualExtendDisplay;

class VideoStreamSender : public VideoSender,
                          public AsyncSocketDelegate,
                          public std::enable_shared_from_this<VideoStreamSender> {
public:
    // Unsent bytes the kernel may hold for the video connection before a write stays queued.
    // Small, so a picture is taken only once the previous one has nearly left: with a receiver
    // reading 2 Mbit/s, 4 KB gave a median delay of about 110-140 ms where 16 KB gave 160-170 ms.
    static constexpr int kNotSentLowat = 4 * 1024;
    // See VideoReceiverWatch.
    static constexpr int kKernelQueueLimit = VideoReceiverWatch::kKernelQueueLimit;
    static constexpr double kReceiverBacklogBudget = VideoReceiverWatch::kReceiverBacklogBudget;
    // Connect time-out of the video connection, seconds.
    static constexpr double kConnectTimeout = 6.0;
    // Delay between stopping and restarting capture after an encoder change, seconds.
    static constexpr double kRestartDelay = 0.05;

    ~VideoStreamSender() override;
    VideoStreamSender(const VideoStreamSender&) = delete;
    VideoStreamSender& operator=(const VideoStreamSender&) = delete;

    // ---- what the RTSP session calls (main thread) ---------------------------------------------
    // Connects to the receiver's video port (castPorts().video); capture starts once connected.
    void startMrror() override;
    // Closes the video connection without reporting it (also abandons a connect in progress).
    void stopMirror() override;
    // True until the video connection has ended.
    bool isBusy() const override;
    // Receives MIRROR_SOCKET_CONNECT_FAILED when the video connection ends unasked.
    void setMonitorCallback(MirrorMonitorCallback callback) override;
    void setPauseResumeMark(bool pause) override;
    void setPauseCast(bool pause) override;
    bool pauseCast() const override;

    // ---- state ---------------------------------------------------------------------------------
    int64_t screenWidth() const { return screenWidth_; }
    int64_t screenHeight() const { return screenHeight_; }
    int64_t fps() const { return fps_; }
    int64_t bitrate() const { return bitrate_; }
    bool isCastSourceExtendDisplay() const { return isCastSourceExtendDisplay_; }
    bool isCapturing() const { return capturing_; }
    // The number of writes queued on the video connection (0 without one).
    int socketWriteQueueCount() const;
    // The video connection's tag counter (the display-stream sender tags each packet's write).
    long currentSockTag() const;

    // ---- observation, for tests and benchmarks ---------------------------------------------------
    using Statistics = VideoSenderStatistics;
    Statistics statistics() const;

    using SentFrame = VideoSentFrame;
    // Called in the encode stage (see Threads) after each coded frame was handed to the
    // connection.
    void setFrameObserver(std::function<void(const SentFrame&)> observer);

    // How the capture loop works (see VideoPipelineOptions); the application keeps the defaults.
    // Takes effect at the next capture start.
    using PipelineOptions = VideoPipelineOptions;
    void setPipelineOptionsForBenchmarks(const PipelineOptions& options);

    // The X display captured: the runtime configuration's (empty: DISPLAY).
    static std::string captureDisplay();

    // AsyncSocketDelegate (main queue).
    void didConnect(AsyncSocket& socket, const QString& host, quint16 port) override;
    void didDisconnect(AsyncSocket& socket, const SocketError& error) override;

protected:
    // How the two senders differ.
    using Traits = VideoSenderTraits;

    explicit VideoStreamSender(DeviceRef device, Traits traits);
    // Second step of creation, once the object is owned by a shared pointer. `extendDisplay`: the
    // cast source is the extended display.
    void setUp(bool extendDisplay);

    // The rectangle the size rules use: 2560 x 1600 in extended-screen mode, else the primary
    // monitor in pixels (empty without a display).
    ScreenRect sizeRuleScreenRect() const;
    // The average bit rate and data-rate limit for the current size and bit rate.
    virtual video::EncoderRate encoderRate() const = 0;

    void startScreenCapture();
    void stopScreenCapture(bool endOfCast);
    void changeEncoderAttributeRelated(const QVariant& object);

    const Traits traits_;

private:
    struct CaptureSlot;

    void report(int32_t status);

    DeviceRef mDevice;
    std::shared_ptr<VideoSenderShared> shared_;
    std::shared_ptr<CaptureSlot> slot_;
    std::shared_ptr<SerialQueue> videoDispatchQueue;
    MirrorMonitorCallback monitorblock;
    NotificationCenter::Token encoderObservation_;
    bool isCastSourceExtendDisplay_ = false;
    std::unique_ptr<KRVirtualExtendDisplay> virtualDisplay_;  // in extended-screen mode
    bool socketGone_ = false;  // the video connection ended: the socket counts as none
    bool capturing_ = false;
    bool restartPending_ = false;
    ScreenRect screenRect_;
    int64_t screenWidth_ = 0;
    int64_t screenHeight_ = 0;
    int64_t fps_ = 20;
    int64_t bitrate_ = 0;
    PipelineOptions pipelineOptions_;
};

}  // namespace kelvra
