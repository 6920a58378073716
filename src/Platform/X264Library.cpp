/*
 * Fills a table of libx264 functions from a library opened at run time and hands that one table to
 * its callers, or null with a reason.
 */
#include "Platform/X264Library.h"

#include "Platform/RuntimeLibrary.h"

namespace kelvra {

const char* x264LibraryName() { return "libx264.so." KELVRA_RUNTIME_NAME(X264_BUILD); }

const X264Library* x264Library(std::string* why) {
    // A function-local static is constructed once, even when several threads make the first call
    // together.
    static const RuntimeTable<X264Library> opened([](X264Library& t) {
        RuntimeLibrary lib(x264LibraryName());
        KELVRA_RUNTIME_CALL(lib, t, x264_param_default_preset);
        KELVRA_RUNTIME_CALL(lib, t, x264_encoder_open);
        KELVRA_RUNTIME_CALL(lib, t, x264_encoder_parameters);
        KELVRA_RUNTIME_CALL(lib, t, x264_encoder_reconfig);
        KELVRA_RUNTIME_CALL(lib, t, x264_encoder_headers);
        KELVRA_RUNTIME_CALL(lib, t, x264_encoder_encode);
        KELVRA_RUNTIME_CALL(lib, t, x264_encoder_close);
        KELVRA_RUNTIME_CALL(lib, t, x264_picture_init);
        return lib.why();
    });
    return opened.get(why);
}

}  // namespace kelvra
