// The library's base64 decoder, with and without padding and white-space skipping (challenges,
// IVs, wrapped keys and the PEM body come through it).
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "HostPreview/PreviewVersionTwo/LibAirPlay/base64.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static base64_t* codecs[3] = {base64_init(nullptr, 0, 0), base64_init(nullptr, 1, 0),
                                  base64_init(nullptr, 0, 1)};
    for (base64_t* codec : codecs) {
        unsigned char* out = nullptr;
        const int n = base64_decode(codec, &out, reinterpret_cast<const char*>(data), int(size));
        if (n >= 0) {
            char* text = static_cast<char*>(malloc(size_t(base64_encoded_length(codec, n))));
            base64_encode(codec, text, out, n);
            free(text);
        }
        free(out);
    }
    return 0;
}
