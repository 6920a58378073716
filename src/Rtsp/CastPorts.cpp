#include "Rtsp/CastPorts.h"

#include <mutex>

namespace kelvra {

namespace {
std::mutex gMutex;
CastPorts gPorts;
}  // namespace

CastPorts castPorts() {
    std::lock_guard<std::mutex> lock(gMutex);
    return gPorts;
}

void setCastPortsForTesting(const CastPorts& ports) {
    std::lock_guard<std::mutex> lock(gMutex);
    gPorts = ports;
}

void resetCastPortsForTesting() { setCastPortsForTesting(CastPorts{}); }

}  // namespace kelvra
