#pragma once
// Asynchronous UDP socket over IPv4 only. It is never dual-stack, so a sender's address always
// reads as dotted-quad text ("192.168.1.20", never "::ffff:192.168.1.20").
//
// - The socket is made on first use and bound by bindToPort (0: any free port) or, unbound, gets a
//   port from the system at its first send.
// - sendTo queues a datagram; didSend or didNotSend reports it, in the order of the sends. A send
//   that cannot go out within its time-out (negative: none) is reported as not sent with
//   SocketErrorCode::WriteTimeout.
// - Between beginReceiving and pauseReceiving every datagram is handed to didReceive with the
//   sender's address text and port; datagrams that arrive while paused wait in the system.
//   didReceiveOnInterface is told the same with the index of the interface the datagram arrived
//   on (IP_PKTINFO; 0 when the system did not say); its default hands over to didReceive.
// - Callbacks run on the delegate queue, only while the delegate is alive and attached, never inside
//   a call of this class. Every operation may be called from any thread.
// - close() is final: later operations fail. It reports didClose with error 0; pending sends are
//   dropped. Destroying the last reference closes the socket without any callback.
#include <QByteArray>
#include <QString>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

#include "Platform/DispatchQueue.h"
#include "Platform/SocketError.h"

namespace kelvra {

class AsyncUdpSocket;

class AsyncUdpSocketDelegate {
public:
    virtual ~AsyncUdpSocketDelegate() = default;
    virtual void didSend(AsyncUdpSocket& socket, long tag) {}
    virtual void didNotSend(AsyncUdpSocket& socket, long tag, const SocketError& error) {}
    virtual void didReceive(AsyncUdpSocket& socket, const QByteArray& data, const QString& host,
                            quint16 port) {}
    virtual void didReceiveOnInterface(AsyncUdpSocket& socket, const QByteArray& data,
                                       const QString& host, quint16 port,
                                       unsigned arrivalInterface) {
        (void)arrivalInterface;
        didReceive(socket, data, host, port);
    }
    virtual void didClose(AsyncUdpSocket& socket, const SocketError& error) {}
};

class AsyncUdpSocket : public std::enable_shared_from_this<AsyncUdpSocket> {
public:
    // A socket whose callbacks run on `delegateQueue` (the main queue when none is given).
    static std::shared_ptr<AsyncUdpSocket> create(std::weak_ptr<AsyncUdpSocketDelegate> delegate,
                                                  QueueRef delegateQueue);
    ~AsyncUdpSocket();
    AsyncUdpSocket(const AsyncUdpSocket&) = delete;
    AsyncUdpSocket& operator=(const AsyncUdpSocket&) = delete;

    void setDelegate(std::weak_ptr<AsyncUdpSocketDelegate> delegate);

    // Binds to `port` on every IPv4 address of the machine.
    bool bindToPort(quint16 port, QString* errorOut = nullptr);
    // Binds to `port` on one IPv4 address given as text (tests bind to 127.0.0.1).
    bool bindToAddress(const QString& address, quint16 port, QString* errorOut = nullptr);
    // SO_REUSEADDR, so that several sockets can bind the same port; set it before binding.
    bool enableReuseAddress(bool on, QString* errorOut = nullptr);
    bool enableBroadcast(bool on, QString* errorOut = nullptr);

    // Queues one datagram to `host` (dotted IPv4 text) and `port`. Returns false at once for a host
    // that is not IPv4 text or a closed socket. With `outInterface` (an interface name) the
    // datagram leaves through that interface whatever the routes say (IP_PKTINFO): a broadcast
    // to 255.255.255.255 reaches that interface's network even while a tunnel holds the default
    // route. An interface that does not exist (any more) leaves the choice to the routes.
    bool sendTo(const QByteArray& data, const QString& host, quint16 port, double timeoutSeconds,
                long tag, const QString& outInterface = QString());

    bool beginReceiving(QString* errorOut = nullptr);
    void pauseReceiving();
    void close();

    bool isClosed() const;
    quint16 localPort() const;  // 0 until bound (or until the first send)

private:
    struct State;

    AsyncUdpSocket(std::weak_ptr<AsyncUdpSocketDelegate> delegate, QueueRef queue);
    bool ensureSocketLocked(QString* errorOut);
    bool setOption(int name, int value, QString* errorOut);
    void perform(std::function<void()> op);
    void ensureObjects();
    void pump();
    void onReadable();
    void finishClose();
    void notify(const std::function<void(AsyncUdpSocketDelegate&)>& call);

    QueueRef queue_;
    std::unique_ptr<State> st_;  // used on the queue's thread only

    mutable std::mutex mutex_;  // guards the fields below
    std::weak_ptr<AsyncUdpSocketDelegate> delegate_;
    int fd_ = -1;
    bool closed_ = false;
};

}  // namespace kelvra
