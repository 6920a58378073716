#pragma once
// The rolling file sink of the logging facility: a new file every rolling period or once the
// current one is full, at most a given number of files and of bytes kept, the oldest deleted first. Kept out of Log.h so that spdlog stays out of the
// widely included headers.
//
// File names carry the time their file was started, in UTC, so that they sort by time:
// "kelvra 2026-12-17--04-05-06-123.log". Only files whose names match that pattern are ever
// deleted. On start the newest such file is continued when it is younger than the period.
//
// The folder (mode 0700) and the files (0600) are the user's alone, whatever the umask; files an
// earlier version left wider are narrowed on start.
#include <spdlog/sinks/base_sink.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>

#include "Platform/Log.h"

namespace kelvra::log {

class RollingFileSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    using TimePoint = std::chrono::system_clock::time_point;

    // Makes `folder` when missing and opens (or continues) a file in it; see isOpen().
    RollingFileSink(std::string folder, RollingOptions options);
    ~RollingFileSink() override;

    // False when no file could be opened at construction.
    bool isOpen();
    // The file currently written (empty while none is open).
    std::string currentFile();
    // The sink's time source (the injected clock, else the system clock).
    TimePoint now() const;

    // File-name helpers (public for the tests).
    static std::string fileNameFor(TimePoint start);
    // The start time encoded in a log file name, or nothing when the name is not one of ours.
    static std::optional<TimePoint> startOf(const std::string& fileName);

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override;
    void flush_() override;

private:
    void openInitial();
    void makeFolder();
    bool openFile(const std::string& path, TimePoint start);
    void closeFile();
    void rollIfDue(TimePoint now);
    void deleteOldFiles();

    std::string folder_;
    RollingOptions options_;
    std::chrono::system_clock::duration period_;
    std::FILE* file_ = nullptr;
    std::string path_;
    TimePoint fileStart_{};
    std::uintmax_t fileBytes_ = 0;  // bytes in the current file
    TimePoint lastOpenAttempt_{};
};

}  // namespace kelvra::log
