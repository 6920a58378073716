// The mirror stream deframer: the input cut into chunks of input-given sizes, from two senders.
// A stream refused for a header that cannot fit holds no bytes; any other holds less than its
// buffer.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "HostPreview/PreviewVersionTwo/LibAirPlay/airplay_mirror_handler.h"

namespace {
void frame(const uint8_t* payload, int32_t length, int kind, void*, const char* ip) {
    if (length > 0) (void)memchr(payload, 0, size_t(length));
    (void)kind;
    (void)strlen(ip);
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static airplay_mirror_handler_t* handler = airplay_mirror_handler_init(&handler, frame);
    airplay_mirror_handler_reset(handler);
    size_t at = 0;
    while (at + 2 <= size) {
        const size_t chunk = (size_t(data[at]) << 4) + 1;
        const char* sender = (data[at + 1] & 0x80) ? "10.0.0.2" : "10.0.0.1";
        at += 2;
        const size_t n = chunk < size - at ? chunk : size - at;
        // A refused stream keeps nothing; a stream that goes on keeps less than the buffer.
        const int result = airplay_mirror_handler_process_data(handler, sender, data + at, int(n));
        const int buffered = airplay_mirror_handler_buffered(handler);
        if ((result < 0 && buffered != 0) || buffered >= 2 * 1024 * 1024) std::abort();
        at += n;
    }
    return 0;
}
