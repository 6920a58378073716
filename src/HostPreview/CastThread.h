#pragma once
// cast_thread: a small base for work that runs on a worker thread of its own until it is stopped.
// A subclass overrides run(), which loops while isRunning() and waits only through waitForQuit(),
// so that a stop ends every wait at once.
//
// - start() makes the worker, which calls run(), and returns once the worker runs. A second start
//   while it runs does nothing.
// - stop() asks the worker to end and returns once it has: after run() returned and the worker
//   cleared its flags. It never waits out a pause of run() (the waits end on the stop), so it blocks
//   its caller only as long as run() takes to notice.
// - isRunning(): the worker runs and no stop was asked for.
//
// Threads: start and stop are serialised (one lock) and may be called from any thread but the
// worker; isRunning and waitForQuit from any thread. A subclass calls stop() in its own destructor,
// before its members go, when run() uses them.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace kelvra {

class cast_thread {
public:
    cast_thread() = default;
    virtual ~cast_thread();
    cast_thread(const cast_thread&) = delete;
    cast_thread& operator=(const cast_thread&) = delete;

    void start();
    void stop();
    bool isRunning() const;

protected:
    // The worker's work; returns when isRunning() turns false.
    virtual void run() {}
    // Waits until `deadline` or until a stop is asked for; true when a stop was asked for.
    bool waitForQuit(std::chrono::steady_clock::time_point deadline);

private:
    void doWork();

    std::mutex lock_;  // serialises start and stop
    std::thread thread_;
    std::mutex stateMutex_;  // guards the changes of the flags below, for the waits
    std::condition_variable changed_;
    std::atomic<int> task_runing_{0};
    std::atomic<int> task_quit_req_{0};
    bool started_ = false;  // the worker began (under stateMutex_)
};

}  // namespace kelvra
