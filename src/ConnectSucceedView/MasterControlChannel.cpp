/*
 * Keeps the master-control conversation with the receiver going. On the main thread a timer sends
 * heartbeats and counts ticks without an answer; too many of them replace the socket, and too many
 * replacements end in masterControl_giveUp(). On the reading side, socket data is cut into lines,
 * parsed, and handled by handle(), which updates KelvraGlobal at once and passes what the window
 * must show through toMain_ to the delegate. The miss count, the reconnect count and isReconnect_
 * are atomic because both sides change them.
 */
#include "ConnectSucceedView/MasterControlChannel.h"

#include <QThread>
#include <QTimer>

#include <vector>

#include "Global/ControlLineBuffer.h"
#include "Global/KelvraGlobal.h"
#include "Global/settings.h"
#include "Platform/Log.h"
#include "Platform/MainQueue.h"
#include "Platform/NotificationCenter.h"
#include "Platform/Resources.h"
#include "Platform/Settings.h"
#include "Platform/ThreadCheck.h"

namespace kelvra {

namespace {

// Shared by every connection of the run; set to 1 at every start of the message flow.
std::atomic<int32_t> gHeartbeatCounter{0};

}  // namespace

// A QTimer must not be stopped or deleted from a foreign thread, so there the deletion is posted
// to the event loop of the timer's own thread.
void MasterControlChannel::TimerDeleter::operator()(QTimer* t) const {
    if (!t) return;
    // The last reference to the channel may go on a socket queue; the timer belongs to the main thread.
    if (t->thread() == QThread::currentThread())
        delete t;
    else
        t->deleteLater();
}

std::shared_ptr<MasterControlChannel> MasterControlChannel::create(const QString& host,
                                                                   const Timing& timing) {
    return std::shared_ptr<MasterControlChannel>(new MasterControlChannel(host, timing));
}

MasterControlChannel::MasterControlChannel(const QString& host, const Timing& timing)
    : host_(host), timing_(timing), toMain_(MainThreadBatches::create()) {}

MasterControlChannel::~MasterControlChannel() = default;

CommandResult MasterControlChannel::send(const QVariantMap& message) {
    const QByteArray bytes = MasterControlMessage::line(message);
    // An empty result means there is no line to send; it is answered as Refused without touching
    // the socket.
    if (bytes.isEmpty()) return CommandResult::Refused;
    return KelvraGlobal::sendCommandToReceive(QString::fromUtf8(bytes));
}

// The socket is made here and not in the constructor because weak_from_this() is empty until
// create() has put the object into its shared_ptr.
void MasterControlChannel::start() {
    KELVRA_ASSERT_MAIN_THREAD();
    KelvraGlobal::createMasterConSocket(host_, KelvraGlobal::controlPorts().masterControl,
                                        weak_from_this());
    startMasterControlRelated();
}

// Runs for the first connection and again from didConnect() after each re-established one, so the
// receiver gets the opening heartbeat and the client information on every new socket. The
// heartbeat with 0 goes out here, which is why the counter already stands at 1 for the first timer
// tick.
void MasterControlChannel::startMasterControlRelated() {
    KELVRA_ASSERT_MAIN_THREAD();
    gHeartbeatCounter.store(1);
    send(MasterControlMessage::heartbeat(0));
    sendClientInformation();
    MasterConStartTimer();
}

void MasterControlChannel::sendClientInformation() {
    // Without a stored sender name the report still carries all six keys, with an empty name.
    const QString name = Settings::standard().stringForKey(defaults_key::MacClientName);
    send(MasterControlMessage::reportClientInfo(name, 0, MasterControlMessage::clientVersionName(),
                                                MasterControlMessage::clientVersionCode()));
}

// Safe to call repeatedly: an existing timer is kept and its interval starts afresh, so a
// reconnect does not leave two timers sending heartbeats. The timer must be made on the main
// thread, since its timeouts run on the thread it belongs to.
void MasterControlChannel::MasterConStartTimer() {
    KELVRA_ASSERT_MAIN_THREAD();
    if (timer_) timer_->stop();
    if (!timer_) {
        timer_.reset(new QTimer());
        timer_->setTimerType(Qt::CoarseTimer);
        std::weak_ptr<MasterControlChannel> weak = weak_from_this();
        QObject::connect(timer_.get(), &QTimer::timeout, [weak] {
            if (auto self = weak.lock()) self->sendHostHeartBeat();
        });
    }
    timer_->start(timing_.heartbeatIntervalMs);
}

// Destroys the timer instead of pausing it; a later MasterConStartTimer() makes a new one, which
// then counts misses from 0.
void MasterControlChannel::MasterConStopTimer() {
    timer_.reset();
    masterConTimeout_.store(0);
}

// One timer tick. The miss is counted before the heartbeat is sent, and only a ReplyHeartbeat or a
// re-established socket takes it back, so the count is the number of ticks since the last sign of
// life. Clearing it after a reconnect attempt gives the new socket a full kMissedTicksLimit of
// ticks before the next attempt.
void MasterControlChannel::sendHostHeartBeat() {
    KELVRA_ASSERT_MAIN_THREAD();
    const int64_t missed = ++masterConTimeout_;
    if (missed >= kMissedTicksLimit) {
        masterConSocketReconnectPack();
        masterConTimeout_.store(0);
    }
    const MasterControlMessage::HeartbeatStep step =
        MasterControlMessage::heartbeatStep(gHeartbeatCounter.load());
    gHeartbeatCounter.store(step.next);
    send(MasterControlMessage::heartbeat(step.value));
}

void MasterControlChannel::masterConSocketReconnectPack() {
    // Must be set before the socket is made: didConnect() runs on the socket's queue and, finding
    // the flag false, would take the new socket for a first connection and not restart the message
    // flow.
    isReconnect_.store(true);
    KLOG_INFO("master control socket reconnect, count:{}", reconnectCount_.load());
    // The old socket is detached and closed by the factory.
    KelvraGlobal::createMasterConSocket(host_, KelvraGlobal::controlPorts().masterControl,
                                        weak_from_this());
    if (!isReconnect_.load()) return;  // the new socket has connected meanwhile
    // While recasting, each attempt sets the count back to 0 and then to 1, so failed attempts do
    // not add up towards giving up.
    if (KelvraGlobal::getIsRecasting()) reconnectCount_.store(0);
    if (++reconnectCount_ >= kReconnectLimit) {
        KLOG_INFO("master control could not be re-established {} times: the connection ends",
                  kReconnectLimit);
        // Once the flag is cleared below, a socket that connects late no longer restarts the
        // message flow or reports a re-established connection.
        toDelegate([](MasterControlChannelDelegate& d) { d.masterControl_giveUp(); });
        isReconnect_.store(false);
        masterConTimeout_.store(0);
        reconnectCount_.store(0);
    }
}

// Queues a delegate call for the main thread. The weak reference keeps queued calls from
// prolonging the channel's life, and delegate_ is read only when the call runs, so a delegate
// removed meanwhile is not called. Calls with the same key merge only when they are direct
// neighbours in the queue.
void MasterControlChannel::toDelegate(std::function<void(MasterControlChannelDelegate&)> call,
                                      const QString& key, bool mayWait) {
    std::weak_ptr<MasterControlChannel> weak = weak_from_this();
    toMain_->push(
        [weak, call = std::move(call)] {
            const std::shared_ptr<MasterControlChannel> self = weak.lock();
            if (self && self->delegate_) call(*self->delegate_);
        },
        key, mayWait);
}

// Releases a reader that is waiting for room in toMain_; calls already queued still run while the
// channel and its delegate exist.
void MasterControlChannel::close() { toMain_->close(); }

// ---- Socket callbacks (the socket's own queue) -------------------------------------------------------

void MasterControlChannel::didConnect(AsyncSocket& socket, const QString& host, quint16 port) {
    if (port == KelvraGlobal::controlPorts().directCast) {
        KLOG_INFO("direct cast socket is connect~~~");
        return;
    }
    if (port != KelvraGlobal::controlPorts().masterControl) return;
    if (!isReconnect_.load()) return;  // the first connection of the channel
    // The counts are cleared right here on the socket's queue, so that a tick already due on the
    // main thread does not count the new socket as failed. The message flow itself has to move to
    // the main thread, which startMasterControlRelated() asserts.
    isReconnect_.store(false);
    masterConTimeout_.store(0);
    reconnectCount_.store(0);
    KLOG_INFO("master control socket re-established to {}", host.toStdString());
    std::weak_ptr<MasterControlChannel> weak = weak_from_this();
    MainQueue::runAsync([weak] {
        const std::shared_ptr<MasterControlChannel> self = weak.lock();
        if (!self) return;
        self->startMasterControlRelated();
        if (self->delegate_) self->delegate_->masterControl_reestablished();
    });
}

// Gives each socket a line buffer of its own, so that half a line left by an old socket is never
// joined to the first bytes of its successor. The lock covers only the lookup; didRead() appends
// after it is released.
std::shared_ptr<ControlLineBuffer> MasterControlChannel::bufferFor(AsyncSocket& socket) {
    std::lock_guard<std::mutex> lock(buffersMutex_);
    // Buffers of sockets that are gone are dropped.
    for (auto it = buffers_.begin(); it != buffers_.end();) {
        if (it->second.first.expired())
            it = buffers_.erase(it);
        else
            ++it;
    }
    auto& entry = buffers_[&socket];
    // The map is keyed by address, and a new socket can get the address of a destroyed one; the
    // weak reference tells them apart. The line callback holds the channel weakly, because the
    // channel owns the buffer.
    if (!entry.second || entry.first.lock().get() != &socket) {
        std::weak_ptr<MasterControlChannel> weak = weak_from_this();
        entry.first = socket.weak_from_this();
        entry.second = std::make_shared<ControlLineBuffer>(socket.delegateQueue(),
                                                           [weak](const QByteArray& line, long) {
                                                               if (auto self = weak.lock())
                                                                   self->handleLine(line, true);
                                                           });
    }
    return entry.second;
}

void MasterControlChannel::didRead(AsyncSocket& socket, const QByteArray& data, long tag) {
    if (tag == 51060) return;  // a direct-cast reply: not master-control input
    bufferFor(socket)->append(data, tag);
    // The channel's own socket is read on, one read after another: the receiver's lines (its
    // heartbeat answers among them) come in at the pace the window takes them (the reader waits
    // for the main thread), not one read per message sent, so a flood neither leaves them behind
    // until the channel is given up nor cuts a line at the end of a read.
    if (tag == kFirstReadTag || tag == kReadOnTag) socket.readData(-1, kReadOnTag);
}

void MasterControlChannel::readDirectCastLine(const QByteArray& line) {
    // The direct-cast socket's queue never waits for the main thread (the end of the connection
    // waits there for a line in progress).
    handleLine(line, false);
}

void MasterControlChannel::handleLine(const QByteArray& line, bool mayWait) {
    KLOG_DEBUG("parserStr:<{}>", line.toStdString());
    handle(MasterControlMessage::parse(line), mayWait);
}

// Acts on one parsed message on the thread that read it. Replies and KelvraGlobal values are dealt
// with here at once, so they do not depend on how busy the window is; delegate calls go through
// toDelegate(), where mayWait lets a full queue hold up the reader.
void MasterControlChannel::handle(const MasterControlMessage::Received& m, bool mayWait) {
    using MasterControlMessage::Kind;
    switch (m.kind) {
    case Kind::ReplyHeartbeat: {
        masterConTimeout_.store(0);
        // Compares the stored cast mode with the one just received, so it has to come before
        // setCastMode() below; after it both would be equal and leaving the waiting room would go
        // unnoticed.
        if (CastMode(KelvraGlobal::getCastMode()) == CastMode::WaitingRoom &&
            m.castMode != CastMode::WaitingRoom && KelvraGlobal::getIsWaitingRoomState()) {
            // exitWaitingRoomStatePack with 0: the flag and the message here, the view on the main queue.
            KelvraGlobal::setIsWaitingRoomState(false);
            send(MasterControlMessage::exitWait());
            toDelegate([](MasterControlChannelDelegate& d) { d.masterControl_waitingRoomLeft(); },
                       QStringLiteral("waitingRoomLeft"), mayWait);
        }
        if (m.mirrorMode == MirrorMode::Forbidden && KelvraGlobal::getIsHostPreview())
            toDelegate([](MasterControlChannelDelegate& d) { d.masterControl_previewForbidden(); },
                       QStringLiteral("previewForbidden"), mayWait);
        if (m.mirrorMode == MirrorMode::ViewOnly && KelvraGlobal::getIsAnnotation())
            toDelegate(
                [](MasterControlChannelDelegate&) {
                    NotificationCenter::defaultCenter().post(
                        QStringLiteral("mirrorModeBecomeOnlyView"));
                },
                QStringLiteral("mirrorModeBecomeOnlyView"), mayWait);
        const int64_t multiScreen = m.multiScreen;
        const CastState castState = m.castState;
        // The values travel with the call because the main thread may run it before the setters
        // below or after a later answer has changed them. An answer that also queues
        // previewForbidden puts that call between two replyHeartbeat calls, which then do not
        // merge.
        toDelegate(
            [multiScreen, castState](MasterControlChannelDelegate& d) {
                d.masterControl_heartbeatReplied(multiScreen, castState);
            },
            QStringLiteral("replyHeartbeat"), mayWait);
        KelvraGlobal::setCastMode(int64_t(m.castMode));
        KelvraGlobal::setMultiScreen(m.multiScreen);
        KelvraGlobal::setMirrorMode(int64_t(m.mirrorMode));
        KelvraGlobal::setCastState(int64_t(m.castState));
        break;
    }
    case Kind::ReplyClientInfo: {
        KelvraGlobal::setServerRotation(m.rotation);
        KLOG_INFO("server rotation:{} flavor:{}", m.rotation, m.flavor.toStdString());
        // A receiver that does not report the field counts as supporting type 1.
        supportMirrorType_.store(m.hasSupportMirror ? m.supportMirror : 1);
        KelvraGlobal::setServerPlatform(m.platform);
        const QString name = m.deviceName;
        const int64_t support = supportMirrorType_.load();
        toDelegate(
            [name, support](MasterControlChannelDelegate& d) {
                d.masterControl_clientInfo(name, support);
            },
            QStringLiteral("replyClientInfo"), mayWait);
        break;
    }
    case Kind::DisconnectClient:
        toDelegate([](MasterControlChannelDelegate& d) { d.masterControl_disconnectClient(); },
                   QStringLiteral("disconnectClient"), mayWait);
        break;
    case Kind::ReplyCastRequest: {
        const CastRequestAnswer value = m.value;
        // The answer is part of the key: the same answer twice in a row is delivered once, while
        // two different ones both reach the delegate.
        toDelegate(
            [value](MasterControlChannelDelegate& d) {
                d.masterControl_castRequestAnswered(value);
            },
            QStringLiteral("replyCastRequest %1").arg(int64_t(value)), mayWait);
        break;
    }
    case Kind::InviteCast: {
        const QString inviter = m.text;
        toDelegate(
            [inviter](MasterControlChannelDelegate& d) {
                // The text is made on the main thread, where the text tables are read.
                d.masterControl_inviteCast(
                    localizedString(QStringLiteral("Master_InviteCastText")).arg(inviter));
            },
            QStringLiteral("inviteCast\n") + inviter, mayWait);
        break;
    }
    case Kind::CancelCastInvite:
        toDelegate([](MasterControlChannelDelegate& d) { d.masterControl_cancelCastInvite(); },
                   QStringLiteral("cancelCastInvite"), mayWait);
        break;
    case Kind::ReportInfo: {
        // Answered before anything is queued, so the receiver's confirmation does not wait for the
        // main thread.
        send(MasterControlMessage::replyInfo());
        KelvraGlobal::setServerRotation(m.rotation);
        KLOG_INFO("server rotation changed:{}", m.rotation);
        const QString name = m.deviceName;
        const int64_t rotation = m.rotation;
        // The key carries no values, so of several reports in a row the delegate gets only the
        // latest name and rotation.
        toDelegate(
            [name, rotation](MasterControlChannelDelegate& d) {
                d.masterControl_reportInfo(name, rotation);
            },
            QStringLiteral("reportInfo"), mayWait);
        break;
    }
    case Kind::ReplyExitFullscreen:
        break;
    case Kind::RequestShareFile: {
        KLOG_INFO("requestShareFile url:{} mime:{} name:{}", m.text.toStdString(),
                  m.mime.toStdString(), m.name.toStdString());
        const QString url = m.text, mime = m.mime, name = m.name;
        // The three-argument arg() fills all places in one pass; chained calls would take a
        // percent escape in the address, such as %20, for another place marker. A request merges
        // with its neighbour only when address, type and name all match.
        toDelegate(
            [url, mime, name](MasterControlChannelDelegate& d) {
                d.masterControl_requestShareFile(url, mime, name);
            },
            QStringLiteral("requestShareFile\n%1\n%2\n%3").arg(url, mime, name), mayWait);
        break;
    }
    case Kind::None:
        break;
    }
}

}  // namespace kelvra
