/*
 * Passes log messages from many threads to one writer thread. A message is escaped, stamped and
 * queued under the mutex, then the writer takes the whole queue as a batch and does the file work
 * with the mutex released. Two counters tie the sides together: handedOver_ numbers the messages
 * as they are queued and written_ follows once their batch has been flushed, so waiting for a
 * message means waiting for written_ to reach its number. A sink must be added first, since
 * messages are dropped while there is none.
 */
#include "Platform/Log.h"

#include <spdlog/details/log_msg.h>
#include <spdlog/details/os.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "Platform/RollingFileSink.h"

namespace kelvra::log {

namespace {

// Producers wait when this many messages are waiting for the writer (nothing is dropped).
constexpr size_t kMaxQueued = 65536;

spdlog::level::level_enum levelOf(Flag flag) {
    switch (flag) {
    case Error:
        return spdlog::level::err;
    case Warning:
        return spdlog::level::warn;
    case Info:
        return spdlog::level::info;
    case Debug:
        return spdlog::level::debug;
    default:
        return spdlog::level::trace;
    }
}

std::chrono::system_clock::time_point systemNow() { return std::chrono::system_clock::now(); }

// The file and function names are kept as bare pointers, so they must outlive the queue and last_.
// The literals that __FILE__ and __func__ give do.
struct Record {
    Flag flag;
    const char* file;
    const char* function;
    int line;
    std::string text;
    std::chrono::system_clock::time_point time;
    size_t threadId;
};

// One queue and one writer thread for every message. Errors go through the same queue (so that
// they stay behind the messages their thread logged before) and their caller waits until the writer
// has put them into the sinks and flushed the files.
class Facility {
public:
    // Never destroyed: code running in static destructors may still log.
    static Facility& instance() {
        static Facility* facility = new Facility;
        return *facility;
    }

    void write(Flag flag, const char* file, const char* function, int line, std::string text) {
        // Lets a call without any sink return before it escapes text or takes the mutex. The list
        // is tested again under the lock because removeAll() may have emptied it in between.
        if (!hasSinks_.load(std::memory_order_acquire)) return;
        text = escapedForLog(text);
        std::unique_lock<std::mutex> lock(mutex_);
        if (sinks_.empty()) return;
        // A message logged on the writer thread itself must not wait for room or for its own
        // writing, as only that thread could end the wait. Such messages may take the queue past
        // kMaxQueued.
        const bool onWriter = std::this_thread::get_id() == workerId_;
        if (!onWriter) progress_.wait(lock, [&] { return queue_.size() < kMaxQueued; });
        queue_.push_back(Record{flag, file, function, line, std::move(text), clock_(),
                                spdlog::details::os::thread_id()});
        // Taken under the same lock as the push, so numbers follow queue order. After 10 earlier
        // messages an error gets ticket 11 and waits until written_ is at least 11.
        const uint64_t ticket = ++handedOver_;
        wake_.notify_one();
        if (flag == Error && !onWriter) progress_.wait(lock, [&] { return written_ >= ticket; });
    }

    bool addSink(const std::string& folder, const RollingOptions& options) {
        auto sink = std::make_shared<RollingFileSink>(folder, options);
        if (!sink->isOpen()) return false;
        std::lock_guard<std::mutex> lock(mutex_);
        sinks_.push_back(std::move(sink));
        // One clock stamps the messages for all sinks, and the sink added last decides it. It is
        // called with mutex_ held, so a clock that logs would deadlock.
        clock_ = options.clock ? options.clock : Clock(systemNow);
        hasSinks_.store(true, std::memory_order_release);
        return true;
    }

    void removeAll() {
        // Must come before the lock: flush() takes the same mutex, which is not recursive.
        flush();
        std::lock_guard<std::mutex> lock(mutex_);
        hasSinks_.store(false, std::memory_order_release);
        sinks_.clear();
        clock_ = systemNow;
    }

    void flush() {
        std::unique_lock<std::mutex> lock(mutex_);
        if (std::this_thread::get_id() == workerId_) return;
        // The target is fixed on entry, so messages that other threads log during the wait do not
        // prolong it.
        const uint64_t target = handedOver_;
        progress_.wait(lock, [&] { return written_ >= target; });
    }

    std::string currentFile() {
        std::shared_ptr<RollingFileSink> sink;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (sinks_.empty()) return {};
            // The newest sink answers. The shared pointer keeps it alive once the mutex is
            // released, even if removeAll() runs meanwhile.
            sink = sinks_.back();
        }
        return sink->currentFile();
    }

private:
    Facility() : clock_(systemNow) {
        // Started in the body rather than the initializer list, because run() uses members
        // declared after worker_ and these must be initialized first.
        worker_ = std::thread([this] { run(); });
        workerId_ = worker_.get_id();
        std::atexit([] { Facility::instance().flush(); });
    }

