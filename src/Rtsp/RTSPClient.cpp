/*
 * Runs one RTSP session with a receiver and starts and stops the cast's parts around it. A connect
 * leads to the video SETUP; its reply starts video and reverse control and sends the audio SETUP,
 * whose reply starts sound and the heartbeat. Replies are matched to requests purely by order,
 * through a queue of tags. Heartbeat replies may also carry new encoder settings, which are posted
 * as a notification. Apart from a connect timeout, every disconnect ends the session for good: the
 * parts are stopped and the socket is dropped. Everything runs on the main thread.
 */
#include "Rtsp/RTSPClient.h"

#include <QStringDecoder>
#include <QTimer>
#include <QVariantMap>

#include <pwd.h>
#include <unistd.h>

#include <cmath>
#include <limits>

#include "Global/JsonLines.h"
#include "Global/settings.h"
#include "Rtsp/EncoderLimits.h"
#include "Platform/Log.h"
#include "Platform/MainQueue.h"
#include "Platform/NotificationCenter.h"
#include "Platform/PlistLibrary.h"
#include "Platform/Settings.h"
#include "Platform/ThreadCheck.h"
#include "Rtsp/CastPorts.h"

namespace kelvra {

namespace {

// Every request is read back through one continuous read; the tag of a reply is that of the
// oldest unanswered request.
constexpr long kReplyReadTag = 0;

constexpr int64_t kStreamTypeVideo = 110;
constexpr int64_t kStreamTypeAudio = 96;
constexpr int64_t kAudioFormat = 0x1000000;
// Serves only for a negative frame rate: 0 makes the settings be refused earlier, and anything
// from 1 up is clamped instead. So -5 gives 20, while 90 gives 60.
constexpr int64_t kDefaultEncoderFps = 20;

// The property-list calls. A session checks once, before its first request, that the library is
// there (didConnect); every body is made or read after that.
const PlistLibrary& plist() { return *plistLibrary(); }

// Lets a unique_ptr own a property-list tree: freeing the root frees every node below it, so only
// roots may be held this way.
struct PlistFree {
    void operator()(void* node) const { plist().plist_free(static_cast<plist_t>(node)); }
};
using PlistPtr = std::unique_ptr<void, PlistFree>;

// {"streams": [stream]} as a binary property list (format version 1.0). Takes `stream`.
QByteArray streamsBody(plist_t stream) {
    const PlistLibrary& pl = plist();
    PlistPtr root(pl.plist_new_dict());
    plist_t streams = pl.plist_new_array();
    // The array takes over the stream and the dictionary takes over the array, so root alone frees
    // all of it. A caller must neither free nor reuse the stream it passed in.
    pl.plist_array_append_item(streams, stream);
    pl.plist_dict_set_item(static_cast<plist_t>(root.get()), "streams", streams);
    char* bin = nullptr;
    uint32_t length = 0;
    pl.plist_to_bin(static_cast<plist_t>(root.get()), &bin, &length);
    // The bytes are copied here because the library's own buffer is released on the next line.
    QByteArray out(bin, static_cast<qsizetype>(length));
    pl.plist_to_bin_free(bin);
    return out;
}

// The sender name: the user default "MacClientName", else the login user name.
QString machineName() {
    // Any stored value wins, even an empty one. The USER variable is the last resort, for a user
    // id without a usable password entry.
    const QVariant stored = Settings::standard().objectForKey(defaults_key::MacClientName);
    if (stored.isValid()) return stored.toString();
    if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_name)
        return QString::fromLocal8Bit(pw->pw_name);
    return qEnvironmentVariable("USER");
}

// ProcessResponseData: the reply body read as a property list in any format the library knows.
PlistPtr ProcessResponseData(const QByteArray& reply) {
    const std::optional<QByteArray> body = rtspReplyBody(reply);
    if (!body) return {};
    // Stays null when the body cannot be parsed, so callers see the same empty pointer for a
    // missing body and for an unreadable one.
    plist_t node = nullptr;
    plist().plist_from_memory(body->constData(), static_cast<uint32_t>(body->size()), &node);
    return PlistPtr(node);
}

// ProcessResponseDataToString: the reply body decoded as UTF-8.
std::optional<QString> ProcessResponseDataToString(const QByteArray& reply) {
    const std::optional<QByteArray> body = rtspReplyBody(reply);
    if (!body) return std::nullopt;
    return QString::fromUtf8(*body);
}

// True when the bytes are valid UTF-8.
bool isUtf8(const QByteArray& bytes) {
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    // Assigning to a QString is what runs the decoding; hasError() tells nothing before that. The
    // text itself is not needed.
    const QString text = decoder(bytes);
    return !decoder.hasError();
}

// A JSON value read as an integer the way receivers send them: a number (truncated) or decimal
// text; 0 for anything else, absent keys included.
int64_t integerValue(const QVariant& value) {
    switch (value.typeId()) {
    case QMetaType::Double: {
        const double d = value.toDouble();
        if (std::isnan(d)) return 0;
        // Converting a double beyond the int64_t range is undefined, so both ends are cut off just
        // inside it (the limit is about 9.223e18). What remains is truncated towards zero: -1.9
        // becomes -1.
        if (d >= 9.2e18) return std::numeric_limits<int64_t>::max();
        if (d <= -9.2e18) return std::numeric_limits<int64_t>::min();
        return static_cast<int64_t>(d);
    }
    case QMetaType::Int:
    case QMetaType::LongLong:
    case QMetaType::UInt:
    case QMetaType::ULongLong:
        return value.toLongLong();
    case QMetaType::Bool:
        return value.toBool() ? 1 : 0;
    case QMetaType::QString:
        // Text must be a whole number: " 30 " gives 30, while "12.5" and "abc" give 0.
        return value.toString().trimmed().toLongLong();
    default:
        return 0;
    }
}

QString decimal(int64_t v) { return QString::number(static_cast<qlonglong>(v)); }

}  // namespace

