#pragma once
// The receiver's ports that a cast connects to: those of the runtime configuration.
#include "Global/RuntimeConfig.h"

namespace kelvra {

// The ports in use now (runtimeConfig().cast). Safe from any thread.
CastPorts castPorts();

}  // namespace kelvra
