// The "Authorization" header a peer sends to a receiver with a password.
#include <cstddef>
#include <cstdint>
#include <string>

#include "HostPreview/PreviewVersionTwo/LibAirPlay/digest.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string header(reinterpret_cast<const char*>(data), size);
    (void)digest_check_authorization("airplay", "secret", "0123456789abcdef0123456789abcdef",
                                     "SETUP", "rtsp://10.0.0.1/1", header.c_str());
    return 0;
}