std::shared_ptr<RTSPClient> RTSPClient::create(DeviceRef device,
                                               std::shared_ptr<CastPartsFactory> parts,
                                               Context context, const Timing& timing) {
    KELVRA_ASSERT_MAIN_THREAD();
    Q_ASSERT(parts);
    std::shared_ptr<RTSPClient> client(
        new RTSPClient(std::move(device), std::move(parts), std::move(context), timing));
    // Made here and not in the constructor, because weak_from_this() is empty until a shared_ptr
    // owns the client.
    client->rtspSocket_ = AsyncSocket::create(client->weak_from_this(), MainQueue::shared());
    return client;
}

RTSPClient::RTSPClient(DeviceRef device, std::shared_ptr<CastPartsFactory> parts, Context context,
                       const Timing& timing)
    : mDevice_(device ? std::move(device) : makeDevice(Device{})),
      parts_(std::move(parts)),
      context_(std::move(context)),
      timing_(timing) {
    // Decides once which of the two video senders exists. videoSender() and the choice of encoder
    // notification rely on the same flag, so it must not change later.
    isCpuBrandOfApple_ = context_.processorBrand == QLatin1String("Apple");
    if (isCpuBrandOfApple_)
        mVideoSession_ = parts_->makeVideoSession(mDevice_);
    else
        mVideoDisplaySession_ = parts_->makeVideoDisplaySession(mDevice_);
    mRemoteController_ = parts_->makeRemoteController(mDevice_);

    timer_ = std::make_unique<QTimer>();
    timer_->setTimerType(
        Qt::CoarseTimer);  // fires within 5 % of the period: inside the 0.3 s allowed
    // Only connected here; the ticks begin with startTimer(), after the audio SETUP reply.
    QObject::connect(timer_.get(), &QTimer::timeout, timer_.get(), [this] { optinos(); });

    setupWatchdog_ = std::make_unique<QTimer>();
    setupWatchdog_->setSingleShot(true);
    QObject::connect(setupWatchdog_.get(), &QTimer::timeout, setupWatchdog_.get(), [this] {
        // The consumer may release the client from inside the report, so this reference keeps it
        // alive until the socket has been closed below.
        auto self = shared_from_this();
        KLOG_INFO("rtsp setup reply timeout!!!");
        report(MIRROR_SOCKET_CLOSE_BY_HEARTBEAT_TIMEOUT);
        if (rtspSocket_) rtspSocket_->disconnect();
    });

    replyHold_ = std::make_unique<QTimer>();
    replyHold_->setSingleShot(true);
    QObject::connect(replyHold_.get(), &QTimer::timeout, replyHold_.get(), [this] {
        // No more bytes came: a head without its empty line is the whole reply.
        if (std::optional<QByteArray> reply = framer_.flush()) {
            auto self = shared_from_this();
            // The one reply flushed here takes the same path as those from didRead(), so it too
            // uses up the oldest pending tag.
            handleReplies({std::move(*reply)});
        }
    });
}

