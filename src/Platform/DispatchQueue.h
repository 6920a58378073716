#pragma once
// A queue that runs work one item after another on one thread, in the order it was handed in.
// Two kinds exist: the main queue (the Qt event loop of the GUI thread) and named serial queues,
// each a thread with its own event loop. Sockets and timers that report to a queue live on its
// thread, so their callbacks never run concurrently with other work of that queue.
#include <functional>
#include <memory>
#include <string>

class QObject;
class QThread;

namespace kelvra {

class DispatchQueue {
public:
    using Work = std::function<void()>;
    virtual ~DispatchQueue() = default;

    // Runs `work` on the queue's thread after everything handed in before it. Callable from any thread.
    virtual void async(Work work) = 0;
    // Runs `work` on the queue's thread once `seconds` have passed. Callable from any thread.
    virtual void after(double seconds, Work work) = 0;

    // The queue's label ("main" for the main queue).
    virtual const std::string& label() const = 0;
    // An object living on the queue's thread: the parent/context for objects that must live there.
    virtual QObject* context() const = 0;
    virtual QThread* thread() const = 0;
    // True when called from the queue's own thread.
    bool isCurrent() const;
};

using QueueRef = std::shared_ptr<DispatchQueue>;

}  // namespace kelvra
