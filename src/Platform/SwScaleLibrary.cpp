/*
 * Fills a table of libswscale function pointers from the library found at run time, so callers
 * reach it through the table.
 */
#include "Platform/SwScaleLibrary.h"

#include "Platform/RuntimeLibrary.h"

namespace kelvra {

const char* swscaleLibraryName() {
    return "libswscale.so." KELVRA_RUNTIME_NAME(LIBSWSCALE_VERSION_MAJOR);
}

const SwScaleLibrary* swscaleLibrary(std::string* why) {
    // C++ initialises a local static once, even when several threads arrive together.
    static const RuntimeTable<SwScaleLibrary> opened([](SwScaleLibrary& t) {
        RuntimeLibrary lib(swscaleLibraryName());
        KELVRA_RUNTIME_CALL(lib, t, sws_getCachedContext);
        KELVRA_RUNTIME_CALL(lib, t, sws_scale);
        KELVRA_RUNTIME_CALL(lib, t, sws_freeContext);
        return lib.why();
    });
    return opened.get(why);
}

}  // namespace kelvra
