#pragma once
// Finds receivers on the local network: broadcasts the search datagram every 4.0 s and turns every
// reply into a fresh Device for the result handler, with the index of the interface the reply
// arrived on (0: not known). The broadcast leaves through the interface of
// the own address (checks::chooseMineIPv4), so a VPN holding the default route does not
// carry it away; the interface chosen is logged when it changes. The device-list view uses the process-wide
// instance; a history view makes its own. All instances share the process's one search socket
// (SearchSocket), which hands every reply to each of them.
//
// Main thread only: the sends are delayed calls on the main event loop and the handler runs there.
#include <QObject>

#include <functional>
#include <memory>

#include "Global/Device.h"

namespace kelvra {

class SearchSocket;
struct DiscoveryNetwork;

class DevicesManager : public QObject {
    Q_OBJECT
public:
    using ResultHandler = std::function<void(const Device& device, unsigned arrivalInterface)>;
    static constexpr long kSearchTag = 100;

    // The process-wide instance, made on first call.
    static DevicesManager* defaultManager();

    // init: subscribes to the shared search socket (bound, receiving, broadcast enabled).
    explicit DevicesManager(QObject* parent = nullptr);
    ~DevicesManager() override;

    // Stores the handler (replacing any earlier one) and sends at once. Each call starts one chain
    // of sends, one every 4.0 s; a second call without StopSearch starts a second chain beside it.
    void StartSearch(ResultHandler handler);
    // Cancels every pending send of this instance. Replies still reach the handler.
    void StopSearch();
    // Sets the pause flag (replies are ignored, nothing is sent) and cancels the pending sends.
    void PauseSearch();
    // Clears the pause flag and sends at once.
    void ResumeSearch();

    static QByteArray buildSearchDevicesMessage();
    // One pass of the periodic send.
    void sendSearchCMD();

    // Reply handling: a datagram from `host` that arrived on the interface with index
    // `arrivalInterface` (tests feed it directly).
    void didReceiveDatagram(const QByteArray& datagram, const QString& host,
                            unsigned arrivalInterface = 0);

    bool isPaused() const { return req_pause_; }

private:
    // The interface a search to `net`'s target leaves through; empty: the routes decide.
    QString searchInterface(const DiscoveryNetwork& net);

    ResultHandler mblock_;
    QString searchInterface_, searchAddress_;  // the last choice, logged when it changes
    std::shared_ptr<SearchSocket> udpSocket_;
    int subscription_ = 0;
    bool req_pause_ = false;
    // Pending sends carry the generation they were scheduled in; StopSearch starts a new one.
    quint64 generation_ = 0;
};

}  // namespace kelvra
