#pragma once
// Turns SIGTERM and SIGINT into a call on the main thread, so they take the orderly quit path.
#include <functional>

namespace kelvra {

// Installs the handlers; `onQuitSignal` runs on the main thread for each signal received.
void installQuitSignalHandler(std::function<void()> onQuitSignal);

}  // namespace kelvra
