#pragma once
// Asynchronous TCP socket over IPv4 with tagged reads and writes.
//
// - Reads and writes each form a FIFO. Every request carries a tag that comes back in its callback,
//   and an optional time-out in seconds (negative: none) that closes the socket with an error.
//   The time-out of a request runs from the moment it becomes the current one.
// - Reads and writes issued before the connection is up wait for it. Bytes that arrive with no read
//   pending are kept for the next read.
// - Callbacks run on the delegate queue given at creation, never inside a call of this class, and
//   only while the delegate is alive and attached. Detaching (setDelegate({})) stops them: a callback
//   checks the delegate at the moment it runs.
// - Every operation may be called from any thread. Work is carried out on the queue's thread in the
//   order it was handed in; a call made on that thread takes effect at once (a disconnect() inside a
//   callback stops all further callbacks of that connection). Each write goes out whole, never
//   interleaved with another.
// - A close reports didDisconnect once: error 0 when the application asked for it, else one of
//   SocketErrorCode (2 connect time-out, 4 read time-out, 5 write time-out, 7 closed by the peer,
//   8 more than kMaxQueuedWriteBytes waiting to be written: a peer that does not read is lost) or
//   a translated errno (54 reset, 61 refused ...). Pending reads and writes are dropped at a close.
// - After a close the socket may connect again; reads and writes issued while it is neither
//   connected nor connecting wait for the next connection.
// - Destroying the last reference closes the connection without any callback.
#include <QByteArray>
#include <QString>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "Platform/DispatchQueue.h"
#include "Platform/SocketError.h"
#include "Platform/TcpInfo.h"

namespace kelvra {

class AsyncSocket;

class AsyncSocketDelegate {
public:
    virtual ~AsyncSocketDelegate() = default;
    virtual void didConnect(AsyncSocket& socket, const QString& host, quint16 port) {}
    virtual void didRead(AsyncSocket& socket, const QByteArray& data, long tag) {}
    virtual void didWrite(AsyncSocket& socket, long tag) {}
    virtual void didDisconnect(AsyncSocket& socket, const SocketError& error) {}
};

class AsyncSocket : public std::enable_shared_from_this<AsyncSocket> {
public:
    // A socket whose callbacks run on `delegateQueue` (the main queue when none is given).
    static std::shared_ptr<AsyncSocket> create(std::weak_ptr<AsyncSocketDelegate> delegate,
                                               QueueRef delegateQueue);
    ~AsyncSocket();
    AsyncSocket(const AsyncSocket&) = delete;
    AsyncSocket& operator=(const AsyncSocket&) = delete;

    void setDelegate(std::weak_ptr<AsyncSocketDelegate> delegate);
    const QueueRef& delegateQueue() const { return queue_; }

    // Starts connecting to `host` (dotted IPv4 text only) and `port`; `timeoutSeconds` < 0 waits as
    // long as the system does. Returns false at once, with a text in `errorOut`, for a host that is
    // not IPv4 text or a socket that is already connecting or connected. A connect that fails later
    // is reported by didDisconnect.
    bool connectToHost(const QString& host, quint16 port, double timeoutSeconds,
                       QString* errorOut = nullptr);

    // Reads whatever has arrived (at least one byte).
    void readData(double timeoutSeconds, long tag);
    // Reads exactly `length` bytes.
    void readDataToLength(qsizetype length, double timeoutSeconds, long tag);
    // Reads up to and including the first occurrence of `terminator` (an empty one reads whatever
    // has arrived).
    void readDataToData(const QByteArray& terminator, double timeoutSeconds, long tag);
    // Queues `data`; didWrite reports when all of it was handed to the system. When writes pile
    // up past kMaxQueuedWriteBytes unsent on a connection, the connection closes with error 8.
    void writeData(const QByteArray& data, double timeoutSeconds, long tag);
    static constexpr qsizetype kMaxQueuedWriteBytes = 16 * 1024 * 1024;

    // Closes now (didDisconnect with error 0).
    void disconnect();
    // Closes once every queued write is written.
    void disconnectAfterWriting();
    // Closes once every queued read and write is done.
    void disconnectAfterReadingAndWriting();

    // Connected, and the peer has not ended the connection: a close or reset from the peer counts
    // at once, even while unread bytes keep the socket from reading up to it (the close is then
    // reported as well). The same check runs before a write that waits behind such bytes.
    bool isConnected() const;
    bool isDisconnected() const;    // neither connected nor connecting
    QString connectedHost() const;  // empty unless connected
    quint16 connectedPort() const;  // 0 unless connected
    quint16 localPort() const;      // 0 unless connected

    // Writes handed in and not yet completely written (drops to 0 at a close).
    int queuedWriteCount() const { return queuedWrites_.load(); }
    // The same over every socket of the process: what would be lost if it ended now (a write the
    // system has taken leaves even when the process ends).
    static int queuedWritesInProcess();

    // Bytes the system still holds for the connection: handed to it but not yet acknowledged by
    // the peer (not yet sent, or on the way). 0 without a connection.
    int kernelQueuedBytes() const;
    // Bytes the system holds that it has not sent yet (SIOCOUTQNSD): bytes on their way to the
    // peer do not count, so a link with a long round trip does not look busy. 0 without a
    // connection.
    int kernelUnsentBytes() const;
    // What the system reports about the connection's sending side (TCP_INFO); none without a
    // connection.
    std::optional<TcpSendInfo> sendInfo() const;

    qint32 userData() const { return userData_.load(); }
    void setUserData(qint32 value) { userData_.store(value); }

    // TCP_NODELAY and TCP_NOTSENT_LOWAT on the current connection; false without one.
    bool setNoDelay(bool on);
    bool setNotSentLowat(int bytes);

private:
    enum Status { Idle, Connecting, Connected };
    struct State;

    AsyncSocket(std::weak_ptr<AsyncSocketDelegate> delegate, QueueRef queue);
    void perform(std::function<void()> op);
    void ensureObjects();
    void startConnect(quint32 addressBE, quint16 port, double timeout);
    void finishConnect();
    void onReadable();
    void onWritable();
    void pump();
    bool pumpReads();
    bool pumpWrites();
    void updateReadNotifier();
    void closeWithError(const SocketError& error);
    void noticePeerEnd();
    SocketError peerEndError() const;
    void notify(const std::function<void(AsyncSocketDelegate&)>& call);
    bool setOption(int level, int name, int value);

    QueueRef queue_;
    std::unique_ptr<State> st_;  // used on the queue's thread only

    mutable std::mutex mutex_;  // guards the fields below it up to the atomics
    std::weak_ptr<AsyncSocketDelegate> delegate_;
    QString host_;
    int fd_ = -1;  // changed on the queue's thread under mutex_; read there without it

    std::atomic<int> status_{Idle};
    std::atomic<quint16> port_{0};
    std::atomic<quint16> localPort_{0};
    std::atomic<int> queuedWrites_{0};
    std::atomic<qint32> userData_{0};
};

}  // namespace kelvra
