#include "Discovery/DiscoveryNetwork.h"

#include <mutex>

namespace kelvra {

namespace {
std::mutex g_mutex;
DiscoveryNetwork& values() {
    static DiscoveryNetwork* v = new DiscoveryNetwork();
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

void DiscoveryNetwork::resetForTesting() { setForTesting(DiscoveryNetwork()); }

}  // namespace kelvra