RTSPClient::~RTSPClient() {
    // The socket, if still here, closes without any callback once its last reference goes.
    if (rtspSocket_) rtspSocket_->setDelegate({});
    // Nothing the receiver pressed outlives the session.
    stopReverseControl();
}

// Callers test the result for null, so a factory that returns no video sender leaves a session
// that runs without video.
VideoSender* RTSPClient::videoSender() const {
    return isCpuBrandOfApple_ ? mVideoSession_.get() : mVideoDisplaySession_.get();
}

void RTSPClient::report(int32_t status) {
    if (monitorblock_) {
        const MirrorMonitorCallback callback =
            monitorblock_;  // the consumer may replace it meanwhile
        callback(status);
    }
}

// ---- Interfaces ---------------------------------------------------------------------------------

void RTSPClient::startMrror() {
    KELVRA_ASSERT_MAIN_THREAD();
    // The socket is gone once didDisconnect() has finished an ended session, so another cast needs
    // a new client. After a connect timeout the socket is kept and this check lets a new attempt
    // through.
    if (!rtspSocket_) {
        KLOG_ERROR("RTSP session has ended and cannot start again");
        return;
    }
    QString error;
    if (!rtspSocket_->connectToHost(mDevice_->mHostIp(), castPorts().rtsp, timing_.connectTimeout,
                                    &error)) {
        KLOG_ERROR("RTSP connect to {} failed to start: {}", mDevice_->mHostIp().toStdString(),
                   error.toStdString());
        return;
    }
    timeout_ = 0;
    // User data 0 means that nobody asked for a close: didConnect() goes on to SETUP only with 0,
    // and didDisconnect() reports -1 only with 0. stopMirror() sets it to 1.
    rtspSocket_->setUserData(0);
}

void RTSPClient::stopMirror() {
    KELVRA_ASSERT_MAIN_THREAD();
    // The receiver's input ends with the stop, not once the connection has closed: what it holds
    // pressed is let go now, before this process may go on to end.
    stopReverseControl();
    if (!rtspSocket_ || rtspSocket_->isDisconnected()) return;
    if (!rtspSocket_->isConnected()) {
        // Still connecting: the attempt ends here, so that nothing is sent once it completes.
        KLOG_INFO("RTSP stop while connecting: the connect is abandoned");
        // Marked before the disconnect, so that didDisconnect() does not report the end as a
        // failure.
        rtspSocket_->setUserData(1);
        rtspSocket_->disconnect();
        return;
    }
    if (VideoSender* video = videoSender()) video->setPauseCast(false);
    if (mAudioSession_) mAudioSession_->setPauseCast(false);
    // Without this, a SETUP still waiting for its reply could report a timeout for a cast the user
    // has already stopped.
    disarmSetupWatchdog();
    teardown();
    rtspSocket_->setUserData(1);
    // The TEARDOWN was only queued above, so the close has to wait until it is written; a plain
    // disconnect could cut it off.
    rtspSocket_->disconnectAfterWriting();
}

// Moving the pointer out leaves the member empty before stopController() runs. A second call,
// whether from didDisconnect(), the destructor or a nested stop, therefore does nothing, and a
// late SETUP reply finds no controller to start.
void RTSPClient::stopReverseControl() {
    // Once: a session that ended does not start again.
    if (const std::shared_ptr<ReverseControl> control = std::move(mRemoteController_))
        control->stopController();
}

bool RTSPClient::isBusy() const { return rtspSocket_ != nullptr; }

void RTSPClient::setMonitorCallback(MirrorMonitorCallback callback) {
    monitorblock_ = std::move(callback);
    // The video sender's copy follows, so that it never calls a callback its owner took back.
    if (videoMonitored_)
        if (VideoSender* video = videoSender()) video->setMonitorCallback(monitorblock_);
}

void RTSPClient::setFirstHeartbeatReplyCallback(std::function<void()> callback) {
    firstHeartbeatReply_ = std::move(callback);
}

void RTSPClient::sendScreenChange() {
    KELVRA_ASSERT_MAIN_THREAD();
    // The flag makes the next request written carry the AspectRatio header, here the SET_PARAMETER
    // right below. Without a socket nothing is sent and the flag stays set.
    sendPara_ = true;
    sendRtspComand(QStringLiteral("SET_PARAMETER"), {}, {}, kTagSetParameter);
}

