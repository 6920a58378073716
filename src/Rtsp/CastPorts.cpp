/*
 * Reads the cast ports afresh from the runtime configuration on every call.
 */
#include "Rtsp/CastPorts.h"

namespace kelvra {

CastPorts castPorts() { return runtimeConfig().cast; }

}  // namespace kelvra
