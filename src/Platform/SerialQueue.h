#pragma once
// A named serial queue: one thread with its own Qt event loop. Work handed in runs in order on
// that thread. Work already queued still runs after the last reference to the queue goes; the
// thread then ends by itself.
//
// At the end of the application (when the QCoreApplication object goes) every queue still alive
// runs what was already handed to it and ends, and the application waits for that, at most
// kEndOfApplicationWaitMs in all: no queue thread then runs on into the process's exit, where the
// Qt and program globals it may use are torn down. Timers not yet due are dropped; work handed to
// a queue after that point never runs.
//
// The thread starts with the first work handed in (or the first ask for its thread or context), so
// a queue made at start and used later costs no thread until then.
//
// Threads: every member may be called from any thread; the destructor never blocks its caller.
#include "Platform/DispatchQueue.h"

namespace kelvra {

class SerialQueue final : public DispatchQueue {
public:
    static constexpr int kEndOfApplicationWaitMs = 2000;

    static std::shared_ptr<SerialQueue> create(const std::string& label);
    ~SerialQueue() override;

    void async(Work work) override;
    void after(double seconds, Work work) override;
    const std::string& label() const override { return label_; }
    QObject* context() const override;
    QThread* thread() const override;

    // Runs `work` on the queue and waits for it. Must not be called from the queue itself. Once
    // the application ended the queue's thread, returns without running it.
    void sync(const Work& work);

    // Queues whose last reference went and whose thread has not ended yet (their queued work, a
    // socket's release for one, still to run). Any thread.
    static int finishingCount();

    struct Impl;

private:
    explicit SerialQueue(std::string label);
    std::string label_;
    std::shared_ptr<Impl> impl_;
};

}  // namespace kelvra
