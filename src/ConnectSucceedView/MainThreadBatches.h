#pragma once
// Hands work from a reader thread to the main thread in bounded batches, so that a peer that
// floods its channel with valid lines cannot hold the window: the main thread runs at most
// kBatch items per turn of its event loop and serves input, painting and timers in between.
//
// - Items run in the order they were handed in.
// - An item with a key replaces the item waiting just before it when that one has the same key:
//   the same invitation twice in a row is shown once, and of several heartbeat answers in a row
//   only the last one's values are shown.
// - At most kCapacity items wait. A reader that may wait (one on its own queue, never the main
//   thread) then waits for room, so that its socket is read no faster than the window takes the
//   work and the rest stays in the network's buffers. It waits no longer than kMaxWaitMs per item
//   (a main thread that takes nothing holds the reader no longer) and not at all after close().
//
// Threads: push() and close() from any thread; the items run on the main thread.
#include <QString>

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace kelvra {

class MainThreadBatches : public std::enable_shared_from_this<MainThreadBatches> {
public:
    using Work = std::function<void()>;
    static constexpr size_t kCapacity = 256;
    static constexpr size_t kBatch = 32;
    static constexpr int kMaxWaitMs = 1000;

    static std::shared_ptr<MainThreadBatches> create();
    MainThreadBatches(const MainThreadBatches&) = delete;
    MainThreadBatches& operator=(const MainThreadBatches&) = delete;

    // Queues `work` for the main thread (see above for `key` and `mayWait`).
    void push(Work work, const QString& key = {}, bool mayWait = false);
    // No reader waits from now on; what is queued still runs.
    void close();
    // Items waiting now.
    size_t waiting() const;

private:
    MainThreadBatches() = default;
    struct Item {
        QString key;
        Work work;
    };
    void runBatch();  // main thread
    void postBatchLocked();

    mutable std::mutex mutex_;
    std::condition_variable room_;
    std::deque<Item> items_;
    bool batchPosted_ = false;
    bool closed_ = false;
};

}  // namespace kelvra
