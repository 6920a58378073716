#pragma once
// libsqlite3, opened on first use.
//
// The record store is the only user of SQLite, and nothing the first window shows needs it: the
// store is opened once the window is on screen, and with it the library. The calls go through this
// table (see RuntimeLibrary.h), so that every start does not load and relocate the library before
// main(). SQLite keeps one soname, libsqlite3.so.0, for the interface of the headers built against.
//
// No Qt. Include it only from .cpp files.
//
// Threads: sqliteLibrary() may be called from any thread; the first call opens the library (once)
// and every later call returns the same table, or null when it could not be opened.
#include <sqlite3.h>

#include <string>

namespace kelvra {

struct SqliteLibrary {
    decltype(&::sqlite3_open_v2) sqlite3_open_v2 = nullptr;
    decltype(&::sqlite3_close_v2) sqlite3_close_v2 = nullptr;
    decltype(&::sqlite3_errmsg) sqlite3_errmsg = nullptr;
    decltype(&::sqlite3_errstr) sqlite3_errstr = nullptr;
    decltype(&::sqlite3_extended_result_codes) sqlite3_extended_result_codes = nullptr;
    decltype(&::sqlite3_busy_timeout) sqlite3_busy_timeout = nullptr;
    decltype(&::sqlite3_get_autocommit) sqlite3_get_autocommit = nullptr;
    decltype(&::sqlite3_prepare_v2) sqlite3_prepare_v2 = nullptr;
    decltype(&::sqlite3_finalize) sqlite3_finalize = nullptr;
    decltype(&::sqlite3_step) sqlite3_step = nullptr;
    decltype(&::sqlite3_bind_parameter_count) sqlite3_bind_parameter_count = nullptr;
    decltype(&::sqlite3_bind_null) sqlite3_bind_null = nullptr;
    decltype(&::sqlite3_bind_int64) sqlite3_bind_int64 = nullptr;
    decltype(&::sqlite3_bind_double) sqlite3_bind_double = nullptr;
    decltype(&::sqlite3_bind_text64) sqlite3_bind_text64 = nullptr;
    decltype(&::sqlite3_bind_blob64) sqlite3_bind_blob64 = nullptr;
    decltype(&::sqlite3_bind_zeroblob) sqlite3_bind_zeroblob = nullptr;
    decltype(&::sqlite3_column_count) sqlite3_column_count = nullptr;
    decltype(&::sqlite3_column_type) sqlite3_column_type = nullptr;
    decltype(&::sqlite3_column_int64) sqlite3_column_int64 = nullptr;
    decltype(&::sqlite3_column_double) sqlite3_column_double = nullptr;
    decltype(&::sqlite3_column_text) sqlite3_column_text = nullptr;
    decltype(&::sqlite3_column_blob) sqlite3_column_blob = nullptr;
    decltype(&::sqlite3_column_bytes) sqlite3_column_bytes = nullptr;
};

// The table, the library opened at the first call; null when it cannot be opened or lacks a call
// (`why`, when given, then says what failed).
const SqliteLibrary* sqliteLibrary(std::string* why = nullptr);

// The file name the library is opened by ("libsqlite3.so.0").
const char* sqliteLibraryName();

}  // namespace kelvra
