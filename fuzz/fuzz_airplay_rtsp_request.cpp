// RTSP requests as the mirror receiver's server reads them: the bytes in pieces whose sizes come
// from the input, every complete request's method, URL, headers and body read back; no body is
// larger than the bound.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "HostPreview/PreviewVersionTwo/LibAirPlay/http_request.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const size_t piece = size_t(data[0] % 64) + 1;
    const char* bytes = reinterpret_cast<const char*>(data + 1);
    size_t left = size - 1;
    http_request_t* request = http_request_init();
    while (left > 0 && request) {
        const int n = int(left < piece ? left : piece);
        const int after = http_request_add_data(request, bytes, n);
        if (http_request_has_error(request)) break;
        if (http_request_is_complete(request)) {
            (void)http_request_get_method(request);
            (void)http_request_get_url(request);
            (void)http_request_get_header(request, "CSeq");
            (void)http_request_get_header(request, "Apple-Challenge");
            int length = 0;
            if (const char* body = http_request_get_data(request, &length))
                if (length > 0) (void)memchr(body, 0, size_t(length));
            if (size_t(length) > kMaxRequestBody) std::abort();
            http_request_destroy(request);
            request = http_request_init();
        }
        bytes += n - after;
        left -= size_t(n - after);
    }
    http_request_destroy(request);
    return 0;
}
