// RTSP replies from a receiver, cut at every place the input's first byte chooses.
#include <cstddef>
#include <cstdint>

#include "Rtsp/RtspReplyFramer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const size_t step = 1 + data[0] % 64;
    kelvra::RtspReplyFramer framer;
    for (size_t at = 1; at < size; at += step) {
        const size_t n = at + step <= size ? step : size - at;
        for (const QByteArray& reply :
             framer.push(QByteArray(reinterpret_cast<const char*>(data + at), qsizetype(n)))) {
            (void)kelvra::rtspContentLength(reply);
            (void)kelvra::rtspReplyBody(reply);
        }
    }
    return 0;
}
