/*
 * Repeats a search broadcast and passes each parsed reply to one stored handler. StartSearch and
 * ResumeSearch enter sendSearchCMD, which sends and then schedules its own next pass; replies
 * arrive separately, through the socket subscription, in didReceiveDatagram. Raising the
 * generation counter ends scheduled passes, while the pause flag also blocks sends and drops
 * replies.
 */
#include "Discovery/DevicesManager.h"

#include <QTimer>

#include "Global/RuntimeConfig.h"
#include "Discovery/SearchDatagram.h"
#include "Discovery/SearchSocket.h"
#include "Global/HostAddress.h"
#include "Global/InputChecks.h"
#include "Platform/HostInfo.h"
#include "Platform/Log.h"

namespace kelvra {

DevicesManager* DevicesManager::defaultManager() {
    static DevicesManager* g_manager = new DevicesManager();  // lives for the whole run
    return g_manager;
}

DevicesManager::DevicesManager(QObject* parent)
    : QObject(parent), udpSocket_(SearchSocket::shared()) {
    subscription_ = udpSocket_->subscribe([this](const QByteArray& datagram, const QString& host,
                                                 quint16, unsigned arrivalInterface) {
        didReceiveDatagram(datagram, host, arrivalInterface);
    });
}

// The callback captures this, and the socket is shared and may outlive the instance, so the
// subscription must end here.
DevicesManager::~DevicesManager() { udpSocket_->unsubscribe(subscription_); }

void DevicesManager::StartSearch(ResultHandler handler) {
    mblock_ = std::move(handler);
    sendSearchCMD();
}

// A timer already scheduled still fires, but finds its captured number outdated, say 3 against 4,
// and ends its chain without sending.
void DevicesManager::StopSearch() { ++generation_; }

void DevicesManager::PauseSearch() {
    req_pause_ = true;
    ++generation_;
}

void DevicesManager::ResumeSearch() {
    req_pause_ = false;
    sendSearchCMD();
}

QByteArray DevicesManager::buildSearchDevicesMessage() { return SearchDatagram::search(); }

void DevicesManager::sendSearchCMD() {
    if (!req_pause_) {
        const DiscoveryNetwork net = DiscoveryNetwork::current();
        if (!udpSocket_->sendTo(buildSearchDevicesMessage(), net.searchTarget, net.searchTargetPort,
                                kSearchTag, searchInterface(net)))
            KCONSOLE("send search device cmd failed \n");
    }
    // The next pass is scheduled even after a failed send, so the search tries again one interval
    // later; 4.0 s becomes 4000 ms.
    const quint64 generation = generation_;
    const double interval = DiscoveryNetwork::current().searchIntervalSeconds;
    QTimer::singleShot(static_cast<int>(interval * 1000), this, [this, generation] {
        if (generation == generation_) sendSearchCMD();
    });
}

QString DevicesManager::searchInterface(const DiscoveryNetwork& net) {
    // A broadcast to every host leaves through the interface of the own address (the local
    // network), not through whatever holds the default route (a VPN tunnel, say).
    if (net.searchTarget != QLatin1String("255.255.255.255")) return QString();
    const std::optional<InterfaceAddress> own = host::mineIPv4Interface();
    const QString name = own ? own->interfaceName : QString();
    const QString address = own ? own->address : QString();
    // Comparing with the last choice keeps the periodic passes from logging the same interface
    // again. If no own address is found on the first pass, both values are still empty and nothing
    // is logged.
    if (name != searchInterface_ || address != searchAddress_) {
        KLOG_INFO("receiver search goes out of {} ({})",
                  name.isEmpty() ? std::string("the default route") : name.toStdString(),
                  address.toStdString());
        searchInterface_ = name;
        searchAddress_ = address;
    }
    return name;
}

void DevicesManager::didReceiveDatagram(const QByteArray& datagram, const QString& host,
                                        unsigned arrivalInterface) {
    if (req_pause_ || !checks::isValidIPAddress(host)) return;
    const std::optional<Device> device = SearchReply::parse(datagram, host);
    if (!device) return;
    if (mblock_) {
        // The handler may replace itself (a new StartSearch) while it runs.
        const ResultHandler handler = mblock_;
        handler(*device, arrivalInterface);
    }
}

}  // namespace kelvra
