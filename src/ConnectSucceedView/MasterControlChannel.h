#pragma once
// The master-control channel of one connection (TCP 57395): the first heartbeat and the client
// report, a heartbeat every second with its count of unanswered ticks, the re-establishment of the
// channel after five ticks without a "replyHeartbeat", and the reading of the receiver's lines.
//
// Threads: start, the heartbeat timer and every call of the delegate run on the main thread. The
// socket delivers its callbacks on its own serial queue; the reader runs there, stores the
// receiver's values in KelvraGlobal and answers "reportInfo" at once, and hands everything else to
// the main thread in the order the lines came, in bounded batches (MainThreadBatches): a line that
// would show what the line before it shows (the same invitation or offer again, another heartbeat
// answer) only replaces it, and while the main thread is behind, the reader waits, so a receiver
// that floods the channel neither holds the window nor fills the memory.
//
// Reading: the bytes of each socket go through a line buffer of their own, so a line split across
// reads is joined before it is looked at, and each line is recognised as MasterControlMessage::parse
// says (top-level keys of a JSON object; names in the text only for a line that is not JSON).
#include <QString>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include "ConnectSucceedView/MainThreadBatches.h"
#include "ConnectSucceedView/MasterControlMessage.h"
#include "Global/ControlCommand.h"
#include "Platform/AsyncSocket.h"

class QTimer;

namespace kelvra {

class ControlLineBuffer;

// What the channel hands to the connection's controller, always on the main thread.
class MasterControlChannelDelegate {
public:
    virtual ~MasterControlChannelDelegate() = default;
    // A "replyHeartbeat" (after the four values were stored).
    virtual void masterControl_heartbeatReplied(int64_t multiScreen, CastState castState) = 0;
    // The receiver's cast mode left 4 while the sender waited in its waiting room.
    virtual void masterControl_waitingRoomLeft() = 0;
    // The mirror mode became 0 while a preview window was open.
    virtual void masterControl_previewForbidden() = 0;
    // "replyClientInfo": the receiver's name, and whether it offers its screen for preview (0 no).
    virtual void masterControl_clientInfo(const QString& deviceName, int64_t supportMirrorType) = 0;
    // "disconnectClient": the receiver ends the connection.
    virtual void masterControl_disconnectClient() = 0;
    // "replyCastRequest" with its value.
    virtual void masterControl_castRequestAnswered(CastRequestAnswer answer) = 0;
    // "inviteCast" with the invitation text; "cancelCastInvite".
    virtual void masterControl_inviteCast(const QString& text) = 0;
    virtual void masterControl_cancelCastInvite() = 0;
    // "reportInfo" (already answered with "replyInfo" and the rotation stored).
    virtual void masterControl_reportInfo(const QString& deviceName, int64_t rotation) = 0;
    // "requestShareFile": the file's address, MIME type and name.
    virtual void masterControl_requestShareFile(const QString& address, const QString& mime,
                                                const QString& name) = 0;
    // A re-established channel connected (the message flow has started again).
    virtual void masterControl_reestablished() = 0;
    // The fourth re-establishment in a row did not connect: the connection ends.
    virtual void masterControl_giveUp() = 0;
};

// The heartbeat period. Tests shorten it; the application keeps the default.
struct MasterControlTiming {
    int heartbeatIntervalMs = 1000;
};

class MasterControlChannel final : public AsyncSocketDelegate,
                                   public std::enable_shared_from_this<MasterControlChannel> {
public:
    // Ticks without a "replyHeartbeat" after which the channel is re-established.
    static constexpr int64_t kMissedTicksLimit = 5;
    // Re-establishments in a row without a connection after which the connection ends.
    static constexpr int64_t kReconnectLimit = 4;
    // The tag of the first read of the master-control socket, and of each read that follows a
    // read of the channel's own (the socket is read on, beside the read after every message).
    static constexpr long kFirstReadTag = 110;
    static constexpr long kReadOnTag = 112;

    using Timing = MasterControlTiming;

    // Main thread.
    static std::shared_ptr<MasterControlChannel> create(const QString& host,
                                                        const Timing& timing = {});
    ~MasterControlChannel() override;
    MasterControlChannel(const MasterControlChannel&) = delete;
    MasterControlChannel& operator=(const MasterControlChannel&) = delete;

    // The delegate is not owned; set it and clear it on the main thread.
    void setDelegate(MasterControlChannelDelegate* delegate) { delegate_ = delegate; }

    // Makes the master-control socket to the receiver (through KelvraGlobal) and starts the
    // message flow.
    void start();

    // startMasterControlRelated: the heartbeat counter becomes 1, {"heartbeat": 0} and the client
    // report are sent and the heartbeat timer (re)starts.
    void startMasterControlRelated();
    // "reportClientInfo" with the stored sender name.
    void sendClientInformation();
    void MasterConStartTimer();
    // Stops the heartbeat timer and clears the count of unanswered ticks.
    void MasterConStopTimer();
    // One tick of the heartbeat timer.
    void sendHostHeartBeat();
    // Replaces the master-control socket by a new one to the same receiver.
    void masterConSocketReconnectPack();

    // Sends one message on the master-control socket (nothing without one). Any thread.
    static CommandResult send(const QVariantMap& message);

    // State, readable from any thread.
    int64_t masterConTimeout() const { return masterConTimeout_.load(); }
    bool isMasterConSocketReconnect() const { return isReconnect_.load(); }
    int64_t masterConSocketReconnectCount() const { return reconnectCount_.load(); }
    int64_t supportMirrorType() const { return supportMirrorType_.load(); }
    const QString& host() const { return host_; }

    // A line of master-control input that arrived on the direct-cast socket (its first reply, cut
    // into lines there). Any thread.
    void readDirectCastLine(const QByteArray& line);
    // The end of the connection: the reader no longer waits for the main thread.
    void close();

    // AsyncSocketDelegate (the socket's queue).
    void didConnect(AsyncSocket& socket, const QString& host, quint16 port) override;
    void didRead(AsyncSocket& socket, const QByteArray& data, long tag) override;

private:
    MasterControlChannel(const QString& host, const Timing& timing);
    // `mayWait`: read on the channel's own socket queue, which may wait for the main thread.
    void handleLine(const QByteArray& line, bool mayWait);
    void handle(const MasterControlMessage::Received& message, bool mayWait);
    // Runs `call` with the delegate on the main thread (in a batch; `key` as MainThreadBatches
    // says), when the channel and its delegate still exist.
    void toDelegate(std::function<void(MasterControlChannelDelegate&)> call, const QString& key = {},
                    bool mayWait = false);
    std::shared_ptr<ControlLineBuffer> bufferFor(AsyncSocket& socket);

    QString host_;
    Timing timing_;
    MasterControlChannelDelegate* delegate_ = nullptr;  // main thread only
    struct TimerDeleter {
        void operator()(QTimer* t) const;
    };
    std::unique_ptr<QTimer, TimerDeleter> timer_;  // main thread only

    std::atomic<int64_t> masterConTimeout_{0};
    std::atomic<bool> isReconnect_{false};
    std::atomic<int64_t> reconnectCount_{0};
    std::atomic<int64_t> supportMirrorType_{0};
    const std::shared_ptr<MainThreadBatches> toMain_;

    std::mutex buffersMutex_;
    std::map<AsyncSocket*,
             std::pair<std::weak_ptr<AsyncSocket>, std::shared_ptr<ControlLineBuffer>>>
        buffers_;
};

}  // namespace kelvra
