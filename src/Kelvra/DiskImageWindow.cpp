/*
 * Writes one log line and changes nothing else.
 */
#include "Kelvra/DiskImageWindow.h"

#include "Platform/Log.h"

namespace kelvra {

void closeDMGWindow() {
    KLOG_INFO("closeDMGWindow: no package window is open on this system; nothing to close");
}

}  // namespace kelvra