    void run() {
        std::deque<Record> batch;
        std::vector<std::shared_ptr<RollingFileSink>> sinks;
        for (;;) {
            {
                std::unique_lock<std::mutex> lock(mutex_);
                // Counts the batch of the previous pass, whose sinks have been flushed by now.
                // Raising written_ any earlier would let an error's caller return before its
                // message is in the file.
                written_ += batch.size();
                if (!batch.empty()) progress_.notify_all();
                batch.clear();
                wake_.wait(lock, [&] { return !queue_.empty(); });
                // Swapping empties the queue in one step, and the copied sink list serves the
                // whole batch, so producers can go on queueing during the file work.
                batch.swap(queue_);
                sinks = sinks_;
            }
            progress_.notify_all();  // room in the queue again
            auto put = [&sinks](const Record& r) {
                spdlog::details::log_msg msg(r.time, spdlog::source_loc{r.file, r.line, r.function},
                                             {}, levelOf(r.flag), r.text);
                msg.thread_id = r.threadId;
                for (const auto& sink : sinks) {
                    try {
                        sink->log(msg);
                    } catch (...) {
                        // A sink that cannot write stops nothing.
                    }
                }
            };
            for (const Record& r : batch) {
                // A flood of one message costs one line and a count.
                if (last_ && last_->line == r.line && last_->flag == r.flag &&
                    last_->file == r.file && last_->text == r.text) {
                    ++repeats_;
                    continue;
                }
                // Five equal messages in a row give one line and repeats_ = 4. The next different
                // message first writes that count, stamped with its own time, and then itself. The
                // count carries over from batch to batch, so a run that nothing has ended yet
                // stays uncounted in the file.
                if (repeats_ > 0) {
                    Record count = *last_;
                    count.text =
                        fmt::format("(the message before was repeated {} more times)", repeats_);
                    count.time = r.time;
                    put(count);
                    repeats_ = 0;
                }
                last_ = r;
                put(r);
            }
            for (const auto& sink : sinks) {
                try {
                    sink->flush();
                } catch (...) {}
            }
            // Released before the batch counts as written, so that an idle writer does not keep a
            // removed sink alive.
            sinks.clear();
        }
    }

    // Guards the queue, both counters, the sink list and the clock. last_ and repeats_ are used by
    // the writer alone and need no lock.
    std::mutex mutex_;
    std::condition_variable wake_;  // the writer waits for messages
    std::condition_variable
        progress_;  // producers wait for room, errors and flush() for their turn
    std::deque<Record> queue_;
    uint64_t handedOver_ = 0;
    uint64_t written_ = 0;
    std::vector<std::shared_ptr<RollingFileSink>> sinks_;
    std::atomic<bool> hasSinks_{false};
    Clock clock_;
    std::thread worker_;
    std::thread::id workerId_;
    std::optional<Record> last_;  // the writer's: the message last written, and its repeats since
    uint64_t repeats_ = 0;
};

}  // namespace

// Works byte by byte: control bytes become escapes, for example 0x1b the four characters \x1b,
// while bytes from 0x80 up pass unchanged so that UTF-8 text stays readable.
std::string escapedForLog(std::string_view text, size_t maxBytes) {
    static const char* const kHex = "0123456789abcdef";
    std::string out;
    out.reserve(std::min(text.size(), maxBytes) + 16);
    size_t i = 0;
    for (; i < text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        char escape[5] = {};
        if (c == '\n') {
            std::memcpy(escape, "\\n", 2);
        } else if (c == '\r') {
            std::memcpy(escape, "\\r", 2);
        } else if (c == '\t') {
            std::memcpy(escape, "\\t", 2);
        } else if (c < 0x20 || c == 0x7f) {
            escape[0] = '\\';
            escape[1] = 'x';
            escape[2] = kHex[c >> 4];
            escape[3] = kHex[c & 0xf];
        }
        const size_t need = escape[0] ? std::strlen(escape) : 1;
        // An escape goes in whole or not at all. The limit covers the escaped text only; the mark
        // for the cut is added on top of it.
        if (out.size() + need > maxBytes) break;
        if (escape[0])
            out += escape;
        else
            out.push_back(static_cast<char>(c));
    }
    if (i < text.size()) {
        // Not inside a UTF-8 sequence: the bytes of a letter that does not fit whole go too.
        size_t back = 0;
        // Counts the continuation bytes at the end, at most three, to find the lead byte that
        // tells how long the last letter should be.
        while (back < out.size() && back < 3 &&
               (static_cast<unsigned char>(out[out.size() - 1 - back]) & 0xc0) == 0x80)
            ++back;
        if (back < out.size()) {
            const unsigned char lead = static_cast<unsigned char>(out[out.size() - 1 - back]);
            const size_t length = lead >= 0xf0 ? 4 : lead >= 0xe0 ? 3 : lead >= 0xc0 ? 2 : 1;
            // With E2 82 AC cut after two bytes, back is 1 and length 3: 2 < 3, so both bytes are
            // removed and i steps back by 2 to count them as cut. With all three present, 3 < 3
            // fails and the letter stays.
            if (length > 1 && back + 1 < length) {
                out.resize(out.size() - back - 1);
                i -= back + 1;
            }
        }
        out += fmt::format(" ...({} bytes cut)", text.size() - i);
    }
    return out;
}

void write(Flag flag, const char* file, const char* function, int line, std::string text) {
    Facility::instance().write(flag, file, function, line, std::move(text));
}

bool addRollingFileSink(const std::string& folder, const RollingOptions& options) {
    return Facility::instance().addSink(folder, options);
}

void removeAllSinks() { Facility::instance().removeAll(); }

void flush() { Facility::instance().flush(); }

std::string currentLogFile() { return Facility::instance().currentFile(); }

void consoleWrite(std::string text) {
    static std::mutex consoleMutex;
    // The line feed joins the text before the single write under the mutex, so lines from several
    // threads do not mix. Unlike log messages, the text is not escaped here.
    text.push_back('\n');
    std::lock_guard<std::mutex> lock(consoleMutex);
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

}  // namespace kelvra::log