void RTSPClient::setMirrorPause(bool pause) {
    KELVRA_ASSERT_MAIN_THREAD();
    if (VideoSender* video = videoSender()) video->setPauseResumeMark(pause);
    if (mAudioSession_) mAudioSession_->setPauseCast(pause);
}

bool RTSPClient::getPauseMark() const {
    const VideoSender* video = videoSender();
    return video && video->pauseCast();
}

// ---- Requests -----------------------------------------------------------------------------------

void RTSPClient::sendRtspComand(const QString& method, const Headers& headers,
                                const QByteArray& body, long tag) {
    if (!rtspSocket_) return;
    QByteArray head;
    head += QStringLiteral("%1 rtsp://%2 RTSP/1.0\r\n").arg(method, mDevice_->mHostIp()).toUtf8();
    // The cast keeps the counter in 16 bits, so 65535 is followed by 0. Nothing here matches
    // replies by this number.
    mSeq_ = static_cast<uint16_t>(mSeq_ + 1);
    head += "CSeq: " + QByteArray::number(mSeq_) + "\r\n";
    // One-shot: the first request after the flag was set carries the ratio, whatever its method,
    // and clears the flag.
    if (sendPara_) {
        sendPara_ = false;
        head += "AspectRatio: " +
                QByteArray::number(static_cast<qlonglong>(settings::getKeepAspectValue())) + "\r\n";
    }
    // A null body means a request without a body and leaves the header out. An empty body that is
    // not null would still announce a length of 0.
    if (!body.isNull()) head += "Content-Length: " + QByteArray::number(body.size()) + "\r\n";
    head += "User-Agent: Kelvra (Kelvra 1.0)\r\n";
    for (const auto& [name, value] : headers)
        head += (name + QStringLiteral(": ") + value + QStringLiteral("\r\n")).toUtf8();
    head += "\r\n";

    rtspSocket_->writeData(head, -1, tag);
    if (!body.isEmpty()) rtspSocket_->writeData(body, -1, tag);
    // One tag per request, even when head and body are two writes. The order of this queue must
    // stay the order of the requests on the wire, as handleReplies() has nothing else to pair a
    // reply with.
    pendingTags_.push_back(tag);
}

void RTSPClient::setupVideo() {
    const PlistLibrary& pl = plist();
    // Not freed here: streamsBody() takes the dictionary, and each set_item call hands its new
    // value over to it.
    plist_t stream = pl.plist_new_dict();
    pl.plist_dict_set_item(stream, "type", pl.plist_new_uint(kStreamTypeVideo));
    pl.plist_dict_set_item(stream, "MacOSXStream", pl.plist_new_bool(1));
    const QByteArray name = machineName().toUtf8();
    // Sent as a data node holding the UTF-8 bytes, with an explicit length, and not as a string
    // node.
    pl.plist_dict_set_item(stream, "machine_name",
                           pl.plist_new_data(name.constData(), static_cast<uint64_t>(name.size())));
    pl.plist_dict_set_item(stream, "showKeyboardMenu", pl.plist_new_bool(1));
    if (context_.castSourceType && context_.castSourceType() == 1)
        pl.plist_dict_set_item(stream, "extend_screen", pl.plist_new_uint(1));
    sendRtspComand(QStringLiteral("SETUP"), {}, streamsBody(stream), kTagSetupVideo);
    // Both SETUP requests share this one timer. The video reply disarms it and the audio SETUP
    // arms it again, so each reply gets the full time.
    armSetupWatchdog();
}

void RTSPClient::setupAudio() {
    const PlistLibrary& pl = plist();
    plist_t stream = pl.plist_new_dict();
    pl.plist_dict_set_item(stream, "type", pl.plist_new_uint(kStreamTypeAudio));
    pl.plist_dict_set_item(stream, "audioFormat", pl.plist_new_uint(kAudioFormat));
    sendRtspComand(QStringLiteral("SETUP"), {}, streamsBody(stream), kTagSetupAudio);
    armSetupWatchdog();
}

