#include "Global/RuntimeConfig.h"

#include <mutex>

namespace kelvra {

namespace {
std::mutex gMutex;

RuntimeConfig& config() {
    static RuntimeConfig* c = new RuntimeConfig();  // lives to the end of the process
    return *c;
}
}  // namespace

RuntimeConfig runtimeConfig() {
    std::lock_guard<std::mutex> lock(gMutex);
    return config();
}

void setRuntimeConfig(RuntimeConfig c) {
    RuntimeConfig old;
    {
        std::lock_guard<std::mutex> lock(gMutex);
        old = std::exchange(config(), std::move(c));
    }
    // `old` (its clock and observer) is released here, outside the lock.
}

std::shared_ptr<AppObserver> appObserver() {
    std::lock_guard<std::mutex> lock(gMutex);
    return config().observer;
}

DiscoveryNetwork DiscoveryNetwork::current() {
    std::lock_guard<std::mutex> lock(gMutex);
    return config().discovery;
}

}  // namespace kelvra
