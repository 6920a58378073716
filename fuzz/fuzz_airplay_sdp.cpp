// The SDP text of an ANNOUNCE.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>

#include "HostPreview/PreviewVersionTwo/LibAirPlay/sdp.h"

// The input has no terminating null, so its length goes along with the pointer.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    sdp_t* sdp = sdp_init(reinterpret_cast<const char*>(data), int(size));
    if (!sdp) return 0;
    // A getter may give null for a field the text lacks. strlen walks each returned value to its
    // terminator, so one that ends without it shows as a bad read.
    for (const char* v : {sdp_get_version(sdp), sdp_get_origin(sdp), sdp_get_session(sdp),
                          sdp_get_connection(sdp), sdp_get_time(sdp), sdp_get_media(sdp),
                          sdp_get_rtpmap(sdp), sdp_get_fmtp(sdp), sdp_get_rsaaeskey(sdp),
                          sdp_get_fpaeskey(sdp), sdp_get_aesiv(sdp), sdp_get_min_latency(sdp)})
        if (v) (void)strlen(v);
    sdp_destroy(sdp);
    return 0;
}
