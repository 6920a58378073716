#pragma once
// libavcodec, opened on first use.
//
// libavcodec brings about a hundred shared libraries with it (every codec Debian builds in), and
// only two later roads need it: the host preview's H.264 decoder and the mirror receiver's ALAC
// sound. Linking it would load all of them at every start; instead the library is opened the first
// time one of those roads asks for it, and the calls they make go through this table. The types and
// structure layouts still come from the headers the program was built against, and the library is
// opened by the soname of that same major version, so both always agree.
//
// Only the libavcodec calls go through the table; libavutil (frames, memory, errors) is linked as
// usual, since the picture scaler needs it anyway.
//
// No Qt: the mirror receiver library uses this too. Include it only from .cpp files that already
// include libavcodec's headers.
//
// Threads: avcodecLibrary() may be called from any thread; the first call opens the library (once,
// under a lock) and every later call returns the same table, or null when it could not be opened.
extern "C" {
#include <libavcodec/avcodec.h>
}

#include <string>

namespace kelvra {

struct AvCodecLibrary {
    decltype(&::avcodec_find_decoder) avcodec_find_decoder = nullptr;
    decltype(&::avcodec_find_encoder) avcodec_find_encoder = nullptr;
    decltype(&::avcodec_alloc_context3) avcodec_alloc_context3 = nullptr;
    decltype(&::avcodec_open2) avcodec_open2 = nullptr;
    decltype(&::avcodec_free_context) avcodec_free_context = nullptr;
    decltype(&::avcodec_send_packet) avcodec_send_packet = nullptr;
    decltype(&::avcodec_receive_frame) avcodec_receive_frame = nullptr;
    decltype(&::avcodec_send_frame) avcodec_send_frame = nullptr;
    decltype(&::avcodec_receive_packet) avcodec_receive_packet = nullptr;
    decltype(&::av_packet_alloc) av_packet_alloc = nullptr;
    decltype(&::av_packet_free) av_packet_free = nullptr;
    decltype(&::av_packet_unref) av_packet_unref = nullptr;
    decltype(&::av_new_packet) av_new_packet = nullptr;
};

// The table, the library opened at the first call; null when it cannot be opened or lacks a call
// (`why`, when given, then says what failed).
const AvCodecLibrary* avcodecLibrary(std::string* why = nullptr);

// The file name the library is opened by ("libavcodec.so.59").
const char* avcodecLibraryName();

}  // namespace kelvra
