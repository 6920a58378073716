#pragma once
// The leveled logging facility and the console.
//
// Log messages carry a flag (error 1, warning 2, info 4, debug 8, verbose 16). The process-wide
// level is 15: the flag is tested against it before the text is formatted, so a message whose flag
// is not in the level costs nothing. Errors are written synchronously (the sink has them when the
// call returns); the others are handed to a background writer. Every message carries the source
// file, the function and the line. The only sink is a rolling file (see addRollingFileSink);
// messages logged before a sink exists go nowhere.
//
// Format strings are fmt's, checked at compile time; outside text is always an argument ("{}"),
// never the format itself. Console texts (KCONSOLE) go to standard error.
#include <fmt/core.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace kelvra::log {

enum Flag : int { Error = 1, Warning = 2, Info = 4, Debug = 8, Verbose = 16 };
inline constexpr int kLevel = 15;

constexpr bool enabled(Flag flag) { return (kLevel & flag) != 0; }

// A message as it goes into the file: control characters (a line feed, a NUL ...) shown as
// escapes, so that text from a peer cannot forge a line, and cut to `maxBytes` with a mark.
inline constexpr size_t kMaxMessageBytes = 4096;
std::string escapedForLog(std::string_view text, size_t maxBytes = kMaxMessageBytes);

// Hands a formatted message to the facility. Errors are written before this returns. The text is
// escaped and cut (escapedForLog); a message that repeats the one before it, from the same place,
// is counted, and the count written once another message comes.
void write(Flag flag, const char* file, const char* function, int line, std::string text);

template <typename... Args>
void writef(Flag flag, const char* file, const char* function, int line,
            fmt::format_string<Args...> format, Args&&... args) {
    write(flag, file, function, line, fmt::format(format, std::forward<Args>(args)...));
}

using Clock = std::function<std::chrono::system_clock::time_point()>;

struct RollingOptions {
    double rollingPeriodSeconds = 86400;  // a new file after this long
    int maximumFiles = 7;                 // older files are deleted, oldest first
    // A new file once the current one holds this many bytes; older files are deleted, oldest
    // first, while all of them together hold more than the total (0: no bound).
    std::uintmax_t maximumFileBytes = 16u << 20;
    std::uintmax_t maximumTotalBytes = 64u << 20;
    Clock clock;  // time source; the system clock when empty (tests inject one)
};

// Adds the rolling file sink writing into `folder` (made when missing). Returns false when the
// folder cannot be used; logging then goes nowhere and nothing else is affected.
bool addRollingFileSink(const std::string& folder, const RollingOptions& options = {});
// Removes every sink (tests).
void removeAllSinks();
// Waits until every message handed over so far is in the sink.
void flush();
// The file currently written, or empty when there is no sink.
std::string currentLogFile();

// Console text (standard error), for what the application reports outside the log files.
void consoleWrite(std::string text);
template <typename... Args>
void console(fmt::format_string<Args...> format, Args&&... args) {
    consoleWrite(fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace kelvra::log

#define KLOG_AT(flag, ...)                                                          \
    do {                                                                            \
        if (::kelvra::log::enabled(flag))                                           \
            ::kelvra::log::writef(flag, __FILE__, __func__, __LINE__, __VA_ARGS__); \
    } while (0)
#define KLOG_ERROR(...) KLOG_AT(::kelvra::log::Error, __VA_ARGS__)
#define KLOG_WARN(...) KLOG_AT(::kelvra::log::Warning, __VA_ARGS__)
#define KLOG_INFO(...) KLOG_AT(::kelvra::log::Info, __VA_ARGS__)
#define KLOG_DEBUG(...) KLOG_AT(::kelvra::log::Debug, __VA_ARGS__)
#define KLOG_VERBOSE(...) KLOG_AT(::kelvra::log::Verbose, __VA_ARGS__)
#define KCONSOLE(...) ::kelvra::log::console(__VA_ARGS__)