void RTSPClient::teardown() {
    const PlistLibrary& pl = plist();
    plist_t stream = pl.plist_new_dict();
    pl.plist_dict_set_item(stream, "type", pl.plist_new_uint(kStreamTypeVideo));
    // No watchdog is armed for the reply: stopMirror() closes the connection once this request is
    // written, and a reply that arrives sooner closes it as well.
    sendRtspComand(QStringLiteral("TEARDOWN"), {}, streamsBody(stream), kTagTeardown);
}

// The heartbeat tick.
void RTSPClient::optinos() {
    auto self = shared_from_this();  // stopping the timer below may drop the last other reference
    KCONSOLE("options....{}", timeout_);
    // Counts the heartbeats sent since the last answered one. With a limit of 3, three ticks send
    // OPTIONS, and a fourth without any answer in between ends the session.
    if (timeout_ < kHeartbeatLimit) {
        // While two or more writes are still queued, the tick neither adds a request nor counts
        // one.
        if (rtspSocket_ && rtspSocket_->queuedWriteCount() < 2) {
            ++timeout_;
            sendRtspComand(QStringLiteral("OPTIONS"), {}, {}, kTagOptions);
        }
        return;
    }
    KLOG_INFO("rtsp heartbeat timeout!!!");
    // Reported before the close, so the consumer can stop the cast from inside the callback;
    // otherwise the close that follows reports -1 as well.
    report(MIRROR_SOCKET_CLOSE_BY_HEARTBEAT_TIMEOUT);
    if (rtspSocket_) rtspSocket_->disconnect();
    timeout_ = 0;
}

void RTSPClient::startTimer() {
    stopTimer();
    timer_->start(timing_.heartbeatIntervalMs);
    // The client holds itself while the heartbeat runs, so it survives its owner letting go.
    // stopTimer() has to break this cycle, or the client would never be destroyed.
    keepAlive_ = shared_from_this();
}

void RTSPClient::stopTimer() {
    timer_->stop();
    keepAlive_.reset();  // callers hold their own reference while they run
}

void RTSPClient::armSetupWatchdog() {
    // A negative timeout switches the watchdog off. Adding 0.5 rounds to the nearest millisecond:
    // 0.0296 s becomes 30 ms.
    if (timing_.setupReplyTimeout >= 0)
        setupWatchdog_->start(static_cast<int>(timing_.setupReplyTimeout * 1000.0 + 0.5));
}

void RTSPClient::disarmSetupWatchdog() { setupWatchdog_->stop(); }

// ---- Socket callbacks ---------------------------------------------------------------------------

void RTSPClient::didConnect(AsyncSocket& socket, const QString& host, quint16 port) {
    KELVRA_ASSERT_MAIN_THREAD();
    KLOG_INFO("RTSP connected {},port:{}", host.toStdString(), port);
    if (std::string why; !plistLibrary(&why)) {
        // No request can be written: the connection ends as one that failed.
        KLOG_ERROR("RTSP requests cannot be made: {}", why);
        auto self = shared_from_this();  // the report of the close may drop the last other one
        socket.disconnect();
        return;
    }
    if (!socket.setNoDelay(true)) KCONSOLE("RTSP socket: TCP_NODELAY could not be set");
    // The first read is issued here and each didRead() issues the next, so a path that skips that
    // step stops all replies. It comes before the report because the consumer may close the
    // connection in there.
    socket.readData(-1, kReplyReadTag);
    report(MIRROR_SOCKET_CONNECT_SUCCESS);
    // Unless the consumer stopped the cast from inside the report.
    if (rtspSocket_ && rtspSocket_->isConnected() && rtspSocket_->userData() == 0) setupVideo();
}

void RTSPClient::didRead(AsyncSocket& socket, const QByteArray& data, long) {
    KELVRA_ASSERT_MAIN_THREAD();
    handleReplies(framer_.push(data));
    // Bytes left over belong to an unfinished reply. Each read restarts the hold, so the flush
    // happens only after the receiver has been silent for the whole time.
    if (framer_.pendingBytes() > 0)
        replyHold_->start(RtspReplyFramer::kHoldMs);
    else
        replyHold_->stop();
    // Handling the replies may have closed or dropped the socket, in which case no further read is
    // wanted.
    if (rtspSocket_ && rtspSocket_->isConnected()) socket.readData(-1, kReplyReadTag);
}

