/*
 * Loads the Avahi client library and then the common one, and fills one table with the addresses
 * of the calls used from both. The table lives in a function-local static, so the loading runs
 * once, even when several threads ask first at the same moment, and its result, good or bad,
 * stands until the program ends.
 */
#include "Platform/AvahiLibrary.h"

#include <avahi-common/error.h>

#include <type_traits>

#include "Platform/RuntimeLibrary.h"

namespace kelvra {

// The field's type is written by hand in the header, so a differing signature would otherwise go
// unnoticed until the call went through a wrong pointer type; here it stops the build.
static_assert(std::is_same_v<decltype(AvahiLibrary::avahi_strerror), decltype(&::avahi_strerror)>,
              "avahi_strerror is declared as avahi-common/error.h declares it");

// The 3 in both names is fixed text, not taken from the headers, so it has to be changed by hand
// if the headers ever belong to another soname.
const char* avahiClientLibraryName() { return "libavahi-client.so.3"; }
const char* avahiCommonLibraryName() { return "libavahi-common.so.3"; }

const AvahiLibrary* avahiLibrary(std::string* why) {
    static const RuntimeTable<AvahiLibrary> opened([](AvahiLibrary& t) {
        RuntimeLibrary client(avahiClientLibraryName());
        KELVRA_RUNTIME_CALL(client, t, avahi_client_new);
        KELVRA_RUNTIME_CALL(client, t, avahi_client_free);
        KELVRA_RUNTIME_CALL(client, t, avahi_client_errno);
        KELVRA_RUNTIME_CALL(client, t, avahi_entry_group_new);
        KELVRA_RUNTIME_CALL(client, t, avahi_entry_group_free);
        KELVRA_RUNTIME_CALL(client, t, avahi_entry_group_commit);
        KELVRA_RUNTIME_CALL(client, t, avahi_entry_group_reset);
        KELVRA_RUNTIME_CALL(client, t, avahi_entry_group_is_empty);
        KELVRA_RUNTIME_CALL(client, t, avahi_entry_group_add_service);
        KELVRA_RUNTIME_CALL(client, t, avahi_entry_group_add_service_strlst);
        // A client library that failed ends the attempt here, with its own reason; the common
        // library is then not opened.
        if (!client.why().empty()) return client.why();
        RuntimeLibrary common(avahiCommonLibraryName());
        KELVRA_RUNTIME_CALL(common, t, avahi_strerror);
        KELVRA_RUNTIME_CALL(common, t, avahi_threaded_poll_new);
        KELVRA_RUNTIME_CALL(common, t, avahi_threaded_poll_free);
        KELVRA_RUNTIME_CALL(common, t, avahi_threaded_poll_get);
        KELVRA_RUNTIME_CALL(common, t, avahi_threaded_poll_start);
        KELVRA_RUNTIME_CALL(common, t, avahi_threaded_poll_stop);
        KELVRA_RUNTIME_CALL(common, t, avahi_threaded_poll_lock);
        KELVRA_RUNTIME_CALL(common, t, avahi_threaded_poll_unlock);
        KELVRA_RUNTIME_CALL(common, t, avahi_string_list_add);
        KELVRA_RUNTIME_CALL(common, t, avahi_string_list_free);
        return common.why();
    });
    return opened.get(why);
}

}  // namespace kelvra
