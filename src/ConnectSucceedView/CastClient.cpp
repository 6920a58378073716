#include "ConnectSucceedView/CastClient.h"

#include <mutex>

#include "Platform/Log.h"

namespace kelvra {

namespace {

std::mutex gMutex;
CastClientFactory gTestFactory;

// Stand-in until the RTSP client session exists: no cast can be made.
std::shared_ptr<CastClient> makeApplicationCastClient(const DeviceRef& device) {
    KLOG_ERROR("no RTSP client yet: cannot cast to {}", device ? device->mHostIp().toStdString() : std::string());
    return nullptr;
}

}  // namespace

CastClientFactory castClientFactory() {
    std::lock_guard<std::mutex> lock(gMutex);
    if (gTestFactory) return gTestFactory;
    return makeApplicationCastClient;
}

void setCastClientFactoryForTesting(CastClientFactory factory) {
    std::lock_guard<std::mutex> lock(gMutex);
    gTestFactory = std::move(factory);
}

}  // namespace kelvra
