/*
 * Keeps a side connection to the receiver alive with a numbered OPTIONS request on each timer
 * tick, and turns commands in the replies into cast starts and stops. The timer works on the main
 * thread while replies arrive on the socket's queue; the two meet in an atomic count of silent
 * ticks, which a reply clears and which brings a new socket when it reaches its limit. Commands
 * hop to the main thread before they reach the delegate, whereas other input is cut into lines and
 * handed over under a mutex. That mutex lets stop() end such calls before it returns.
 */
#include "ConnectSucceedView/DirectCastHeartbeat.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QTimer>

#include <cmath>

#include "Global/ControlLineBuffer.h"
#include "Global/KelvraGlobal.h"
#include "Global/settings.h"
#include "Platform/Log.h"
#include "Platform/MainQueue.h"
#include "Platform/Settings.h"

namespace kelvra {

namespace {

std::atomic<int64_t> requestCounter{0};  // the whole run: every connection, every socket

}  // namespace

std::shared_ptr<DirectCastHeartbeat> DirectCastHeartbeat::create(
    const QString& host, DirectCastHeartbeatDelegate* delegate, double periodSeconds) {
    // The object must be held by a shared_ptr: the socket and the callbacks get weak_from_this(),
    // which is empty for an object that no shared_ptr owns.
    return std::shared_ptr<DirectCastHeartbeat>(
        new DirectCastHeartbeat(host, delegate, periodSeconds));
}

DirectCastHeartbeat::DirectCastHeartbeat(const QString& host, DirectCastHeartbeatDelegate* delegate,
                                         double periodSeconds)
    : host_(host), delegate_(delegate), periodSeconds_(periodSeconds) {}

DirectCastHeartbeat::~DirectCastHeartbeat() {
    // The last reference may go on the socket's queue while a reply is read; the timer belongs to
    // the main thread and is deleted there.
    if (QTimer* timer = directCastTimer_.release()) {
        if (MainQueue::isMainThread()) {
            delete timer;
        } else {
            // The release() above took the timer out of its unique_ptr, which would otherwise
            // delete it on this thread.
            timer->deleteLater();
        }
    }
}

// ---- Request -------------------------------------------------------------------------------------

int64_t DirectCastHeartbeat::nextRequestNumber() { return requestCounter.fetch_add(1); }

// Line breaks are taken out of the name because one would end the Name header early and turn the
// rest into a header of its own: "A\r\nB" is sent as "AB".
QString DirectCastHeartbeat::request(const QString& host, int64_t cseq, const QString& name,
                                     int64_t status) {
    QString safeName = name;
    safeName.remove(QLatin1Char('\r'));
    safeName.remove(QLatin1Char('\n'));
    // One arg() call with all four values fills the places in a single pass, so a name that
    // contains "%4" is sent as it is and not replaced by the status.
    return QStringLiteral(
               "OPTIONS rtsp://%1 RTSP/1.0\r\nCSeq: %2\r\nName: %3\r\nStatus: %4\r\nSystem: 1\r\n"
               "Content-Length: 0\r\n\r\n")
        .arg(host, QString::number(cseq), safeName, QString::number(status));
}

// ---- Start and stop ------------------------------------------------------------------------------

void DirectCastHeartbeat::start() {
    // Set before the socket exists, since otherLine drops whatever arrives while this is false.
    running_.store(true);
    makeSocket();
    startDirectCastRelated();
}

void DirectCastHeartbeat::stop() {
    {
        // Waits for a call of directCastOtherInput in progress on the socket's queue.
        std::lock_guard<std::recursive_mutex> lock(otherInputMutex_);
        // From here on otherLine and onMain find the flag false and leave the delegate alone. The
        // mutex is recursive, so the delegate may call stop() from within directCastOtherInput
        // without blocking itself.
        running_.store(false);
    }
    directCastStopTimer();
}

void DirectCastHeartbeat::makeSocket() {
    KelvraGlobal::createDirectCastSocket(host_, KelvraGlobal::controlPorts().directCast,
                                         weak_from_this());
}

void DirectCastHeartbeat::directCastStartTimer() {
    KLOG_INFO("start directCast heartBeat!");
    directCastStopTimer();
    directCastTimer_ = std::make_unique<QTimer>();
    directCastTimer_->setTimerType(Qt::CoarseTimer);
    // Seconds become whole milliseconds, rounded and not cut off: 1.2346 gives 1235.
    directCastTimer_->setInterval(static_cast<int>(std::lround(periodSeconds_ * 1000)));
    std::weak_ptr<DirectCastHeartbeat> weak = weak_from_this();
    QObject::connect(directCastTimer_.get(), &QTimer::timeout, [weak] {
        if (std::shared_ptr<DirectCastHeartbeat> self = weak.lock())
            self->sendDirectCastHeartBeat();
    });
    directCastTimer_->start();
}

void DirectCastHeartbeat::directCastStopTimer() {
    // Called from the timer's own tick when the socket is replaced, so the timer goes later.
    if (QTimer* timer = directCastTimer_.release()) {
        timer->stop();
        timer->deleteLater();
    }
}

// ---- Tick ----------------------------------------------------------------------------------------

void DirectCastHeartbeat::sendDirectCastHeartBeat() {
    // fetch_add returns the old count, so the added 1 includes this tick. With a limit of 3, three
    // ticks in a row without a reply give 1, 2, 3 and the third reconnects; a reply in between
    // starts again at 1.
    const int64_t silent = directCastTimeout_.fetch_add(1) + 1;
    if (silent >= kSilentTicks) {
        directCastStopTimer();
        makeSocket();
        directCastStartTimer();
        // Gives the new connection the full number of ticks; otherwise the next tick would replace
        // it again. This tick still goes on to send its request.
        directCastTimeout_.store(0);
        KLOG_WARN("direct cast heartbeat: no reply for {} ticks, new connection to {}", silent,
                  host_.toStdString());
    }
    const QString name = Settings::standard().stringForKey(defaults_key::MacClientName);
    const int64_t status = KelvraGlobal::getIsCasting() ? 1 : 0;
    KelvraGlobal::directCastSendCommandToReceive(request(host_, nextRequestNumber(), name, status));
}

// ---- Replies -------------------------------------------------------------------------------------

DirectCastHeartbeat::ReplyCommand DirectCastHeartbeat::parseReply(const QString& text) {
    ReplyCommand r;
    r.mentionsCommand = text.contains(QLatin1String("command"));
    if (!r.mentionsCommand) return r;
    // Skips the reply's headers up to the first object. Everything after that must parse as one
    // JSON document; if it does not, the object is empty and the command keeps its initial value.
    const qsizetype start = text.indexOf(QLatin1String("{\""));
    if (start < 0) return r;
    r.jsonFound = true;
    const QJsonDocument document = QJsonDocument::fromJson(text.mid(start).toUtf8());
    const QJsonValue value = document.object().value(QLatin1String("command"));
    if (value.isDouble()) {
        const double d = value.toDouble();
        // The bound stays below the int64_t maximum of about 9.22e18, as casting a larger double
        // is undefined. A fraction is cut off: 1.9 becomes 1.
        if (std::isfinite(d) && std::abs(d) < 9.2e18) r.command = static_cast<int64_t>(d);
    }
    return r;
}

void DirectCastHeartbeat::didConnect(AsyncSocket&, const QString&, quint16 port) {
    KLOG_INFO("direct cast socket is connect~~~ (port {})", port);
}

void DirectCastHeartbeat::didRead(AsyncSocket& socket, const QByteArray& data, long tag) {
    if (tag == kReplyTag) {
        handleReply(data);
    } else {
        firstReplyBuffer(socket)->append(data, tag);
    }
}

std::shared_ptr<ControlLineBuffer> DirectCastHeartbeat::firstReplyBuffer(AsyncSocket& socket) {
    std::lock_guard<std::mutex> lock(firstReplyMutex_);
    // Compared through the weak reference, so a new socket at a dead one's address is not mistaken
    // for it: the expired reference locks to null.
    if (firstReplyBuffer_ && firstReplySocket_.lock().get() == &socket) return firstReplyBuffer_;
    // A new socket: what an earlier one left unfinished goes with the buffer.
    std::weak_ptr<DirectCastHeartbeat> weak = weak_from_this();
    firstReplySocket_ = socket.weak_from_this();
    // The callback holds this object weakly because the object owns the buffer; a strong reference
    // would keep both alive for good.
    firstReplyBuffer_ = std::make_shared<ControlLineBuffer>(
        socket.delegateQueue(), [weak](const QByteArray& line, long tag) {
            if (std::shared_ptr<DirectCastHeartbeat> self = weak.lock()) self->otherLine(line, tag);
        });
    firstReplyBuffer_->setOverflowHandler(
        [host = host_, weakSocket = firstReplySocket_](qsizetype bytes) {
            KLOG_WARN("direct cast: the first reply of {} holds a line of {} bytes or more; the "
                      "connection is closed",
                      host.toStdString(), bytes);
            if (std::shared_ptr<AsyncSocket> s = weakSocket.lock()) s->disconnect();
        });
    return firstReplyBuffer_;
}

void DirectCastHeartbeat::otherLine(const QByteArray& line, long tag) {
    std::lock_guard<std::recursive_mutex> lock(otherInputMutex_);
    if (delegate_ && running_.load()) delegate_->directCastOtherInput(line, tag);
}

void DirectCastHeartbeat::handleReply(const QByteArray& data) {
    // A reply proves the receiver is alive even when it carries no command.
    directCastTimeout_.store(0);
    const ReplyCommand reply = parseReply(QString::fromUtf8(data));
    if (!reply.mentionsCommand) return;
    if (!reply.jsonFound) {
        KCONSOLE("Not Found");
        return;
    }
    if (reply.command == kStartCommand) {
        KCONSOLE("recv start command from receiver");
    } else if (reply.command == kStopCommand) {
        KCONSOLE("recv stop command from receiver");
    } else {
        return;
    }
    std::weak_ptr<DirectCastHeartbeat> weak = weak_from_this();
    const int64_t command = reply.command;
    MainQueue::runAsync([weak, command] {
        if (std::shared_ptr<DirectCastHeartbeat> self = weak.lock()) self->onMain(command);
    });
}

void DirectCastHeartbeat::onMain(int64_t command) {
    // A command that arrives after the end of the connection belongs to no session any more.
    if (!running_.load() || !delegate_) return;
    // Read on the main thread when the command is carried out, not when it arrived. A start during
    // a cast is ignored, and a stop without one withdraws the start.
    const bool casting = KelvraGlobal::getIsCasting();
    if (command == kStartCommand && !casting) {
        delegate_->directCastStartCast();
    } else if (command == kStopCommand) {
        if (casting)
            delegate_->directCastStopCast();
        else
            delegate_->directCastStartWithdrawn();
    }
}

}  // namespace kelvra
