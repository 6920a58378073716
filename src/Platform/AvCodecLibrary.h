#pragma once
// libavcodec, with the libavutil calls its users make, opened on first use.
//
// libavcodec brings about a hundred shared libraries with it (every codec Debian builds in), and
// only later roads need it: the host preview's H.264 decoder, the mirror receiver's ALAC sound and
// the spare AAC-LC encoder. Linking it would load all of them at every start; instead the library
// is opened the first time one of those roads asks for it, and the calls they make go through this
// table (see RuntimeLibrary.h). The types and structure layouts still come from the headers the
// program was built against, and each library is opened by the soname of that same major version,
// so both always agree.
//
// The libavutil calls (frames, memory, errors, channel layouts) are in the same table, looked up in
// libavutil, which libavcodec brings anyway: nothing of FFmpeg is linked.
//
// No Qt: the mirror receiver library uses this too. Include it only from .cpp files that already
// include libavcodec's headers.
//
// Threads: avcodecLibrary() may be called from any thread; the first call opens the libraries
// (once) and every later call returns the same table, or null when they could not be opened.
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
#include <libavutil/log.h>
#include <libavutil/mem.h>
#include <libavutil/samplefmt.h>
}

#include <string>

namespace kelvra {

struct AvCodecLibrary {
    // libavcodec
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
    // libavutil
    decltype(&::av_frame_alloc) av_frame_alloc = nullptr;
    decltype(&::av_frame_free) av_frame_free = nullptr;
    decltype(&::av_frame_unref) av_frame_unref = nullptr;
    decltype(&::av_frame_get_buffer) av_frame_get_buffer = nullptr;
    decltype(&::av_frame_make_writable) av_frame_make_writable = nullptr;
    decltype(&::av_mallocz) av_mallocz = nullptr;
    decltype(&::av_strerror) av_strerror = nullptr;
    decltype(&::av_log_set_level) av_log_set_level = nullptr;
    decltype(&::av_sample_fmt_is_planar) av_sample_fmt_is_planar = nullptr;
    decltype(&::av_channel_layout_default) av_channel_layout_default = nullptr;
};

// The table, the libraries opened at the first call; null when they cannot be opened or lack a
// call (`why`, when given, then says what failed).
const AvCodecLibrary* avcodecLibrary(std::string* why = nullptr);

// The file names the libraries are opened by ("libavcodec.so.59", "libavutil.so.57").
const char* avcodecLibraryName();
const char* avutilLibraryName();

}  // namespace kelvra
