// SETUP and TEARDOWN bodies: binary property lists whose "streams" element names the stream type.
#include <cstddef>
#include <cstdint>

#include "HostPreview/PreviewVersionTwo/LibAirPlay/stream_body.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    (void)stream_body_type(reinterpret_cast<const char*>(data), int(size));
    return 0;
}
