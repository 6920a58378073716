/*
 * Looks up libpipewire's functions by name when first asked and keeps them as one table of
 * pointers for the rest of the process. The name comes from the headers' version macro, a loader
 * fills the table and returns the failure text, and the getter hands out either the table or null
 * with that text.
 */
#include "Platform/PipeWireLibrary.h"

#include "Platform/RuntimeLibrary.h"

namespace kelvra {

// The adjacent literals join at compile time, so "0.3" gives "libpipewire-0.3.so.0" and the
// library opened follows the headers that gave the table its pointer types.
const char* pipeWireLibraryName() { return "libpipewire-" PW_API_VERSION ".so.0"; }

const PipeWireLibrary* pipeWireLibrary(std::string* why) {
    // A function-local static is initialised once, and threads that arrive meanwhile wait for it,
    // so no lock is needed here.
    static const RuntimeTable<PipeWireLibrary> opened([](PipeWireLibrary& t) {
        RuntimeLibrary lib(pipeWireLibraryName());
        // A call added here also needs a member of the same name in the table's struct.
        KELVRA_RUNTIME_CALL(lib, t, pw_init);
        KELVRA_RUNTIME_CALL(lib, t, pw_thread_loop_new);
        KELVRA_RUNTIME_CALL(lib, t, pw_thread_loop_get_loop);
        KELVRA_RUNTIME_CALL(lib, t, pw_thread_loop_start);
        KELVRA_RUNTIME_CALL(lib, t, pw_thread_loop_lock);
        KELVRA_RUNTIME_CALL(lib, t, pw_thread_loop_unlock);
        KELVRA_RUNTIME_CALL(lib, t, pw_thread_loop_wait);
        KELVRA_RUNTIME_CALL(lib, t, pw_thread_loop_signal);
        KELVRA_RUNTIME_CALL(lib, t, pw_thread_loop_stop);
        KELVRA_RUNTIME_CALL(lib, t, pw_thread_loop_destroy);
        KELVRA_RUNTIME_CALL(lib, t, pw_context_new);
        KELVRA_RUNTIME_CALL(lib, t, pw_context_connect_fd);
        KELVRA_RUNTIME_CALL(lib, t, pw_context_destroy);
        KELVRA_RUNTIME_CALL(lib, t, pw_core_disconnect);
        KELVRA_RUNTIME_CALL(lib, t, pw_properties_new);
        KELVRA_RUNTIME_CALL(lib, t, pw_stream_new);
        KELVRA_RUNTIME_CALL(lib, t, pw_stream_add_listener);
        KELVRA_RUNTIME_CALL(lib, t, pw_stream_connect);
        KELVRA_RUNTIME_CALL(lib, t, pw_stream_update_params);
        KELVRA_RUNTIME_CALL(lib, t, pw_stream_dequeue_buffer);
        KELVRA_RUNTIME_CALL(lib, t, pw_stream_queue_buffer);
        KELVRA_RUNTIME_CALL(lib, t, pw_stream_destroy);
        KELVRA_RUNTIME_CALL(lib, t, pw_stream_state_as_string);
        KELVRA_RUNTIME_CALL(lib, t, pw_core_get_mempool);
        KELVRA_RUNTIME_CALL(lib, t, pw_mempool_find_ptr);
        return lib.why();
    });
    return opened.get(why);
}

}  // namespace kelvra
