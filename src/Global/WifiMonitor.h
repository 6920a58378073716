#pragma once
// Watches the host's network and tells its delegate when the Wi-Fi network name or the host's own
// IPv4 address changes (a wired host counts as on a network when it has an own address).
//
// Backing: NetworkManager's signals on D-Bus; every burst of signals leads to one new reading
// shortly after. Without a bus or NetworkManager the monitor reads the network every few seconds.
// A reading that fails (no descriptor left, a bus that does not answer) is no news: it is logged
// once while it lasts, and the next reading that succeeds is compared with the last good one.
// The monitor lives on the thread that made it (the main thread for shared()) and calls its
// delegate there.
#include <QObject>
#include <QString>
#include <QTimer>

#include <memory>
#include <optional>

namespace kelvra {

class WifiEventDelegate {
public:
    virtual ~WifiEventDelegate() = default;
    // The network changed; `interfaceName` is the Wi-Fi interface, else the own address's interface
    // (the empty text when there is neither).
    virtual void ssidDidChangeForWiFiInterfaceWithName(const QString& interfaceName) = 0;
};

class WifiMonitor : public QObject {
    Q_OBJECT
public:
    // The application's monitor, made on first use (main thread); start() starts it.
    static WifiMonitor& shared();

    // `dbusAddress`: the bus NetworkManager is watched on; empty means the system bus (tests give
    // their own bus). `pollSeconds`: the reading period when NetworkManager cannot be watched.
    explicit WifiMonitor(const QString& dbusAddress = QString(), double pollSeconds = 3.0,
                         QObject* parent = nullptr);
    ~WifiMonitor() override;

    void setDelegate(std::weak_ptr<WifiEventDelegate> delegate);
    // Takes the first reading and starts watching. Returns true when NetworkManager is watched,
    // false when the monitor falls back to reading periodically.
    bool start();
    void stop();

    // Reads the network now and tells the delegate when it differs from the last reading.
    void check();

private slots:
    void networkManagerSignal();

private:
    struct Reading {
        QString networkName;
        QString address;
        QString interfaceName;
        bool operator==(const Reading& o) const {
            return networkName == o.networkName && address == o.address;
        }
    };
    static std::optional<Reading> read();

    QString dbusAddress_;
    QString connectionName_;
    std::weak_ptr<WifiEventDelegate> delegate_;
    std::optional<Reading> last_;  // none until a reading succeeded
    bool unreadable_ = false;      // the last reading failed
    QTimer settle_;
    QTimer poll_;
    bool watching_ = false;
};

}  // namespace kelvra
