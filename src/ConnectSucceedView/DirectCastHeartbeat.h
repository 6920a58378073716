#pragma once
// The direct-cast heartbeat of a connection (TCP 51060): once a second an RTSP-style OPTIONS
// request tells the receiver the sender's name and whether a cast runs; the receiver's reply may
// carry a command that starts or stops the cast from its side.
//
// Request (ASCII lines ended by CR LF, no body):
//
//   OPTIONS rtsp://<receiver IPv4> RTSP/1.0
//   CSeq: <request counter>          process-wide, from 0, +1 per request, never reset
//   Name: <stored sender name>       "MacClientName"; CR and LF are left out
//   Status: <1 while a cast runs, else 0>
//   System: 1
//   Content-Length: 0
//   <empty line>
//
// Reply: only its JSON part counts, the text from the first `{"` to the end, read as a JSON object
// whose integer "command" is 768 (start a cast, only when none runs) or 769 (stop the running cast,
// or, while none runs, withdraw the start).
//
// The socket: KelvraGlobal::createDirectCastSocket, with this object as its delegate. Its first read
// has the tag 111 and takes the first reply of every new socket; that reply is not a heartbeat
// reply (it neither clears the miss count nor carries a command) and goes, line by line, to
// directCastOtherInput(), where the connected session reads it as master-control input. Every
// request is followed by a read with the tag 51060, which takes a later reply.
//
// The first reply is cut into lines as the control lines are (ControlLineBuffer, one buffer per
// socket, so nothing of it outlives its connection): a line over ControlLineBuffer::kMaxLineBytes
// is dropped and the connection closed (logged); the heartbeat's silent ticks then bring a new one.
//
// After 7 ticks without a reply the socket is replaced by a new connection, for as long as the
// heartbeat runs; the heartbeat never ends the connection by itself.
//
// Threads: start(), stop() and the ticks run on the main thread. Replies are read on the direct-cast
// socket's own queue, which clears the miss count and hands a start or stop to the main queue.
#include <QByteArray>
#include <QString>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "Platform/AsyncSocket.h"

class QTimer;

namespace kelvra {

class ControlLineBuffer;

// Implemented by the connected session. Never called once stop() has returned.
class DirectCastHeartbeatDelegate {
public:
    virtual ~DirectCastHeartbeatDelegate() = default;
    // Main thread. "command" 768 while no cast runs: the receiver asks for a cast, which starts
    // (or is asked about) as the user chose, without the cast button's gating by the receiver's
    // cast mode and without the screen-recording check.
    virtual void directCastStartCast() = 0;
    // Main thread. "command" 769 while a cast runs: stop it as the cast button would.
    virtual void directCastStopCast() = 0;
    // Main thread. "command" 769 while no cast runs: the receiver takes its start back.
    virtual void directCastStartWithdrawn() {}
    // One line (without its line end) of a read with another tag than 51060 (the first read of
    // every socket, tag 111). Runs on the direct-cast socket's queue; it must not wait for the
    // main thread.
    virtual void directCastOtherInput(const QByteArray& line, long tag) {}
};

class DirectCastHeartbeat : public AsyncSocketDelegate,
                            public std::enable_shared_from_this<DirectCastHeartbeat> {
public:
    static constexpr long kReplyTag = 51060;
    static constexpr int64_t kSilentTicks = 7;
    static constexpr int64_t kStartCommand = 768;
    static constexpr int64_t kStopCommand = 769;

    // For the receiver at `host` (its IPv4 text). `periodSeconds` is 1.0 in the application; tests
    // give a shorter one. The delegate must stay alive until stop() has returned.
    static std::shared_ptr<DirectCastHeartbeat> create(const QString& host,
                                                       DirectCastHeartbeatDelegate* delegate,
                                                       double periodSeconds = 1.0);
    ~DirectCastHeartbeat() override;

    // Makes the direct-cast socket to the receiver (port KelvraGlobal::controlPorts().directCast)
    // and starts the heartbeat.
    void start();
    // Stops the heartbeat for good (the end of the connection): the timer stops, commands still on
    // their way are dropped, the socket is left to KelvraGlobal. The miss count is kept.
    void stop();
    bool isRunning() const { return running_.load(); }

    // The pieces, named as the session knows them.
    void startDirectCastRelated() { directCastStartTimer(); }
    void directCastStartTimer();
    void directCastStopTimer();
    void sendDirectCastHeartBeat();  // one tick
    int64_t directCastTimeout() const { return directCastTimeout_.load(); }

    // The request text. CR and LF in `name` are left out, so that the framing holds whatever name
    // is stored.
    static QString request(const QString& host, int64_t cseq, const QString& name, int64_t status);
    // The next value of the process-wide request counter (0 for the first request of the run).
    static int64_t nextRequestNumber();

    // What a reply asks for.
    struct ReplyCommand {
        bool mentionsCommand = false;  // the text contains "command"
        bool jsonFound = false;        // ... and a `{"` that starts its JSON part
        int64_t command = 0;  // the integer "command" (0 when the JSON part does not parse)
    };
    static ReplyCommand parseReply(const QString& text);

    // AsyncSocketDelegate (the direct-cast socket's queue)
    void didConnect(AsyncSocket& socket, const QString& host, quint16 port) override;
    void didRead(AsyncSocket& socket, const QByteArray& data, long tag) override;

private:
    DirectCastHeartbeat(const QString& host, DirectCastHeartbeatDelegate* delegate,
                        double periodSeconds);
    void makeSocket();
    void handleReply(const QByteArray& data);
    // The line buffer of the first reply of `socket` (a new one for every new socket).
    std::shared_ptr<ControlLineBuffer> firstReplyBuffer(AsyncSocket& socket);
    void otherLine(const QByteArray& line, long tag);
    void onMain(int64_t command);

    const QString host_;
    DirectCastHeartbeatDelegate* const delegate_;
    const double periodSeconds_;
    std::unique_ptr<QTimer> directCastTimer_;  // main thread
    std::atomic<int64_t> directCastTimeout_{0};
    std::atomic<bool> running_{false};
    std::recursive_mutex
        otherInputMutex_;  // stop() waits for a directCastOtherInput call in progress
    std::mutex firstReplyMutex_;
    std::weak_ptr<AsyncSocket> firstReplySocket_;  // guarded by firstReplyMutex_
    std::shared_ptr<ControlLineBuffer> firstReplyBuffer_;
};

}  // namespace kelvra
