#pragma once
// The mirror receiver library's own logger: a level, and a callback that takes every message that
// passes the level; without a callback a message goes to standard error behind the local time.
//
// Threads: any thread may log, set the level or set the callback. The level and the callback each
// have their own lock. The callback runs on the thread that logs, one call at a time, under the
// callback lock. A callback that logs again does not deadlock: a message logged from inside the
// callback (on the same thread) goes to standard error instead of back into the callback.
#include <cstdarg>

// Levels of the library's messages. A message passes when the logger's level is at least its own.
enum {
    LOGGER_ERR = 3,
    LOGGER_WARNING = 4,
    LOGGER_INFO = 6,
    LOGGER_DEBUG = 7,
};

typedef void (*logger_callback_t)(void* cls, int level, const char* msg);

struct logger_t;

logger_t* logger_init();  // level 4, no callback
void logger_destroy(logger_t* logger);
void logger_set_level(logger_t* logger, int level);
void logger_set_callback(logger_t* logger, logger_callback_t callback, void* cls);
// printf-style; the message is cut to 4094 characters.
void logger_log(logger_t* logger, int level, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));
// Writes the local time as "YYYY-MM-DD hh:mm:ss" (needs 20 bytes).
void logger_timestamp(char* buffer);
