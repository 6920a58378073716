#pragma once
// libpulse, opened on first use.
//
// libpulse brings about ten libraries with it (sndfile and the codecs it reads: FLAC, Vorbis, Opus,
// MPEG audio), and only later roads talk to the sound server: a cast's sound capture, its default
// output, the virtual device's set-up (and, at start, only after a run that ended while casting).
// The calls go through this table instead (see RuntimeLibrary.h). libpulse keeps one soname,
// libpulse.so.0, for its whole stable interface; the types come from the headers built against.
//
// No Qt. Include it only from the sound modules' .cpp files (through PulseClient.h).
//
// Threads: pulseLibrary() may be called from any thread; the first call opens the library (once)
// and every later call returns the same table, or null when it could not be opened.
#include <pulse/pulseaudio.h>

#include <string>

namespace kelvra {

struct PulseLibrary {
    decltype(&::pa_channel_map_init_stereo) pa_channel_map_init_stereo = nullptr;
    decltype(&::pa_context_connect) pa_context_connect = nullptr;
    decltype(&::pa_context_disconnect) pa_context_disconnect = nullptr;
    decltype(&::pa_context_errno) pa_context_errno = nullptr;
    decltype(&::pa_context_get_server_info) pa_context_get_server_info = nullptr;
    decltype(&::pa_context_get_sink_info_by_name) pa_context_get_sink_info_by_name = nullptr;
    decltype(&::pa_context_get_sink_info_list) pa_context_get_sink_info_list = nullptr;
    decltype(&::pa_context_get_source_info_list) pa_context_get_source_info_list = nullptr;
    decltype(&::pa_context_get_state) pa_context_get_state = nullptr;
    decltype(&::pa_context_load_module) pa_context_load_module = nullptr;
    decltype(&::pa_context_new) pa_context_new = nullptr;
    decltype(&::pa_context_rttime_new) pa_context_rttime_new = nullptr;
    decltype(&::pa_context_set_default_sink) pa_context_set_default_sink = nullptr;
    decltype(&::pa_context_set_sink_mute_by_name) pa_context_set_sink_mute_by_name = nullptr;
    decltype(&::pa_context_set_sink_volume_by_name) pa_context_set_sink_volume_by_name = nullptr;
    decltype(&::pa_context_set_state_callback) pa_context_set_state_callback = nullptr;
    decltype(&::pa_context_unref) pa_context_unref = nullptr;
    decltype(&::pa_cvolume_max) pa_cvolume_max = nullptr;
    decltype(&::pa_cvolume_scale) pa_cvolume_scale = nullptr;
    decltype(&::pa_operation_cancel) pa_operation_cancel = nullptr;
    decltype(&::pa_operation_get_state) pa_operation_get_state = nullptr;
    decltype(&::pa_operation_set_state_callback) pa_operation_set_state_callback = nullptr;
    decltype(&::pa_operation_unref) pa_operation_unref = nullptr;
    decltype(&::pa_rtclock_now) pa_rtclock_now = nullptr;
    decltype(&::pa_stream_connect_record) pa_stream_connect_record = nullptr;
    decltype(&::pa_stream_disconnect) pa_stream_disconnect = nullptr;
    decltype(&::pa_stream_drop) pa_stream_drop = nullptr;
    decltype(&::pa_stream_get_state) pa_stream_get_state = nullptr;
    decltype(&::pa_stream_new) pa_stream_new = nullptr;
    decltype(&::pa_stream_peek) pa_stream_peek = nullptr;
    decltype(&::pa_stream_readable_size) pa_stream_readable_size = nullptr;
    decltype(&::pa_stream_set_read_callback) pa_stream_set_read_callback = nullptr;
    decltype(&::pa_stream_set_state_callback) pa_stream_set_state_callback = nullptr;
    decltype(&::pa_stream_unref) pa_stream_unref = nullptr;
    decltype(&::pa_strerror) pa_strerror = nullptr;
    decltype(&::pa_threaded_mainloop_free) pa_threaded_mainloop_free = nullptr;
    decltype(&::pa_threaded_mainloop_get_api) pa_threaded_mainloop_get_api = nullptr;
    decltype(&::pa_threaded_mainloop_lock) pa_threaded_mainloop_lock = nullptr;
    decltype(&::pa_threaded_mainloop_new) pa_threaded_mainloop_new = nullptr;
    decltype(&::pa_threaded_mainloop_signal) pa_threaded_mainloop_signal = nullptr;
    decltype(&::pa_threaded_mainloop_start) pa_threaded_mainloop_start = nullptr;
    decltype(&::pa_threaded_mainloop_stop) pa_threaded_mainloop_stop = nullptr;
    decltype(&::pa_threaded_mainloop_unlock) pa_threaded_mainloop_unlock = nullptr;
    decltype(&::pa_threaded_mainloop_wait) pa_threaded_mainloop_wait = nullptr;
    decltype(&::pa_usec_to_bytes) pa_usec_to_bytes = nullptr;
};

// The table, the library opened at the first call; null when it cannot be opened or lacks a call
// (`why`, when given, then says what failed).
const PulseLibrary* pulseLibrary(std::string* why = nullptr);

// The file name the library is opened by ("libpulse.so.0").
const char* pulseLibraryName();

}  // namespace kelvra
