/*
 * Runs a subclass's run() on its own thread and hands start and stop over through two flags and
 * one condition variable. The flags change under stateMutex_, so no waiter misses a wake-up.
 */
#include "HostPreview/CastThread.h"

namespace kelvra {

namespace {

// After run() returns the worker pauses this long before it reports itself ended; a stop ends the
// pause at once.
constexpr std::chrono::milliseconds kSettle{50};

}  // namespace

// Destroying a std::thread that is still joinable would end the process.
cast_thread::~cast_thread() { stop(); }

void cast_thread::start() {
    std::lock_guard<std::mutex> serial(lock_);
    if (task_runing_) return;
    if (thread_.joinable()) thread_.join();  // an earlier worker that ended by itself
    {
        std::lock_guard<std::mutex> state(stateMutex_);
        started_ = false;
        task_quit_req_ = 0;
    }
    thread_ = std::thread([this] { doWork(); });
    std::unique_lock<std::mutex> state(stateMutex_);
    // Without this wait, a stop() right after start() could find task_runing_ still 0, skip the
    // request and join a worker nobody told to quit.
    changed_.wait(state, [this] { return started_; });
}

void cast_thread::stop() {
    std::lock_guard<std::mutex> serial(lock_);
    {
        std::unique_lock<std::mutex> state(stateMutex_);
        if (task_runing_) {
            task_quit_req_ = 1;
            changed_.notify_all();
            // The worker answers by setting the request back to 0.
            changed_.wait(state, [this] { return task_quit_req_ == 0; });
        }
    }
    if (thread_.joinable()) thread_.join();
}

bool cast_thread::isRunning() const { return task_runing_ == 1 && task_quit_req_ == 0; }

bool cast_thread::waitForQuit(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock<std::mutex> state(stateMutex_);
    return changed_.wait_until(state, deadline, [this] { return task_quit_req_ != 0; });
}

void cast_thread::doWork() {
    {
        std::lock_guard<std::mutex> state(stateMutex_);
        task_runing_ = 1;
        started_ = true;
    }
    changed_.notify_all();
    run();
    // isRunning() stays true during this pause unless a stop comes.
    waitForQuit(std::chrono::steady_clock::now() + kSettle);
    {
        std::lock_guard<std::mutex> state(stateMutex_);
        task_runing_ = 0;
        task_quit_req_ = 0;
    }
    changed_.notify_all();
}

}  // namespace kelvra
