#pragma once
// One cast to one receiver: the RTSP session on the receiver's TCP 51040 and the parts it starts.
//
// The session connects, sets the video stream up (SETUP, stream type 110), starts the video sender
// and the reverse-control client on the reply, sets the sound stream up (SETUP, type 96), starts the
// sound sender on the data port of that reply, then sends OPTIONS once a second. Encoder settings
// that the receiver puts in an OPTIONS reply are posted as a notification for the video sender.
// The state of the connection goes to the monitor callback as MirrorSocketStatus codes.
//
// Requests are written as a head and a binary property-list body; replies are cut out of the byte
// stream by their head and Content-Length (RtspReplyFramer; a head without its empty line counts
// as a reply once no more bytes came for a moment) and paired with the requests in the order they
// were sent.
//
// Everything runs on the main thread: create the session there; socket callbacks, timers, the
// monitor callback and the notification all arrive there. The consumer may stop the session, or
// drop its reference, from inside the monitor callback. While the heartbeat runs it keeps the
// session alive.
#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>

#include "Global/Device.h"
#include "Platform/AsyncSocket.h"
#include "Rtsp/CastSenders.h"
#include "Rtsp/MirrorSocketStatus.h"
#include "Rtsp/RtspReplyFramer.h"

class QTimer;

namespace kelvra {

// Names of the encoder-settings notification (object: a QVariantMap of decimal strings under
// "encoder_width", "encoder_height", "encoder_fps", "encoder_req_idr", "encoder_bitrate" and
// "encoder_i_interval").
inline const QString kChangeEncoderAttributeRelatedForM1 =
    QStringLiteral("changeEncoderAttributeRelatedForM1");
inline const QString kChangeEncoderAttributeRelated =
    QStringLiteral("changeEncoderAttributeRelated");

// Times an RTSP session works with. Tests shorten them; the application keeps the defaults.
struct RTSPClientTiming {
    double connectTimeout = 4.0;     // seconds for the RTSP connect
    int heartbeatIntervalMs = 1000;  // OPTIONS period
    double setupReplyTimeout = 6.0;  // seconds a SETUP may wait for its reply
};

// What the connected session tells an RTSP session besides the receiver: the processor brand
// ("Apple" picks the capture-session sender and the settings notification for it) and the cast
// source the user chose, read when the video's SETUP is sent (1: the extended display).
struct RTSPClientContext {
    QString processorBrand;
    std::function<int64_t()> castSourceType;  // empty: the main display
};

class RTSPClient final : public AsyncSocketDelegate,
                         public std::enable_shared_from_this<RTSPClient> {
public:
    // Request tags: each request's writes carry its tag, and its reply is handled by it.
    enum Tag : long {
        kTagSetupVideo = 1,
        kTagSetupAudio = 2,
        kTagOptions = 3,
        kTagTeardown = 4,
        kTagSetParameter = 5
    };

    using Timing = RTSPClientTiming;
    using Context = RTSPClientContext;
    // OPTIONS requests in a row without a reply after which the receiver counts as lost.
    static constexpr int64_t kHeartbeatLimit = 6;

    // RTSPClient::init: with the receiver. Makes the video sender (by the processor brand) and the
    // reverse-control client through `parts` (the application's factory: defaultCastPartsFactory).
    // Main thread only.
    static std::shared_ptr<RTSPClient> create(DeviceRef device,
                                              std::shared_ptr<CastPartsFactory> parts,
                                              Context context, const Timing& timing = {});
    ~RTSPClient() override;
    RTSPClient(const RTSPClient&) = delete;
    RTSPClient& operator=(const RTSPClient&) = delete;

    // Starts connecting to the receiver. A connect that cannot even start is logged and not reported.
    void startMrror();
    // Tears the session down (TEARDOWN, then the connection closes once it is written). A connect
    // still under way is abandoned: nothing is sent after this call. Nothing is reported. Reverse
    // control stops before this returns (keys and buttons the receiver holds are released).
    void stopMirror();
    // True from creation until the connection has ended (a connect time-out leaves it true).
    bool isBusy() const;
    // Receives the session's reports. Once the video sender has started it receives this callback
    // too, and every later change (an empty callback included) reaches it before this returns.
    void setMonitorCallback(MirrorMonitorCallback callback);
    // Called once, on the first OPTIONS reply of the session: the receiver answers the heartbeat, so
    // the cast is alive (a connect alone, reported as 0, does not show that).
    void setFirstHeartbeatReplyCallback(std::function<void()> callback);
    // Sends SET_PARAMETER with the "AspectRatio" header (the keep-aspect setting).
    void sendScreenChange();
    // Pauses or resumes the video and sound senders.
    void setMirrorPause(bool pause);
    // The video sender's pause flag.
    bool getPauseMark() const;

    bool isCpuBrandOfApple() const { return isCpuBrandOfApple_; }

    // AsyncSocketDelegate (main queue).
    void didConnect(AsyncSocket& socket, const QString& host, quint16 port) override;
    void didRead(AsyncSocket& socket, const QByteArray& data, long tag) override;
    void didDisconnect(AsyncSocket& socket, const SocketError& error) override;

private:
    using Headers = QList<QPair<QString, QString>>;

    RTSPClient(DeviceRef device, std::shared_ptr<CastPartsFactory> parts, Context context,
               const Timing& timing);
    VideoSender* videoSender() const;
    void report(int32_t status);
    // Stops the reverse-control client and lets it go (the session never starts it again).
    void stopReverseControl();

    void setupVideo();
    void setupAudio();
    void optinos();
    void teardown();
    void sendRtspComand(const QString& method, const Headers& headers, const QByteArray& body,
                        long tag);
    void startTimer();
    void stopTimer();
    void armSetupWatchdog();
    void disarmSetupWatchdog();
    void handleReplies(const std::vector<QByteArray>& replies);
    void handleReply(long tag, const QByteArray& reply);
    void handleSetupAudioReply(const QByteArray& reply);
    void checkChangeEncoderAttribute(const QByteArray& reply);

    bool sendPara_ = true;
    bool isCpuBrandOfApple_ = false;
    uint16_t mSeq_ = 0;
    MirrorMonitorCallback monitorblock_;
    bool videoMonitored_ = false;  // the video sender holds a copy of monitorblock_
    std::function<void()> firstHeartbeatReply_;
    bool heartbeatAnswered_ = false;
    DeviceRef mDevice_;
    std::shared_ptr<AsyncSocket> rtspSocket_;
    std::shared_ptr<VideoSender> mVideoSession_;
    std::shared_ptr<VideoSender> mVideoDisplaySession_;
    std::shared_ptr<SoundSender> mAudioSession_;
    std::shared_ptr<ReverseControl> mRemoteController_;
    std::unique_ptr<QTimer> timer_;
    int64_t timeout_ = 0;

    std::shared_ptr<CastPartsFactory> parts_;
    Context context_;
    Timing timing_;
    RtspReplyFramer framer_;
    std::deque<long> pendingTags_;           // requests written and not yet answered, oldest first
    std::unique_ptr<QTimer> setupWatchdog_;  // runs while a SETUP waits for its reply
    std::unique_ptr<QTimer> replyHold_;      // runs while the framer holds part of a reply
    std::shared_ptr<RTSPClient> keepAlive_;  // held while the heartbeat runs
};

}  // namespace kelvra
