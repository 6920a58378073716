/*
 * Filters a message by level, formats it on the stack and hands it to the callback or to standard
 * error. The level lock is released before formatting, so a slow callback does not hold up
 * messages that the level rejects.
 */
#include "logger.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>

struct logger_t {
    std::mutex level_lock_;
    int level_ = LOGGER_WARNING;
    std::mutex callback_lock_;
    logger_callback_t callback_ = nullptr;
    void* cls_ = nullptr;
};

namespace {
// Set while this thread runs a logger's callback: what the callback logs goes to standard error.
thread_local bool t_in_callback = false;

void write_stderr_line(const char* msg) {
    char stamp[32];
    logger_timestamp(stamp);
    // One line of at most 1023 characters.
    char line[1024];
    // 19 characters of time, a space, up to 1002 of text and the line feed make 1023, plus the
    // terminator.
    snprintf(line, sizeof line, "%.19s %.1002s\n", stamp, msg);
    fputs(line, stderr);
}
}  // namespace

logger_t* logger_init() { return new logger_t; }

void logger_destroy(logger_t* logger) { delete logger; }

void logger_set_level(logger_t* logger, int level) {
    if (!logger) return;
    std::lock_guard<std::mutex> lock(logger->level_lock_);
    logger->level_ = level;
}

void logger_set_callback(logger_t* logger, logger_callback_t callback, void* cls) {
    if (!logger) return;
    std::lock_guard<std::mutex> lock(logger->callback_lock_);
    logger->callback_ = callback;
    logger->cls_ = cls;
}

void logger_log(logger_t* logger, int level, const char* fmt, ...) {
    if (!logger || !fmt) return;
    {
        std::lock_guard<std::mutex> lock(logger->level_lock_);
        // Lower numbers are more severe: at level 4, an error (3) passes and an info message (6)
        // is dropped.
        if (logger->level_ < level) return;
    }
    char buffer[4095];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buffer, sizeof buffer, fmt, ap);
    va_end(ap);

    // Tested before locking, since this thread already holds the callback's mutex while the flag
    // is set and must not lock it again. The flag belongs to the thread, not to one logger.
    if (!t_in_callback) {
        std::unique_lock<std::mutex> lock(logger->callback_lock_);
        if (logger->callback_) {
            t_in_callback = true;
            logger->callback_(logger->cls_, level, buffer);
            t_in_callback = false;
            return;
        }
    }
    write_stderr_line(buffer);
}

void logger_timestamp(char* buffer) {
    time_t now = time(nullptr);
    struct tm tmv;
    localtime_r(&now, &tmv);
    char text[64];
    snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", tmv.tm_year + 1900, tmv.tm_mon + 1,
             tmv.tm_mday, tmv.tm_hour, tmv.tm_min, tmv.tm_sec);
    // A four-digit year gives exactly 19 characters.
    memcpy(buffer, text, 19);
    buffer[19] = '\0';
}
