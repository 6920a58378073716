#pragma once
// libswscale, opened on first use.
//
// Only two later roads scale pictures with libswscale: the host preview's decoder (its pictures to
// BGRA) and the converter's comparison path. Linking it would load it, libavutil and what they
// bring at every start; the calls go through this table instead (see RuntimeLibrary.h), the
// library opened by the soname of the major version the program was built against.
//
// No Qt. Include it only from .cpp files.
//
// Threads: swscaleLibrary() may be called from any thread; the first call opens the library (once)
// and every later call returns the same table, or null when it could not be opened.
extern "C" {
#include <libswscale/swscale.h>
}

#include <string>

namespace kelvra {

struct SwScaleLibrary {
    decltype(&::sws_getCachedContext) sws_getCachedContext = nullptr;
    decltype(&::sws_scale) sws_scale = nullptr;
    decltype(&::sws_freeContext) sws_freeContext = nullptr;
};

// The table, the library opened at the first call; null when it cannot be opened or lacks a call
// (`why`, when given, then says what failed).
const SwScaleLibrary* swscaleLibrary(std::string* why = nullptr);

// The file name the library is opened by ("libswscale.so.6").
const char* swscaleLibraryName();

}  // namespace kelvra
