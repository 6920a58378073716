/*
 * Writes log messages to time-stamped files in one folder, and rolls and prunes those files. A
 * message enters through sink_it_, which first lets rollIfDue replace the file when it is too old,
 * full or closed, then formats and writes the line. Each successful open is followed by a pruning
 * pass over the folder. The file state is guarded by the base sink's mutex_: spdlog holds it
 * around sink_it_ and flush_, and the private helpers expect it held. They must not call isOpen or
 * currentFile, which lock the same non-recursive mutex.
 */
#include "Platform/RollingFileSink.h"

#include <spdlog/pattern_formatter.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <vector>

#include "Platform/PrivateFiles.h"

namespace fs = std::filesystem;

namespace kelvra::log {

namespace {

constexpr const char* kPrefix = "kelvra ";
constexpr const char* kSuffix = ".log";
// "kelvra " + "YYYY-MM-DD--HH-MM-SS-mmm" + ".log"
constexpr size_t kStampLength = 24;
// 7 + 24 + 4 = 35 characters. startOf compares the length with this first, which keeps its fixed
// offsets inside the name.
constexpr size_t kNameLength = 7 + kStampLength + 4;
// How long to wait before trying again to open a file after a failure.
constexpr auto kRetryAfter = std::chrono::seconds(1);

// The level as this application names it: error, warning, info, debug, verbose.
class LevelNameFlag final : public spdlog::custom_flag_formatter {
public:
    void format(const spdlog::details::log_msg& msg, const std::tm&,
                spdlog::memory_buf_t& dest) override {
        std::string_view name;
        switch (msg.level) {
        case spdlog::level::err:
        case spdlog::level::critical:
            name = "error";
            break;
        case spdlog::level::warn:
            name = "warning";
            break;
        case spdlog::level::info:
            name = "info";
            break;
        case spdlog::level::debug:
            name = "debug";
            break;
        // Trace lands here, as does a level added later without a case of its own.
        default:
            name = "verbose";
            break;
        }
        dest.append(name.data(), name.data() + name.size());
    }
    // spdlog clones custom flags when it copies a formatter; the flag has no state, so a fresh one
    // is equal.
    std::unique_ptr<custom_flag_formatter> clone() const override {
        return std::make_unique<LevelNameFlag>();
    }
};

// time (UTC, like the file names), level, thread, file:line function, message
constexpr const char* kPattern = "%Y-%m-%dT%H:%M:%S.%eZ [%K] [%t] %s:%# %!: %v";

// Lists the names startOf accepts, oldest first. A folder that cannot be read ends the loop, and
// what was found until then is returned.
std::vector<std::string> logFilesIn(const std::string& folder) {
    std::vector<std::string> names;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code typeError;
        if (!it->is_regular_file(typeError)) continue;
        std::string name = it->path().filename().string();
        if (RollingFileSink::startOf(name)) names.push_back(std::move(name));
    }
    // Fixed-width UTC stamps: name order is time order.
    std::sort(names.begin(), names.end());
    return names;
}

// The caller makes sure that from + count lies within the string; nothing is checked here.
bool allDigits(const std::string& s, size_t from, size_t count) {
    for (size_t i = from; i < from + count; ++i)
        if (s[i] < '0' || s[i] > '9') return false;
    return true;
}

int number(const std::string& s, size_t from, size_t count) {
    int value = 0;
    for (size_t i = from; i < from + count; ++i) value = value * 10 + (s[i] - '0');
    return value;
}

}  // namespace

// A period of zero or less becomes 86400 seconds, one day. A failure to open a file does not
// throw; it shows in isOpen() and later messages try again.
RollingFileSink::RollingFileSink(std::string folder, RollingOptions options)
    : folder_(std::move(folder)), options_(std::move(options)) {
    const double seconds =
        options_.rollingPeriodSeconds > 0 ? options_.rollingPeriodSeconds : 86400;
    period_ = std::chrono::duration_cast<std::chrono::system_clock::duration>(
        std::chrono::duration<double>(seconds));
    auto formatter =
        std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::utc, "\n");
    // The flag must be registered before set_pattern, which compiles the pattern and looks up %K
    // at that moment.
    formatter->add_flag<LevelNameFlag>('K').set_pattern(kPattern);
    formatter_ = std::move(formatter);
    std::lock_guard<std::mutex> lock(mutex_);
    openInitial();
}

RollingFileSink::~RollingFileSink() {
    std::lock_guard<std::mutex> lock(mutex_);
    closeFile();
}

