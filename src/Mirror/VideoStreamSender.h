#pragma once
// What the two video senders (VideoSession, VideoDisplaySession) share: the video connection to
// the receiver's TCP 51030, the capture-and-encode loop, the packets on the wire, the drop,
// key-frame and encoder-change rules, pause, stop and the status report.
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
// the socket has taken the frame before it, or a few ms have passed: see kHandOverWait). With
// one processor both stages run on the queue, one picture at a time. The encoder uses one thread;
// with two processors or more it is opened again with a second one while one cannot keep up
// with the frame rate, and with one again once it can (EncoderThreadsRule; each change starts
// with codec data and a key frame). Stopping the capture ends
// the encode thread after the frame in progress, before anything it reads goes. The flags and
// counters several threads touch are atomics; the socket's queued-write count is an atomic kept
// by the socket; the back-pressure and rate rules' measurements have a mutex of their own (the
// capture stage looks at the connection on every tick, the encode stage before each frame and
// takes the rate the rule chose).
//
// Pictures. A tick every 1/fps s looks at the screen: when XDamage reports a change (or the
// cursor moved), the picture is grabbed and encoded, unless the video connection is busy (a write
// still queued, or earlier frames still held by the system; see Back-pressure) or the cast is
// paused; then the picture is dropped at the source. The display-stream
// sender also sends the newest picture again on every tick while the screen stays still (see
// VideoDisplaySession): the first repeats are encoded in full from the picture already converted
// (the encoder sharpens it), the later ones are skip pictures (H264SkipFrame), a few bytes each;
// a key frame due during a still screen is encoded from the converted picture too. A new picture
// is converted again only in the bands of rows where it changed.
//
// Back-pressure. Linux would accept megabytes into the socket's send buffer and so hide the drop
// rule; the video connection gets TCP_NOTSENT_LOWAT, so a write stays queued (and frames drop)
// as soon as the receiver falls behind by more than a little. A finished write still leaves its
// tail in the system unsent: a picture is therefore also dropped while the system holds more than
// kKernelQueueLimit bytes of earlier frames that it has not sent yet (SIOCOUTQNSD), so that each
// frame starts on an (almost) empty connection instead of behind the previous one. Bytes already
// sent and not yet acknowledged do not count: on a link with a round trip of tens of ms they would
// hold each frame back until the last one was acknowledged, about one frame per round trip. A
// receiver that stops reading still holds frames back: its full window keeps the bytes unsent.
// A receiver that reads slowly takes frames into its socket buffer faster than it reads them;
// what waits there unread is seen from its window (video::SendBacklog): a picture is dropped
// while the receiver holds more than it reads in kReceiverBacklogBudget.
//
// Rate. A frame is read whole before it shows, so behind a receiver that reads slower than the
// encoder's configured rate, the encoder works to what the receiver reads, and no frame is
// larger than what it reads in a short time (video::EncoderRateRule: the receiver's read rate and
// whether it falls behind come from the back-pressure rule's looks; the encode stage changes the
// encoder's rate between frames, without a key frame). Once it keeps up for a while the rate
// climbs back to the configured one.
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
#include "Platform/AsyncSocket.h"
#include "Platform/NotificationCenter.h"
#include "Platform/ScreenCapture.h"
#include "Rtsp/CastSenders.h"
#include "Rtsp/MirrorSocketStatus.h"

