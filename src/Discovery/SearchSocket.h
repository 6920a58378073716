#pragma once
// The one UDP socket of the receiver search in this process, bound to the search port.
//
// On Linux two sockets bound to the same UDP port with address reuse do not both get a datagram
// sent to one of them: the system hands each datagram to one socket only. Every search of the
// process (the device list's and a history view's) therefore shares this socket, which hands every
// datagram to every user, in the order they subscribed, with the index of the interface it arrived
// on (0 when the system did not say).
//
// Main thread only. The socket lives while somebody holds it.
#include <QByteArray>
#include <QString>

#include <functional>
#include <map>
#include <memory>

#include "Platform/AsyncUdpSocket.h"

namespace kelvra {

class SearchSocket : public AsyncUdpSocketDelegate,
                     public std::enable_shared_from_this<SearchSocket> {
public:
    using Receiver = std::function<void(const QByteArray& datagram, const QString& host,
                                        quint16 port, unsigned arrivalInterface)>;

    // The process's socket, made (bound to the runtime configuration's search address and port, with
    // address reuse and broadcast, receiving) when nobody holds one.
    static std::shared_ptr<SearchSocket> shared();
    ~SearchSocket() override;

    // Adds a user; returns its id for unsubscribe.
    int subscribe(Receiver receiver);
    void unsubscribe(int id);

    // Queues one datagram, out of `outInterface` when one is named. False when the socket refused
    // it at once.
    bool sendTo(const QByteArray& datagram, const QString& host, quint16 port, long tag,
                const QString& outInterface = QString());

    quint16 localPort() const;

    // AsyncUdpSocketDelegate
    void didReceiveOnInterface(AsyncUdpSocket& socket, const QByteArray& data, const QString& host,
                               quint16 port, unsigned arrivalInterface) override;
    void didNotSend(AsyncUdpSocket& socket, long tag, const SocketError& error) override;

private:
    SearchSocket() = default;
    void open();

    std::shared_ptr<AsyncUdpSocket> socket_;
    std::map<int, std::shared_ptr<Receiver>> receivers_;
    int nextId_ = 1;
};

}  // namespace kelvra
