/*
 * Fills the table of libpulse functions at run time, so that the program can start without the
 * library being present. The first pulseLibrary call opens it by name and looks up each listed
 * function; the outcome, good or bad, is kept in a static and handed to later callers.
 */
#include "Platform/PulseLibrary.h"

#include "Platform/RuntimeLibrary.h"

namespace kelvra {

// The versioned name is the one that runtime packages install; plain libpulse.so usually comes
// only with development files.
const char* pulseLibraryName() { return "libpulse.so.0"; }

const PulseLibrary* pulseLibrary(std::string* why) {
    // Initialising a function-local static is thread-safe: callers arriving together wait for one
    // of them to finish. A failure is kept too, so a library installed later is not noticed until
    // the program restarts.
    static const RuntimeTable<PulseLibrary> opened([](PulseLibrary& t) {
        RuntimeLibrary lib(pulseLibraryName());
        // A function used through calls() needs both a member in PulseLibrary and a line here.
        // Inline helpers from the headers, such as PA_CONTEXT_IS_GOOD, need neither.
        KELVRA_RUNTIME_CALL(lib, t, pa_channel_map_init_stereo);
        KELVRA_RUNTIME_CALL(lib, t, pa_context_connect);
        KELVRA_RUNTIME_CALL(lib, t, pa_context_disconnect);
        KELVRA_RUNTIME_CALL(lib, t, pa_context_errno);
        KELVRA_RUNTIME_CALL(lib, t, pa_context_get_server_info);
        KELVRA_RUNTIME_CALL(lib, t, pa_context_get_sink_info_by_name);
        KELVRA_RUNTIME_CALL(lib, t, pa_context_get_sink_info_list);
        KELVRA_RUNTIME_CALL(lib, t, pa_context_get_source_info_list);
        KELVRA_RUNTIME_CALL(lib, t, pa_context_get_state);
        KELVRA_RUNTIME_CALL(lib, t, pa_context_load_module);
        KELVRA_RUNTIME_CALL(lib, t, pa_context_new);
        KELVRA_RUNTIME_CALL(lib, t, pa_context_rttime_new);
        KELVRA_RUNTIME_CALL(lib, t, pa_context_set_default_sink);
        KELVRA_RUNTIME_CALL(lib, t, pa_context_set_sink_mute_by_name);
        KELVRA_RUNTIME_CALL(lib, t, pa_context_set_sink_volume_by_name);
        KELVRA_RUNTIME_CALL(lib, t, pa_context_set_state_callback);
        KELVRA_RUNTIME_CALL(lib, t, pa_context_unref);
        KELVRA_RUNTIME_CALL(lib, t, pa_cvolume_max);
        KELVRA_RUNTIME_CALL(lib, t, pa_cvolume_scale);
        KELVRA_RUNTIME_CALL(lib, t, pa_operation_cancel);
        KELVRA_RUNTIME_CALL(lib, t, pa_operation_get_state);
        KELVRA_RUNTIME_CALL(lib, t, pa_operation_set_state_callback);
        KELVRA_RUNTIME_CALL(lib, t, pa_operation_unref);
        KELVRA_RUNTIME_CALL(lib, t, pa_rtclock_now);
        KELVRA_RUNTIME_CALL(lib, t, pa_stream_connect_record);
        KELVRA_RUNTIME_CALL(lib, t, pa_stream_disconnect);
        KELVRA_RUNTIME_CALL(lib, t, pa_stream_drop);
        KELVRA_RUNTIME_CALL(lib, t, pa_stream_get_state);
        KELVRA_RUNTIME_CALL(lib, t, pa_stream_new);
        KELVRA_RUNTIME_CALL(lib, t, pa_stream_peek);
        KELVRA_RUNTIME_CALL(lib, t, pa_stream_readable_size);
        KELVRA_RUNTIME_CALL(lib, t, pa_stream_set_read_callback);
        KELVRA_RUNTIME_CALL(lib, t, pa_stream_set_state_callback);
        KELVRA_RUNTIME_CALL(lib, t, pa_stream_unref);
        KELVRA_RUNTIME_CALL(lib, t, pa_strerror);
        KELVRA_RUNTIME_CALL(lib, t, pa_threaded_mainloop_free);
        KELVRA_RUNTIME_CALL(lib, t, pa_threaded_mainloop_get_api);
        KELVRA_RUNTIME_CALL(lib, t, pa_threaded_mainloop_lock);
        KELVRA_RUNTIME_CALL(lib, t, pa_threaded_mainloop_new);
        KELVRA_RUNTIME_CALL(lib, t, pa_threaded_mainloop_signal);
        KELVRA_RUNTIME_CALL(lib, t, pa_threaded_mainloop_start);
        KELVRA_RUNTIME_CALL(lib, t, pa_threaded_mainloop_stop);
        KELVRA_RUNTIME_CALL(lib, t, pa_threaded_mainloop_unlock);
        KELVRA_RUNTIME_CALL(lib, t, pa_threaded_mainloop_wait);
        KELVRA_RUNTIME_CALL(lib, t, pa_usec_to_bytes);
        // `lib` ends with this lambda while the addresses in `t` stay in use, so the library must
        // remain loaded beyond the life of `lib`.
        return lib.why();
    });
    // Passing `why` on at each call lets later callers learn the reason as well, not just the
    // first.
    return opened.get(why);
}

}  // namespace kelvra
