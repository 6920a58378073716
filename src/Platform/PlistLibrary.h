#pragma once
// libplist, opened on first use.
//
// Property lists are read and written only on later roads: a cast's RTSP bodies, the length record
// of a received file, the mirror receiver's SETUP and TEARDOWN bodies. The calls go through this
// table (see RuntimeLibrary.h), so that every start does not load the library. libplist keeps one
// soname, libplist-2.0.so.3, for the interface of the headers built against.
//
// No Qt: the mirror receiver library uses this too. Include it only from .cpp files.
//
// Threads: plistLibrary() may be called from any thread; the first call opens the library (once)
// and every later call returns the same table, or null when it could not be opened.
#include <plist/plist.h>

#include <string>

namespace kelvra {

struct PlistLibrary {
    decltype(&::plist_new_dict) plist_new_dict = nullptr;
    decltype(&::plist_new_array) plist_new_array = nullptr;
    decltype(&::plist_new_bool) plist_new_bool = nullptr;
    decltype(&::plist_new_uint) plist_new_uint = nullptr;
    decltype(&::plist_new_data) plist_new_data = nullptr;
    decltype(&::plist_free) plist_free = nullptr;
    decltype(&::plist_get_node_type) plist_get_node_type = nullptr;
    decltype(&::plist_get_uint_val) plist_get_uint_val = nullptr;
    decltype(&::plist_array_get_size) plist_array_get_size = nullptr;
    decltype(&::plist_array_get_item) plist_array_get_item = nullptr;
    decltype(&::plist_array_append_item) plist_array_append_item = nullptr;
    decltype(&::plist_dict_get_item) plist_dict_get_item = nullptr;
    decltype(&::plist_dict_set_item) plist_dict_set_item = nullptr;
    decltype(&::plist_from_bin) plist_from_bin = nullptr;
    decltype(&::plist_from_memory) plist_from_memory = nullptr;
    decltype(&::plist_to_bin) plist_to_bin = nullptr;
    decltype(&::plist_to_bin_free) plist_to_bin_free = nullptr;
    decltype(&::plist_to_xml) plist_to_xml = nullptr;
    decltype(&::plist_to_xml_free) plist_to_xml_free = nullptr;
};

// The table, the library opened at the first call; null when it cannot be opened or lacks a call
// (`why`, when given, then says what failed).
const PlistLibrary* plistLibrary(std::string* why = nullptr);

// The file name the library is opened by ("libplist-2.0.so.3").
const char* plistLibraryName();

}  // namespace kelvra