namespace kelvra {

class SerialQueue;
class KRVirtualExtendDisplay;

class VideoStreamSender : public VideoSender,
                          public AsyncSocketDelegate,
                          public std::enable_shared_from_this<VideoStreamSender> {
public:
    // Unsent bytes the kernel may hold for the video connection before a write stays queued.
    // Small, so a picture is taken only once the previous one has nearly left: with a receiver
    // reading 2 Mbit/s, 4 KB gave a median delay of about 110-140 ms where 16 KB gave 160-170 ms.
    static constexpr int kNotSentLowat = 4 * 1024;
    // Bytes of earlier frames the system may still hold unsent when a new picture is taken;
    // beyond this the picture is dropped as if a write were queued. Room for
    // about one segment, the last one of a frame, whose acknowledgement a receiver may delay; with
    // a receiver reading 2 Mbit/s it made no measurable difference against 0.
    static constexpr int kKernelQueueLimit = 2048;
    // Seconds a new picture's first byte may wait behind earlier frames that the receiver has
    // taken in but not read yet (see Back-pressure): beyond this the picture is dropped.
    static constexpr double kReceiverBacklogBudget = 0.03;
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
    struct Statistics {
        uint64_t grabbed = 0;        // pictures taken from the screen
        uint64_t sent = 0;           // coded frames handed to the connection (type 257)
        uint64_t codecData = 0;      // codec-data packets handed to the connection (type 256)
        uint64_t droppedBusy = 0;    // pictures dropped because a write was queued
        uint64_t droppedPaused = 0;  // pictures dropped because the cast is paused
        uint64_t droppedLate = 0;    // ticks skipped because the loop fell a period behind
        uint64_t resent = 0;         // re-encodes of a still screen
        int encoderThreads = 0;      // the encoder's threads now (0 before the first capture)
        uint64_t encoderThreadChanges = 0;  // new encoders for another thread count
        int64_t encoderBitRate = 0;         // the encoder's average rate now, bit/s
        uint64_t encoderRateChanges = 0;    // changes of it for a receiver that reads slowly
        // Pictures handed to the encode stage and not through it yet (waiting or being encoded):
        // 0 once the stage has drained.
        int inEncodeStage = 0;
    };
    Statistics statistics() const;

    struct SentFrame {
        std::chrono::steady_clock::time_point captured;  // when the picture was taken
        // When it was handed to the encode stage (grabbed and converted), and when its encode
        // started and ended.
        std::chrono::steady_clock::time_point handed, encodeStarted, encoded;
        size_t payloadBytes = 0;                         // of the type-257 packet
        bool keyFrame = false;
        bool withCodecData = false;  // a type-256 packet went out just before
        bool resent = false;
    };
    // Called in the encode stage (see Threads) after each coded frame was handed to the
    // connection.
    void setFrameObserver(std::function<void(const SentFrame&)> observer);

    // How the capture loop works, switchable so a benchmark can compare against the earlier way
    // in the same run; the application keeps the defaults. Takes effect at the next capture start.
    struct PipelineOptions {
        // Still-screen repeats as skip pictures (else every repeat is converted and encoded).
        bool skipRepeats = true;
        // Encoder threads (one slice each). 0: one, and with two processors or more a second one
        // while one cannot keep up with the frame rate (EncoderThreadsRule).
        int threads = 0;
        // A new picture is converted only where XDamage (and the cursor) says it changed.
        bool changedPartsOnly = true;
        // With two processors or more: the next picture is grabbed and converted while this one
        // is encoded (else one picture goes through grab, conversion and encoding at a time, and
        // the conversion runs in two halves at once while the encoder may use two threads).
        bool overlap = true;
        // Pictures are converted by libswscale alone, as before our own conversion.
        bool libswscaleOnly = false;
        // What the receiver holds unread counts toward a busy connection (else only the bytes
        // the system has not sent yet).
        bool receiverBacklog = true;
        // The encoder's rate follows a receiver that reads slower than the configured rate
        // (else the configured rate holds).
        bool followReceiverRate = true;
        // Tests: where the encoder may use a second thread, it changes between one and two
        // threads after every second of frames (threads 0 only).
        bool changeEncoderThreadsEachSecondForTests = false;
    };
    void setPipelineOptionsForBenchmarks(const PipelineOptions& options);

    // The X display captured: the runtime configuration's (empty: DISPLAY).
    static std::string captureDisplay();

    // AsyncSocketDelegate (main queue).
    void didConnect(AsyncSocket& socket, const QString& host, quint16 port) override;
    void didDisconnect(AsyncSocket& socket, const SocketError& error) override;

protected:
    // How the two senders differ.
    struct Traits {
        const char* name;              // for log lines
        video::SizeRounding rounding;  // of the encode size at creation
        QString notificationName;      // the encoder-settings notification observed
        bool onePacketOneWrite;        // header and payload in one write with its own tag
        bool setsNoDelay;              // TCP_NODELAY on the video connection
        bool resendsStillScreen;       // re-encode the newest picture while nothing changes
        bool captureSessionTexts;      // the capture-session sender's log and console texts
    };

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
    struct Shared;
    struct Pipeline;
    class EncodeStage;
    struct PipelineSlot;

    void report(int32_t status);

    DeviceRef mDevice;
    std::shared_ptr<Shared> shared_;
    std::shared_ptr<PipelineSlot> slot_;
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
