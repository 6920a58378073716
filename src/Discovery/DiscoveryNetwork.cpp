/*
 * Keeps one process-wide set of search addresses and ports behind a mutex. The set is built on
 * first use, handed out by copy and replaced whole, so that a reader cannot see half of a change.
 */
#include "Discovery/DiscoveryNetwork.h"

#include <mutex>

namespace kelvra {

namespace {
std::mutex g_mutex;

// The system's values, or those of KELVRA_TEST_SEARCH_TARGET (tests of the real executable).
DiscoveryNetwork initialValues() {
    DiscoveryNetwork v;
    const QString target = qEnvironmentVariable("KELVRA_TEST_SEARCH_TARGET");
    const qsizetype colon = target.lastIndexOf(QLatin1Char(':'));
    bool ok = false;
    const quint16 port = colon > 0 ? target.mid(colon + 1).toUShort(&ok) : 0;
    if (ok && port != 0) {
        v.searchTarget = target.left(colon);
        v.searchTargetPort = port;
        v.searchBindAddress = v.searchTarget;
        v.searchBindPort = 0;
    }
    return v;
}

DiscoveryNetwork& values() {
    static DiscoveryNetwork* v = new DiscoveryNetwork(initialValues());
    return *v;
}
}  // namespace

DiscoveryNetwork DiscoveryNetwork::current() {
    std::lock_guard<std::mutex> lock(g_mutex);
    return values();
}

void DiscoveryNetwork::setForTesting(const DiscoveryNetwork& v) {
    std::lock_guard<std::mutex> lock(g_mutex);
    values() = v;
}

void DiscoveryNetwork::resetForTesting() { setForTesting(initialValues()); }

}  // namespace kelvra