void RTSPClient::handleReplies(const std::vector<QByteArray>& replies) {
    for (const QByteArray& reply : replies) {
        if (!rtspSocket_ || !rtspSocket_->isConnected())
            return;  // closed while handling an earlier reply
        if (pendingTags_.empty()) {
            KLOG_WARN("RTSP reply without a request, dropped ({} bytes)", reply.size());
            continue;
        }
        const long tag = pendingTags_.front();
        // Removed before the reply is handled, because handling may queue new requests behind it
        // or close the connection and clear the queue.
        pendingTags_.pop_front();
        handleReply(tag, reply);
    }
}

void RTSPClient::didDisconnect(AsyncSocket& socket, const SocketError& error) {
    KELVRA_ASSERT_MAIN_THREAD();
    KLOG_INFO("RTSP disconnected with error={} {}", error.code, error.message.toStdString());
    // No connection came about, so there are no requests, replies or running parts to clean up.
    // The socket stays, which keeps isBusy() true.
    if (error.code == SocketErrorCode::ConnectTimeout) {
        report(MIRROR_SOCKET_CLOSE_BY_TIMEOUT);
        return;
    }
    // Timers, partial replies and tags of this connection go first, so that nothing of it is left
    // pending when the consumer is called below.
    disarmSetupWatchdog();
    replyHold_->stop();
    framer_.reset();
    pendingTags_.clear();
    if (socket.userData() == 0) report(MIRROR_SOCKET_CONNECT_FAILED);
    // Comes after the -1 above. When the receiver closes a connection that stopMirror() had
    // already marked, only this one is reported.
    if (error.code == SocketErrorCode::ClosedByPeer) report(MIRROR_SOCKET_CLOSE_BY_SERVEREXIT);
    if (VideoSender* video = videoSender()) video->stopMirror();
    if (mAudioSession_) mAudioSession_->stop();
    stopReverseControl();
    // From here on isBusy() is false, startMrror() refuses and requests are dropped silently.
    rtspSocket_.reset();
    // Comes last because it gives up the client's reference to itself.
    stopTimer();
}

// ---- Replies ------------------------------------------------------------------------------------

void RTSPClient::handleReply(long tag, const QByteArray& reply) {
    switch (tag) {
    case kTagSetupVideo:
        disarmSetupWatchdog();
        if (VideoSender* video = videoSender()) {
            video->startMrror();
            video->setMonitorCallback(monitorblock_);
            // From now on setMonitorCallback() passes a new callback on to the video sender too;
            // before this, the sender has none to replace.
            videoMonitored_ = true;
        }
        // Empty when the cast was stopped before this reply was handled; reverse control then
        // stays off.
        if (mRemoteController_) mRemoteController_->startController();
        setupAudio();
        break;
    case kTagSetupAudio:
        disarmSetupWatchdog();
        handleSetupAudioReply(reply);
        // Sends the first heartbeat at once, as the timer's first tick comes only after a whole
        // interval. It runs even when the audio reply was unusable, so the cast goes on without
        // sound.
        optinos();
        startTimer();
        // Sent only if no request has carried the ratio yet: the OPTIONS from optinos() above
        // clears the flag, unless the write queue held it back.
        if (sendPara_) sendRtspComand(QStringLiteral("SET_PARAMETER"), {}, {}, kTagSetParameter);
        break;
    case kTagOptions:
        KCONSOLE("RECEIVE OPTIONS");
        // One answer forgives all earlier unanswered heartbeats, so only an unbroken silence
        // reaches the limit.
        timeout_ = 0;
        if (isUtf8(reply)) checkChangeEncoderAttribute(reply);
        if (!heartbeatAnswered_) {
            // Set before the callback, so it runs at most once per client. A callback registered
            // after this first reply is not called.
            heartbeatAnswered_ = true;
            if (firstHeartbeatReply_) {
                const std::function<void()> callback =
                    firstHeartbeatReply_;  // may be replaced meanwhile
                callback();
            }
        }
        break;
    case kTagTeardown:
        if (rtspSocket_) rtspSocket_->disconnect();
        break;
    case kTagSetParameter:
    default:
        break;
    }
}

