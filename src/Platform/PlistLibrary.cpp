/*
 * Binds the libplist functions the program calls into one table on first request, then serves that
 * same table, or null and a reason, to later callers.
 */
#include "Platform/PlistLibrary.h"

#include "Platform/RuntimeLibrary.h"

namespace kelvra {

const char* plistLibraryName() { return "libplist-2.0.so.3"; }

const PlistLibrary* plistLibrary(std::string* why) {
    // The static's one-time initialisation is thread-safe, so simultaneous first callers cannot
    // fill the table twice.
    static const RuntimeTable<PlistLibrary> opened([](PlistLibrary& t) {
        RuntimeLibrary lib(plistLibraryName());
        KELVRA_RUNTIME_CALL(lib, t, plist_new_dict);
        KELVRA_RUNTIME_CALL(lib, t, plist_new_array);
        KELVRA_RUNTIME_CALL(lib, t, plist_new_bool);
        KELVRA_RUNTIME_CALL(lib, t, plist_new_uint);
        KELVRA_RUNTIME_CALL(lib, t, plist_new_data);
        KELVRA_RUNTIME_CALL(lib, t, plist_free);
        KELVRA_RUNTIME_CALL(lib, t, plist_get_node_type);
        KELVRA_RUNTIME_CALL(lib, t, plist_get_uint_val);
        KELVRA_RUNTIME_CALL(lib, t, plist_array_get_size);
        KELVRA_RUNTIME_CALL(lib, t, plist_array_get_item);
        KELVRA_RUNTIME_CALL(lib, t, plist_array_append_item);
        KELVRA_RUNTIME_CALL(lib, t, plist_dict_get_item);
        KELVRA_RUNTIME_CALL(lib, t, plist_dict_set_item);
        KELVRA_RUNTIME_CALL(lib, t, plist_from_bin);
        KELVRA_RUNTIME_CALL(lib, t, plist_from_memory);
        KELVRA_RUNTIME_CALL(lib, t, plist_to_bin);
        // Buffers made by plist_to_bin and plist_to_xml are allocated inside libplist and must go
        // back through its matching free calls; plist_free is for nodes.
        KELVRA_RUNTIME_CALL(lib, t, plist_to_bin_free);
        KELVRA_RUNTIME_CALL(lib, t, plist_to_xml);
        KELVRA_RUNTIME_CALL(lib, t, plist_to_xml_free);
        return lib.why();
    });
    return opened.get(why);
}

}  // namespace kelvra