bool RollingFileSink::isOpen() {
    std::lock_guard<std::mutex> lock(mutex_);
    return file_ != nullptr;
}

std::string RollingFileSink::currentFile() {
    std::lock_guard<std::mutex> lock(mutex_);
    return file_ ? path_ : std::string();
}

RollingFileSink::TimePoint RollingFileSink::now() const {
    return options_.clock ? options_.clock() : std::chrono::system_clock::now();
}

std::string RollingFileSink::fileNameFor(TimePoint start) {
    using namespace std::chrono;
    const auto sinceEpoch = start.time_since_epoch();
    auto secs = duration_cast<seconds>(sinceEpoch);
    auto millis = duration_cast<milliseconds>(sinceEpoch - secs).count();
    // The cast to seconds rounds toward zero: 1 ms before the epoch gives 0 s and -1 ms, which
    // becomes -1 s and 999 ms, so the stamp ends in 23-59-59-999.
    if (millis < 0) {  // before 1970: keep the millisecond part positive
        secs -= seconds(1);
        millis += 1000;
    }
    const std::time_t t = static_cast<std::time_t>(secs.count());
    std::tm tm{};
    gmtime_r(&t, &tm);
    return fmt::format("{}{:04}-{:02}-{:02}--{:02}-{:02}-{:02}-{:03}{}", kPrefix, tm.tm_year + 1900,
                       tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, millis,
                       kSuffix);
}

// The inverse of fileNameFor, to the millisecond. Pruning deletes only what this accepts, so
// loosening the check would put foreign files at risk.
std::optional<RollingFileSink::TimePoint> RollingFileSink::startOf(const std::string& name) {
    if (name.size() != kNameLength || name.compare(0, 7, kPrefix) != 0 ||
        name.compare(kNameLength - 4, 4, kSuffix) != 0)
        return std::nullopt;
    // YYYY-MM-DD--HH-MM-SS-mmm, starting at 7
    const size_t b = 7;
    if (!allDigits(name, b, 4) || name[b + 4] != '-' || !allDigits(name, b + 5, 2) ||
        name[b + 7] != '-' || !allDigits(name, b + 8, 2) || name.compare(b + 10, 2, "--") != 0 ||
        !allDigits(name, b + 12, 2) || name[b + 14] != '-' || !allDigits(name, b + 15, 2) ||
        name[b + 17] != '-' || !allDigits(name, b + 18, 2) || name[b + 20] != '-' ||
        !allDigits(name, b + 21, 3))
        return std::nullopt;
    std::tm tm{};
    // struct tm counts years from 1900 and months from 0: "2026-12" becomes 126 and 11.
    tm.tm_year = number(name, b, 4) - 1900;
    tm.tm_mon = number(name, b + 5, 2) - 1;
    tm.tm_mday = number(name, b + 8, 2);
    tm.tm_hour = number(name, b + 12, 2);
    tm.tm_min = number(name, b + 15, 2);
    tm.tm_sec = number(name, b + 18, 2);
    if (tm.tm_mon > 11 || tm.tm_mday < 1 || tm.tm_mday > 31 || tm.tm_hour > 23 || tm.tm_min > 59 ||
        tm.tm_sec > 60)
        return std::nullopt;
    // timegm reads the fields as UTC; mktime would shift them by the local time zone.
    const std::time_t t = timegm(&tm);
    return std::chrono::system_clock::from_time_t(t) +
           std::chrono::milliseconds(number(name, b + 21, 3));
}

// Continues the newest file if its age is at least zero and below the period, otherwise starts one
// named for now. A file stamped in the future, as after the clock was set back, has a negative age
// and is not continued.
void RollingFileSink::openInitial() {
    makeFolder();
    const TimePoint current = now();
    lastOpenAttempt_ = current;
    const auto existing = logFilesIn(folder_);
    // Files an earlier version wrote with a wider mode are the user's alone from now on.
    for (const auto& name : existing) private_files::narrowFile((fs::path(folder_) / name).string());
    if (!existing.empty()) {
        const std::string& newest = existing.back();
        // The optional holds a value here, since logFilesIn kept only names that startOf could
        // read.
        const TimePoint start = *startOf(newest);
        const auto age = current - start;
        if (age >= decltype(age)::zero() && age < period_ &&
            openFile((fs::path(folder_) / newest).string(), start)) {
            deleteOldFiles();
            return;
        }
    }
    if (openFile((fs::path(folder_) / fileNameFor(current)).string(), current)) deleteOldFiles();
}

