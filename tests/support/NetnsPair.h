#pragma once
// Network namespaces for tests that need a network of their own (root and the ip command).
#include <QString>
#include <QStringList>

namespace kelvra::test {

// Runs `ip ARGS`; true when it succeeds. Otherwise `*error` (when given) names the command and
// what ip said.
bool runIp(const QStringList& args, QString* error = nullptr, int timeoutMs = 10000);

// Why network namespaces cannot be made here (not root, no ip command); empty when they can.
QString netnsUnavailableReason();

// Two network namespaces joined by a veth pair: the application's, whose end is "en0"
// (10.20.30.40/16, the default route on it so that broadcasts to 255.255.255.255 go out), and the
// receiver's (10.20.1.20/16, or Options::receiverAddress). Both have loopback up. Removed with the
// object.
//
// With a tunnel the application's side looks like a host on a VPN instead: its end of the pair is
// "lan0" (an Ethernet-like interface, 10.20.30.40/16, no default route), and a point-to-point tun
// device "vpn0" (172.31.0.2, peer 172.31.0.1) holds the default route.
class NetnsPair {
public:
    struct Options {
        bool tunnelDefaultRoute = false;
        // The receiver's address on its end, with its prefix.
        QString receiverAddress = QStringLiteral("10.20.1.20/16");
        // Without a tunnel: the application's default route goes via this router on "en0" (its
        // gateway); empty: the route is on-link, without a gateway.
        QString defaultRouteVia = QString();
    };

    NetnsPair() = default;
    ~NetnsPair() { remove(); }
    NetnsPair(const NetnsPair&) = delete;
    NetnsPair& operator=(const NetnsPair&) = delete;

    // Makes both namespaces; `tag` (a letter or two) keeps the names of different tests apart.
    // On failure removes what it made and says why in `*error`.
    bool create(const QString& tag, QString* error, const Options& options);
    bool create(const QString& tag, QString* error) { return create(tag, error, Options()); }
    void remove();

    const QString& appNs() const { return appNs_; }
    const QString& receiverNs() const { return rcvNs_; }
    // The receiver's end of the veth pair (in receiverNs()), e.g. to give it another address.
    const QString& receiverLink() const { return rcvLink_; }

private:
    QString appNs_, rcvNs_, rcvLink_;
};

}  // namespace kelvra::test
