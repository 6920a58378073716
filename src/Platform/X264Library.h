#pragma once
// libx264, opened on first use.
//
// Only a cast encodes H.264; the encoder's library is opened the first time one does, and its
// calls go through this table (see RuntimeLibrary.h). The library is opened by the soname of the
// build the program was compiled against (libx264.so.<X264_BUILD>), the one whose structure
// layouts the headers describe. x264.h names x264_encoder_open after that build
// (x264_encoder_open_164 ...); the member is declared and called through the same name, so table,
// look-up and callers agree.
//
// No Qt. Include it only from the encoder's .cpp file.
//
// Threads: x264Library() may be called from any thread; the first call opens the library (once)
// and every later call returns the same table, or null when it could not be opened.
#include <cstdint>

extern "C" {
#include <x264.h>
}

#include <string>

namespace kelvra {

struct X264Library {
    decltype(&::x264_param_default_preset) x264_param_default_preset = nullptr;
    decltype(&::x264_encoder_open) x264_encoder_open = nullptr;
    decltype(&::x264_encoder_parameters) x264_encoder_parameters = nullptr;
    decltype(&::x264_encoder_reconfig) x264_encoder_reconfig = nullptr;
    decltype(&::x264_encoder_headers) x264_encoder_headers = nullptr;
    decltype(&::x264_encoder_encode) x264_encoder_encode = nullptr;
    decltype(&::x264_encoder_close) x264_encoder_close = nullptr;
    decltype(&::x264_picture_init) x264_picture_init = nullptr;
};

// The table, the library opened at the first call; null when it cannot be opened or lacks a call
// (`why`, when given, then says what failed).
const X264Library* x264Library(std::string* why = nullptr);

// The file name the library is opened by ("libx264.so.164").
const char* x264LibraryName();

}  // namespace kelvra
