// JSON text received from a receiver (master-control lines, heartbeat replies, encoder settings).
#include <cstddef>
#include <cstdint>

#include "Global/KelvraGlobal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QString text = QString::fromUtf8(reinterpret_cast<const char*>(data), qsizetype(size));
    (void)kelvra::KelvraGlobal::dictionaryWithJsonString(text);
    return 0;
}
