/*
 * Shares one UDP socket among the users of the search. AsyncUdpSocket reports to this object as
 * its delegate, and each datagram goes on to the receivers in the map. Ids only grow, so the map's
 * order is the order of subscription. A user has to keep the pointer from shared(), because only a
 * weak one is kept here.
 */
#include "Discovery/SearchSocket.h"

#include <vector>

#include "Global/RuntimeConfig.h"
#include "Platform/Log.h"
#include "Platform/MainQueue.h"

namespace kelvra {

std::shared_ptr<SearchSocket> SearchSocket::shared() {
    static std::weak_ptr<SearchSocket> g_shared;
    if (auto existing = g_shared.lock()) return existing;
    std::shared_ptr<SearchSocket> made(new SearchSocket());
    // Opened only once a shared_ptr owns the object: open() hands out weak_from_this(), which
    // would still be empty in the constructor.
    made->open();
    g_shared = made;
    return made;
}

SearchSocket::~SearchSocket() {
    if (socket_) {
        // The delegate goes first, so closing reports nothing to an object being destroyed.
        socket_->setDelegate({});
        socket_->close();
    }
}

void SearchSocket::open() {
    const DiscoveryNetwork net = DiscoveryNetwork::current();
    socket_ = AsyncUdpSocket::create(weak_from_this(), MainQueue::shared());
    // As the search always did: the outcome of the bind and of enabling broadcast is not checked;
    // the search goes on with whatever the socket allows.
    QString error;
    // Address reuse has to be set before the bind to count for it.
    socket_->enableReuseAddress(true);
    const bool bound =
        net.searchBindAddress.isEmpty()
            ? socket_->bindToPort(net.searchBindPort, &error)
            : socket_->bindToAddress(net.searchBindAddress, net.searchBindPort, &error);
    if (!bound)
        KLOG_WARN("search socket bind to port {} failed: {}", net.searchBindPort,
                  error.toStdString());
    socket_->beginReceiving();
    socket_->enableBroadcast(true);
}

int SearchSocket::subscribe(Receiver receiver) {
    const int id = nextId_++;
    // Held by shared_ptr so that a receiver which unsubscribes itself while running stays alive
    // until its call returns.
    receivers_[id] = std::make_shared<Receiver>(std::move(receiver));
    return id;
}

void SearchSocket::unsubscribe(int id) { receivers_.erase(id); }

bool SearchSocket::sendTo(const QByteArray& datagram, const QString& host, quint16 port, long tag,
                          const QString& outInterface) {
    return socket_ && socket_->sendTo(datagram, host, port, -1, tag, outInterface);
}

quint16 SearchSocket::localPort() const { return socket_ ? socket_->localPort() : 0; }

void SearchSocket::didReceiveOnInterface(AsyncUdpSocket&, const QByteArray& data,
                                         const QString& host, quint16 port,
                                         unsigned arrivalInterface) {
    // A user may unsubscribe (or subscribe) while the datagram is being handed round.
    std::vector<std::pair<int, std::shared_ptr<Receiver>>> users(receivers_.begin(),
                                                                 receivers_.end());
    for (const auto& [id, receiver] : users) {
        // The copy fixes who is served: a user added during the round waits for the next datagram,
        // and one removed is skipped. If user 1 unsubscribes user 2, user 3 is still called.
        if (receivers_.count(id)) (*receiver)(data, host, port, arrivalInterface);
    }
}

// A datagram that was queued and failed later only leaves a console line; the users are not told.
void SearchSocket::didNotSend(AsyncUdpSocket&, long, const SocketError&) {
    KCONSOLE("send search device cmd failed \n");
}

}  // namespace kelvra
