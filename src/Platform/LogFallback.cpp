// Temporary: writes log messages to standard error until the rolling file sink lands.
#include <cstdio>
#include <mutex>

#include "Platform/Log.h"

namespace kelvra::log {

namespace {
std::mutex g_mutex;
}

void write(Flag flag, const char* file, const char* function, int line, std::string text) {
    std::lock_guard<std::mutex> lock(g_mutex);
    std::fprintf(stderr, "[%d] %s:%d %s: %s\n", int(flag), file, line, function, text.c_str());
}
bool addRollingFileSink(const std::string&, const RollingOptions&) { return false; }
void removeAllSinks() {}
void flush() {}
std::string currentLogFile() { return {}; }
void consoleWrite(std::string text) {
    std::lock_guard<std::mutex> lock(g_mutex);
    std::fprintf(stderr, "%s\n", text.c_str());
}

}  // namespace kelvra::log
