/*
 * Builds a small two-host network by running the ip command step by step, and takes it down by
 * deleting the namespaces. The create call first assembles the whole list of commands from the
 * options, then runs them in order and gives up at the first that fails. The names carry the
 * process id, so test processes running side by side do not collide.
 */
#include "NetnsPair.h"

#include <QProcess>
#include <QStandardPaths>

#include <unistd.h>

#include <vector>

namespace kelvra::test {

bool runIp(const QStringList& args, QString* error, int timeoutMs) {
    QProcess p;
    p.start(QStringLiteral("ip"), args);
    // A missing program, a timeout, a crash and a non-zero exit code all count as failure. If ip
    // never started, nothing follows the colon in the message.
    if (!p.waitForFinished(timeoutMs) || p.exitStatus() != QProcess::NormalExit ||
        p.exitCode() != 0) {
        if (error)
            *error = QStringLiteral("ip %1: %2")
                         .arg(args.join(' '),
                              QString::fromLocal8Bit(p.readAllStandardError()).trimmed());
        return false;
    }
    return true;
}

QString netnsUnavailableReason() {
    if (geteuid() != 0)
        return QStringLiteral("needs root to make network namespaces (CI runs as root)");
    if (QStandardPaths::findExecutable(QStringLiteral("ip")).isEmpty())
        return QStringLiteral("needs the ip command (iproute2) to make network namespaces");
    return {};
}

bool NetnsPair::create(const QString& tag, QString* error, const Options& options) {
    remove();
    const QString id = QString::number(getpid());
    appNs_ = "kelvra-" + tag + "app-" + id;
    rcvNs_ = "kelvra-" + tag + "rcv-" + id;
    // Linux allows 15 characters in an interface name: a two-letter tag and a seven-digit process
    // id make 11, so keep the tag short.
    const QString vApp = "k" + tag + "a" + id, vRcv = "k" + tag + "r" + id;
    rcvLink_ = vRcv;
    const QString appIf = options.tunnelDefaultRoute ? "lan0" : "en0";
    // The order matters: both ends are created in the current namespace, moved, and only then
    // given addresses, because a move drops them. Routes come last, as they need their device up.
    std::vector<QStringList> steps = {
        {"netns", "add", appNs_},
        {"netns", "add", rcvNs_},
        {"link", "add", vApp, "type", "veth", "peer", "name", vRcv},
        {"link", "set", vApp, "netns", appNs_},
        {"link", "set", vRcv, "netns", rcvNs_},
        {"-n", appNs_, "link", "set", vApp, "name", appIf},
        {"-n", appNs_, "addr", "add", "10.20.30.40/16", "dev", appIf},
        {"-n", appNs_, "link", "set", appIf, "up"},
        {"-n", appNs_, "link", "set", "lo", "up"},
        {"-n", rcvNs_, "addr", "add", options.receiverAddress, "dev", vRcv},
        {"-n", rcvNs_, "link", "set", vRcv, "up"},
        {"-n", rcvNs_, "link", "set", "lo", "up"},
    };
    if (options.tunnelDefaultRoute) {
        const std::vector<QStringList> tunnel = {
            {"-n", appNs_, "tuntap", "add", "dev", "vpn0", "mode", "tun"},
            {"-n", appNs_, "addr", "add", "172.31.0.2", "peer", "172.31.0.1", "dev", "vpn0"},
            {"-n", appNs_, "link", "set", "vpn0", "up"},
            {"-n", appNs_, "route", "add", "default", "dev", "vpn0"},
        };
        steps.insert(steps.end(), tunnel.begin(), tunnel.end());
    } else {
        // Without a route, sending to 255.255.255.255 fails with "Network is unreachable".
        if (options.defaultRouteVia.isEmpty())
            steps.push_back({"-n", appNs_, "route", "add", "default", "dev", "en0"});
        else
            steps.push_back({"-n", appNs_, "route", "add", "default", "via",
                             options.defaultRouteVia, "dev", "en0"});
    }
    // The cleanup runs ip without an error pointer, so the message of the failed step survives.
    for (const QStringList& step : steps) {
        if (!runIp(step, error)) {
            remove();
            return false;
        }
    }
    return true;
}

// Results are ignored, since after a failed create() a namespace may not exist. Clearing the names
// makes a second call do nothing.
void NetnsPair::remove() {
    // Deleting a namespace takes its end of the veth pair, and with it the other end.
    if (!appNs_.isEmpty()) runIp({"netns", "del", appNs_});
    if (!rcvNs_.isEmpty()) runIp({"netns", "del", rcvNs_});
    appNs_.clear();
    rcvNs_.clear();
}

}  // namespace kelvra::test