void RollingFileSink::makeFolder() {
    if (private_files::makeFolder(folder_)) return;
    std::error_code ec;
    fs::create_directories(folder_, ec);  // not the user's own: used as it is
}

// The old file is closed first, so after a failure no file is open. `start` is the time in the
// name, not the time of opening, so a continued file keeps its original age.
bool RollingFileSink::openFile(const std::string& path, TimePoint start) {
    closeFile();
    // Made with the mode 0600 whatever the umask: the log tells where the user cast and to whom.
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    std::FILE* f = fd >= 0 ? ::fdopen(fd, "ab") : nullptr;
    if (!f) {
        std::fprintf(stderr, "kelvra: cannot open the log file %s: %s\n", path.c_str(),
                     std::strerror(errno));
        // Closed only after the message, because close could overwrite the errno it prints.
        if (fd >= 0) ::close(fd);
        return false;
    }
    file_ = f;
    path_ = path;
    fileStart_ = start;
    std::error_code ec;
    // A continued file already has content, which counts toward the size limit.
    const auto size = fs::file_size(path, ec);
    fileBytes_ = ec ? 0 : size;
    return true;
}

void RollingFileSink::closeFile() {
    if (file_) std::fclose(file_);
    file_ = nullptr;
}

// Does nothing while the file is young and not full. The size is checked before a write, so the
// line that crosses the limit still goes whole into the old file. With no file open, attempts are
// at least a second apart, unless the clock has gone back behind the last one; waiting then could
// take arbitrarily long.
void RollingFileSink::rollIfDue(TimePoint current) {
    if (file_) {
        const bool full = options_.maximumFileBytes > 0 && fileBytes_ >= options_.maximumFileBytes;
        if (current - fileStart_ < period_ && !full) return;
        // A file full within the same millisecond: the next file must still be a newer one.
        if (full && current < fileStart_ + std::chrono::milliseconds(1))
            current = fileStart_ + std::chrono::milliseconds(1);
    } else if (current - lastOpenAttempt_ < kRetryAfter && current >= lastOpenAttempt_) {
        return;  // the last attempt failed a moment ago
    }
    lastOpenAttempt_ = current;
    makeFolder();
    if (openFile((fs::path(folder_) / fileNameFor(current)).string(), current)) deleteOldFiles();
}

// Walks from the oldest file and stops as soon as both limits hold; a limit of 0 is off. With
// maximumFiles 3 and five files, the two oldest go.
void RollingFileSink::deleteOldFiles() {
    auto names = logFilesIn(folder_);
    const std::string current = file_ ? fs::path(path_).filename().string() : std::string();
    size_t count = names.size();
    std::uintmax_t total = 0;
    for (const auto& name : names) {
        std::error_code ec;
        const auto size = fs::file_size(fs::path(folder_) / name, ec);
        if (!ec) total += size;
    }
    // Oldest first: by the file count, then by the folder's total size.
    for (const auto& name : names) {
        const bool tooMany =
            options_.maximumFiles > 0 && count > static_cast<size_t>(options_.maximumFiles);
        const bool tooBig = options_.maximumTotalBytes > 0 && total > options_.maximumTotalBytes;
        if (!tooMany && !tooBig) break;
        // The open file stays even if it alone exceeds the total.
        if (name == current) continue;
        std::error_code ec;
        const auto size = fs::file_size(fs::path(folder_) / name, ec);
        // A file that cannot be removed still counts, so the next newer one is tried.
        if (fs::remove(fs::path(folder_) / name, ec)) {
            --count;
            // A failed file_size returns the largest value, so this test also keeps such a size
            // from being subtracted.
            if (total >= size) total -= size;
        }
    }
}

void RollingFileSink::sink_it_(const spdlog::details::log_msg& msg) {
    rollIfDue(now());
    if (!file_) return;  // nothing can be written now; a later message tries again
    spdlog::memory_buf_t line;
    formatter_->format(msg, line);
    // Counts formatted bytes, including those still in stdio's buffer, so the size limit does not
    // depend on flushing.
    fileBytes_ += line.size();
    if (std::fwrite(line.data(), 1, line.size(), file_) != line.size()) {
        // Disk full or the file went away: drop this line and start again with a new file later.
        closeFile();
        lastOpenAttempt_ = now();
    }
}

void RollingFileSink::flush_() {
    if (file_ && std::fflush(file_) != 0) {
        // Same treatment as a failed write: the retry pause starts now, and a later message opens
        // a new file.
        closeFile();
        lastOpenAttempt_ = now();
    }
}

}  // namespace kelvra::log
