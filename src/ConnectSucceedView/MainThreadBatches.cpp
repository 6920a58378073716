/*
 * Moves queued work to the main thread one bounded batch at a time. push() appends an item and has
 * a batch posted; runBatch() takes items off the front and posts the next batch while some remain.
 * mutex_ guards the queue and both flags, and whenever items wait, a batch is posted.
 */
#include "ConnectSucceedView/MainThreadBatches.h"

#include <chrono>
#include <vector>

#include "Platform/Log.h"
#include "Platform/MainQueue.h"

namespace kelvra {

std::shared_ptr<MainThreadBatches> MainThreadBatches::create() {
    return std::shared_ptr<MainThreadBatches>(new MainThreadBatches());
}

void MainThreadBatches::push(Work work, const QString& key, bool mayWait) {
    std::unique_lock<std::mutex> lock(mutex_);
    // Replacing keeps the item's place in the queue and needs neither room nor a new batch, since
    // one is already posted for it.
    if (!key.isEmpty() && !items_.empty() && items_.back().key == key) {
        items_.back().work = std::move(work);
        return;
    }
    if (mayWait && !closed_ && items_.size() >= kCapacity && !MainQueue::isMainThread()) {
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(kMaxWaitMs);
        if (!room_.wait_until(lock, deadline,
                              [this] { return closed_ || items_.size() < kCapacity; }))
            KLOG_WARN("the main thread took no work for {} ms; the reader goes on", kMaxWaitMs);
    }
    // Also reached when the wait has run out, so items_ can grow past kCapacity; no item is
    // dropped.
    items_.push_back(Item{key, std::move(work)});
    postBatchLocked();
}

void MainThreadBatches::close() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        closed_ = true;
    }
    room_.notify_all();
}

size_t MainThreadBatches::waiting() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return items_.size();
}

void MainThreadBatches::postBatchLocked() {
    if (batchPosted_) return;
    batchPosted_ = true;
    // Each batch is a new turn of the event loop: what waits there (input, painting, timers) runs
    // before the next batch.
    MainQueue::runAfter(0, [self = shared_from_this()] { self->runBatch(); });
}

void MainThreadBatches::runBatch() {
    std::vector<Work> batch;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        batchPosted_ = false;
        while (!items_.empty() && batch.size() < kBatch) {
            batch.push_back(std::move(items_.front().work));
            items_.pop_front();
        }
        // 70 waiting items run as batches of 32, 32 and 6.
        if (!items_.empty()) postBatchLocked();
    }
    room_.notify_all();
    // Run without the lock, so that the work may call push() itself.
    for (const Work& work : batch) work();
}

}  // namespace kelvra
