#pragma once
// A named serial queue: one thread with its own Qt event loop. Work handed in runs in order on
// that thread. Work already queued still runs after the last reference to the queue goes; the
// thread then ends by itself.
#include "Platform/DispatchQueue.h"

namespace kelvra {

class SerialQueue final : public DispatchQueue {
public:
    static std::shared_ptr<SerialQueue> create(const std::string& label);
    ~SerialQueue() override;

    void async(Work work) override;
    void after(double seconds, Work work) override;
    const std::string& label() const override { return label_; }
    QObject* context() const override;
    QThread* thread() const override;

    // Runs `work` on the queue and waits for it. Must not be called from the queue itself.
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
