#pragma once
// avahi-client, with the avahi-common calls its users make, opened on first use.
//
// Only later roads talk to the Avahi daemon: publishing the file-share service, and the mirror
// receiver's own service registration. The calls go through this table (see RuntimeLibrary.h), so
// that every start does not load the two libraries. Each keeps one soname for the interface of the
// headers built against: libavahi-client.so.3 (the client and its entry groups) and
// libavahi-common.so.3 (the threaded poll, error texts, string lists), which the client library
// brings anyway; every call is looked up in the library that holds it.
//
// avahi-common/error.h is not included here: it shares its include guard with libpulse's
// pulse/error.h, so a file that includes both headers would lose one of them. avahi_strerror is
// declared by hand instead (AvahiLibrary.cpp checks it against the real declaration).
//
// No Qt: the mirror receiver library uses this too. Include it only from .cpp files.
//
// Threads: avahiLibrary() may be called from any thread; the first call opens the libraries (once)
// and every later call returns the same table, or null when they could not be opened.
#include <avahi-client/client.h>
#include <avahi-client/publish.h>
#include <avahi-common/strlst.h>
#include <avahi-common/thread-watch.h>

#include <string>

namespace kelvra {

struct AvahiLibrary {
    // libavahi-client
    decltype(&::avahi_client_new) avahi_client_new = nullptr;
    decltype(&::avahi_client_free) avahi_client_free = nullptr;
    decltype(&::avahi_client_errno) avahi_client_errno = nullptr;
    decltype(&::avahi_entry_group_new) avahi_entry_group_new = nullptr;
    decltype(&::avahi_entry_group_free) avahi_entry_group_free = nullptr;
    decltype(&::avahi_entry_group_commit) avahi_entry_group_commit = nullptr;
    decltype(&::avahi_entry_group_reset) avahi_entry_group_reset = nullptr;
    decltype(&::avahi_entry_group_is_empty) avahi_entry_group_is_empty = nullptr;
    decltype(&::avahi_entry_group_add_service) avahi_entry_group_add_service = nullptr;
    decltype(&::avahi_entry_group_add_service_strlst) avahi_entry_group_add_service_strlst =
        nullptr;
    // libavahi-common
    const char* (*avahi_strerror)(int error) = nullptr;
    decltype(&::avahi_threaded_poll_new) avahi_threaded_poll_new = nullptr;
    decltype(&::avahi_threaded_poll_free) avahi_threaded_poll_free = nullptr;
    decltype(&::avahi_threaded_poll_get) avahi_threaded_poll_get = nullptr;
    decltype(&::avahi_threaded_poll_start) avahi_threaded_poll_start = nullptr;
    decltype(&::avahi_threaded_poll_stop) avahi_threaded_poll_stop = nullptr;
    decltype(&::avahi_threaded_poll_lock) avahi_threaded_poll_lock = nullptr;
    decltype(&::avahi_threaded_poll_unlock) avahi_threaded_poll_unlock = nullptr;
    decltype(&::avahi_string_list_add) avahi_string_list_add = nullptr;
    decltype(&::avahi_string_list_free) avahi_string_list_free = nullptr;
};

// The table, the libraries opened at the first call; null when they cannot be opened or lack a
// call (`why`, when given, then says what failed).
const AvahiLibrary* avahiLibrary(std::string* why = nullptr);

// The file names the libraries are opened by ("libavahi-client.so.3", "libavahi-common.so.3").
const char* avahiClientLibraryName();
const char* avahiCommonLibraryName();

}  // namespace kelvra