void RTSPClient::handleSetupAudioReply(const QByteArray& reply) {
    const PlistLibrary& pl = plist();
    // Owns the whole tree. The nodes looked up below are borrowed from it and must be neither
    // freed nor used after this function returns.
    const PlistPtr root = ProcessResponseData(reply);
    const plist_t dict = static_cast<plist_t>(root.get());
    if (!dict || pl.plist_get_node_type(dict) != PLIST_DICT) {
        KLOG_WARN("audio SETUP reply without a property list; casting without sound");
        return;
    }
    int64_t dataPort = 0;
    const plist_t streams = pl.plist_dict_get_item(dict, "streams");
    // A missing list, one of another type and an empty one all end as a null node, which leaves
    // the port at 0 for the range check to refuse.
    const plist_t first = streams && pl.plist_get_node_type(streams) == PLIST_ARRAY
                              ? pl.plist_array_get_item(streams, 0)
                              : nullptr;
    const plist_t port = first && pl.plist_get_node_type(first) == PLIST_DICT
                             ? pl.plist_dict_get_item(first, "dataPort")
                             : nullptr;
    if (port && pl.plist_get_node_type(port) == PLIST_UINT) {
        uint64_t value = 0;
        pl.plist_get_uint_val(port, &value);
        // A value too large for int64_t turns negative and fails the range check as well.
        dataPort = static_cast<int64_t>(value);
    }
    // Checked before narrowing to 16 bits, where 65536 would turn into 0 and 65537 into 1.
    if (dataPort < 1 || dataPort > 65535) {
        KLOG_ERROR("audio data port {} cannot be used; casting without sound", dataPort);
        return;
    }
    mAudioSession_ = parts_->makeAudioSession(mDevice_, static_cast<quint16>(dataPort));
    if (mAudioSession_) mAudioSession_->start();
}

void RTSPClient::checkChangeEncoderAttribute(const QByteArray& reply) {
    const std::optional<QString> body = ProcessResponseDataToString(reply);
    // A reply without a body gives an invalid variant, so heartbeat answers that bring no settings
    // leave at the check below.
    const QVariant parsed = body ? json_lines::dictionaryWithJsonString(*body) : QVariant();
    if (parsed.typeId() != QMetaType::QVariantMap) {
        KLOG_DEBUG("encoderAttributeChange command parse dict error:{}",
                   QString::fromUtf8(reply).toStdString());
        return;
    }
    const QVariantMap dict = parsed.toMap();
    const int64_t width = integerValue(dict.value(QStringLiteral("casting_win_width")));
    const int64_t height = integerValue(dict.value(QStringLiteral("casting_win_height")));
    const int64_t framerate = integerValue(dict.value(QStringLiteral("Framerate")));
    const int64_t feature = integerValue(dict.value(QStringLiteral("feature")));
    const int64_t bitrate = integerValue(dict.value(QStringLiteral("bitrate")));
    const int64_t iInterval = integerValue(dict.value(QStringLiteral("i-interval")));
    const int64_t idrReq = integerValue(dict.value(QStringLiteral("idr_req")));
    // Absent or unreadable keys read as 0, so these four are required. Bit rate, I-interval and
    // IDR request may be absent and are then passed on as "0".
    if (width == 0 || height == 0 || framerate == 0 || feature == 0) {
        KLOG_INFO("encoderAttributeChange dict parse value error");
        return;
    }
    // Only odd values go on, that is, those with the lowest bit set: 1 and 3 pass, 2 does not.
    if (feature % 2 == 0) {
        KLOG_INFO("encoderAttributeChange dict parse feature not correct");
        return;
    }
    // Receiver-controlled sizes and rates are clamped here, where they enter.
    const int64_t fps = framerate < 1 ? kDefaultEncoderFps : video::clampEncoderFps(framerate);
    QVariantMap settingsObject;
    // Values travel as decimal text. A width of 5000 is sent as "4096" and one of -5 as "16".
    settingsObject.insert(QStringLiteral("encoder_width"), decimal(video::clampEncoderSide(width)));
    settingsObject.insert(QStringLiteral("encoder_height"),
                          decimal(video::clampEncoderSide(height)));
    settingsObject.insert(QStringLiteral("encoder_fps"), decimal(fps));
    settingsObject.insert(QStringLiteral("encoder_req_idr"), decimal(idrReq));
    settingsObject.insert(QStringLiteral("encoder_bitrate"), decimal(bitrate));
    settingsObject.insert(QStringLiteral("encoder_i_interval"), decimal(iInterval));
    // The name follows the same flag as the choice of video sender, so each kind of sender has its
    // own notification.
    NotificationCenter::defaultCenter().post(
        isCpuBrandOfApple_ ? kChangeEncoderAttributeRelatedForM1 : kChangeEncoderAttributeRelated,
        settingsObject);
}

}  // namespace kelvra
