#pragma once
// libpipewire, opened on first use.
//
// Only the screen of a Wayland session is read through PipeWire (the stream its screen-cast
// portal grants), and only once a cast starts there; the library, and what it brings, is opened
// then, and its calls go through this table (see RuntimeLibrary.h). It is opened by the soname of
// the interface the headers describe (libpipewire-<PW_API_VERSION>.so.0). The SPA helpers the
// capture uses (pods, buffers, hooks) are inline in the headers and need no table.
//
// No Qt. Include it only from the Wayland capture's .cpp file.
//
// Threads: pipeWireLibrary() may be called from any thread; the first call opens the library
// (once) and every later call returns the same table, or null when it could not be opened.
#include <pipewire/pipewire.h>

#include <string>

namespace kelvra {

struct PipeWireLibrary {
    decltype(&::pw_init) pw_init = nullptr;
    decltype(&::pw_thread_loop_new) pw_thread_loop_new = nullptr;
    decltype(&::pw_thread_loop_get_loop) pw_thread_loop_get_loop = nullptr;
    decltype(&::pw_thread_loop_start) pw_thread_loop_start = nullptr;
    decltype(&::pw_thread_loop_lock) pw_thread_loop_lock = nullptr;
    decltype(&::pw_thread_loop_unlock) pw_thread_loop_unlock = nullptr;
    decltype(&::pw_thread_loop_wait) pw_thread_loop_wait = nullptr;
    decltype(&::pw_thread_loop_signal) pw_thread_loop_signal = nullptr;
    decltype(&::pw_thread_loop_stop) pw_thread_loop_stop = nullptr;
    decltype(&::pw_thread_loop_destroy) pw_thread_loop_destroy = nullptr;
    decltype(&::pw_context_new) pw_context_new = nullptr;
    decltype(&::pw_context_connect_fd) pw_context_connect_fd = nullptr;
    decltype(&::pw_context_destroy) pw_context_destroy = nullptr;
    decltype(&::pw_core_disconnect) pw_core_disconnect = nullptr;
    decltype(&::pw_properties_new) pw_properties_new = nullptr;
    decltype(&::pw_stream_new) pw_stream_new = nullptr;
    decltype(&::pw_stream_add_listener) pw_stream_add_listener = nullptr;
    decltype(&::pw_stream_connect) pw_stream_connect = nullptr;
    decltype(&::pw_stream_update_params) pw_stream_update_params = nullptr;
    decltype(&::pw_stream_dequeue_buffer) pw_stream_dequeue_buffer = nullptr;
    decltype(&::pw_stream_queue_buffer) pw_stream_queue_buffer = nullptr;
    decltype(&::pw_stream_destroy) pw_stream_destroy = nullptr;
    decltype(&::pw_stream_state_as_string) pw_stream_state_as_string = nullptr;
    decltype(&::pw_core_get_mempool) pw_core_get_mempool = nullptr;
    decltype(&::pw_mempool_find_ptr) pw_mempool_find_ptr = nullptr;
};

// The table, the library opened at the first call; null when it cannot be opened or lacks a call
// (`why`, when given, then says what failed).
const PipeWireLibrary* pipeWireLibrary(std::string* why = nullptr);

// The file name the library is opened by ("libpipewire-0.3.so.0").
const char* pipeWireLibraryName();

}  // namespace kelvra
