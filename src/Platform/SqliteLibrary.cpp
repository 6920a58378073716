/*
 * Fills a table of SQLite function pointers from the shared library at run time and hands out that
 * one table. sqliteLibrary builds it through RuntimeTable, whose filling function looks up each
 * call and ends by returning the library's account of what failed.
 */
#include "Platform/SqliteLibrary.h"

#include "Platform/RuntimeLibrary.h"

namespace kelvra {

const char* sqliteLibraryName() { return "libsqlite3.so.0"; }

const SqliteLibrary* sqliteLibrary(std::string* why) {
    // A function-local static is initialised once even when several threads arrive together, so
    // the callers share one table and one outcome.
    static const RuntimeTable<SqliteLibrary> opened([](SqliteLibrary& t) {
        RuntimeLibrary lib(sqliteLibraryName());
        // Each member of SqliteLibrary needs its line here; a member without one would stay null
        // and crash when called.
        KELVRA_RUNTIME_CALL(lib, t, sqlite3_open_v2);
        KELVRA_RUNTIME_CALL(lib, t, sqlite3_close_v2);
        KELVRA_RUNTIME_CALL(lib, t, sqlite3_errmsg);
        KELVRA_RUNTIME_CALL(lib, t, sqlite3_errstr);
        KELVRA_RUNTIME_CALL(lib, t, sqlite3_extended_result_codes);
        KELVRA_RUNTIME_CALL(lib, t, sqlite3_busy_timeout);
        KELVRA_RUNTIME_CALL(lib, t, sqlite3_get_autocommit);
        KELVRA_RUNTIME_CALL(lib, t, sqlite3_prepare_v2);
        KELVRA_RUNTIME_CALL(lib, t, sqlite3_finalize);
        KELVRA_RUNTIME_CALL(lib, t, sqlite3_step);
        KELVRA_RUNTIME_CALL(lib, t, sqlite3_bind_parameter_count);
        KELVRA_RUNTIME_CALL(lib, t, sqlite3_bind_null);
        KELVRA_RUNTIME_CALL(lib, t, sqlite3_bind_int64);
        KELVRA_RUNTIME_CALL(lib, t, sqlite3_bind_double);
        KELVRA_RUNTIME_CALL(lib, t, sqlite3_bind_text64);
        KELVRA_RUNTIME_CALL(lib, t, sqlite3_bind_blob64);
        KELVRA_RUNTIME_CALL(lib, t, sqlite3_bind_zeroblob);
        KELVRA_RUNTIME_CALL(lib, t, sqlite3_column_count);
        KELVRA_RUNTIME_CALL(lib, t, sqlite3_column_type);
        KELVRA_RUNTIME_CALL(lib, t, sqlite3_column_int64);
        KELVRA_RUNTIME_CALL(lib, t, sqlite3_column_double);
        KELVRA_RUNTIME_CALL(lib, t, sqlite3_column_text);
        KELVRA_RUNTIME_CALL(lib, t, sqlite3_column_blob);
        KELVRA_RUNTIME_CALL(lib, t, sqlite3_column_bytes);
        return lib.why();
    });
    return opened.get(why);
}

}  // namespace kelvra
