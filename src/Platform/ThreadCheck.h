#pragma once
// Thread contracts, checked. A header says which thread an operation runs on (the main thread, a
// socket's delegate queue, the thread that first used an object); a call from another thread is a
// bug that seldom shows where it happens. These checks put the contract into the code as well: a
// call from the wrong thread logs the contract, the place and the calling thread, then aborts.
//
// The checks exist in builds with KELVRA_THREAD_CHECKS (the tests' build: scripts/test.sh turns
// the CMake option of that name on) and in builds without NDEBUG (Debug). In the shipped build
// (RelWithDebInfo without the option) every macro below is nothing and ThreadAffinity is empty.
// The choice must be the same for every file of a program; the CMake option applies it to all.
//
//   KELVRA_ASSERT_MAIN_THREAD();            the thread of the QCoreApplication
//   KELVRA_ASSERT_ON_QUEUE(queue);          the thread of a DispatchQueue (main or serial)
//   KELVRA_ASSERT_SAME_THREAD(affinity);    the thread that first passed this ThreadAffinity
//
// Without a QCoreApplication (or once a serial queue's thread has ended) there is no thread to
// compare with, and the checks pass.
//
// Threads: every function and macro here may be used from any thread.
#include <atomic>
#include <memory>
#include <thread>

#if defined(KELVRA_THREAD_CHECKS) || !defined(NDEBUG)
#define KELVRA_THREAD_CHECKS_ON 1
#else
#define KELVRA_THREAD_CHECKS_ON 0
#endif

namespace kelvra {

class DispatchQueue;

namespace threadcheck {

// True when the checks are compiled in.
constexpr bool kEnabled = KELVRA_THREAD_CHECKS_ON;

bool onMainThread();
bool onQueue(const DispatchQueue* queue);  // a null queue passes
inline bool onQueue(const std::shared_ptr<DispatchQueue>& queue) { return onQueue(queue.get()); }
// Logs "thread contract broken" with `contract`, the place and the calling thread, and aborts.
[[noreturn]] void fail(const char* contract, const char* file, int line);

}  // namespace threadcheck

// The thread that first used an object: the first check binds it, later checks compare with it.
// rebind() forgets it, for an object that is handed on to another thread as a whole.
class ThreadAffinity {
public:
#if KELVRA_THREAD_CHECKS_ON
    bool check() {
        const std::thread::id self = std::this_thread::get_id();
        std::thread::id bound;
        return owner_.compare_exchange_strong(bound, self) || bound == self;
    }
    void rebind() { owner_.store(std::thread::id()); }

private:
    std::atomic<std::thread::id> owner_{};
#else
    void rebind() {}
#endif
};

}  // namespace kelvra

#if KELVRA_THREAD_CHECKS_ON
#define KELVRA_ASSERT_MAIN_THREAD()                                                \
    do {                                                                           \
        if (!::kelvra::threadcheck::onMainThread())                                \
            ::kelvra::threadcheck::fail("main thread", __FILE__, __LINE__);        \
    } while (0)
#define KELVRA_ASSERT_ON_QUEUE(queue)                                              \
    do {                                                                           \
        if (!::kelvra::threadcheck::onQueue(queue))                                \
            ::kelvra::threadcheck::fail("the queue " #queue, __FILE__, __LINE__);  \
    } while (0)
#define KELVRA_ASSERT_SAME_THREAD(affinity)                                        \
    do {                                                                           \
        if (!(affinity).check())                                                   \
            ::kelvra::threadcheck::fail("one thread: " #affinity, __FILE__, __LINE__); \
    } while (0)
#else
#define KELVRA_ASSERT_MAIN_THREAD() ((void)0)
#define KELVRA_ASSERT_ON_QUEUE(queue) ((void)sizeof((queue)))
#define KELVRA_ASSERT_SAME_THREAD(affinity) ((void)(affinity))
#endif
