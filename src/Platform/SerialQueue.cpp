#include "Platform/SerialQueue.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QObject>
#include <QThread>
#include <QTimer>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "Platform/Log.h"

namespace kelvra {

struct SerialQueue::Impl {
    QThread thread;
    QObject* context = nullptr;  // lives on `thread`; deleted there when the queue retires
    std::once_flag started;
    std::mutex mutex;
    int pendingTimers = 0;    // guarded by mutex
    bool retired = false;     // guarded by mutex
    bool quitPosted = false;  // guarded by mutex
    bool ended = false;       // guarded by mutex: the application ended the thread, nothing runs

    // The last event of the thread's loop; for a retired queue it also deletes the context.
    //
    // Qt wakes the receiving thread only after the event is in its list, and a thread that is
    // already awake may run the event, end its loop and free its event dispatcher before the
    // poster's wake-up call touches it. The event therefore first takes the mutex the poster
    // holds until the post has returned.
    void postQuitLocked() {
        start();  // a queue that never had work ends through its loop like the others
        quitPosted = true;
        QObject* ctx = context;
        QThread* th = &thread;
        std::mutex* posting = &mutex;  // the Impl outlives its thread
        const bool deleteContext = retired;
        QMetaObject::invokeMethod(
            ctx,
            [ctx, th, posting, deleteContext] {
                { std::lock_guard<std::mutex> postReturned(*posting); }
                th->quit();
                if (deleteContext) delete ctx;
            },
            Qt::QueuedConnection);
    }

    // The thread starts with the first use of the queue, not when the queue is made: many queues are
    // made at start and have nothing to do for a long time (or ever). Work posted to the context
    // before the thread runs waits in its event list.
    void start() {
        std::call_once(started, [this] { thread.start(); });
    }

    // Called with the mutex held: once the queue is retired and no timer is pending, the last
    // event deletes the context and ends the thread's loop. Work posted before it still runs.
    void quitIfDoneLocked() {
        if (!retired || pendingTimers > 0 || quitPosted || ended) return;
        postQuitLocked();
    }
};

namespace {

// The queues whose thread may still run, and the reapers still waiting for a retired queue's
// thread. Never destroyed: queues retire while the process exits too.
struct LiveQueues {
    std::mutex mutex;
    std::condition_variable reaperDone;
    std::vector<std::weak_ptr<SerialQueue::Impl>> queues;
    int reapers = 0;
    bool endHooked = false;  // endAllQueues runs when the application object goes
};

LiveQueues& liveQueues() {
    static auto* live = new LiveQueues();
    return *live;
}

// Runs while the QCoreApplication object is destroyed, before main returns: every live queue runs
// what it already has, then its loop ends; the retired queues' reapers finish too.
void endAllQueues() {
    LiveQueues& live = liveQueues();
    std::vector<std::shared_ptr<SerialQueue::Impl>> queues;
    {
        std::lock_guard<std::mutex> lock(live.mutex);
        live.endHooked = false;
        for (const auto& weak : live.queues)
            if (auto impl = weak.lock()) queues.push_back(std::move(impl));
        live.queues.clear();
    }
    const QDeadlineTimer deadline(SerialQueue::kEndOfApplicationWaitMs);
    for (const auto& impl : queues) {
        std::lock_guard<std::mutex> lock(impl->mutex);
        if (!impl->quitPosted) impl->postQuitLocked();
    }
    std::vector<std::string> running;
    for (const auto& impl : queues) {
        if (impl->thread.wait(deadline)) {
            std::lock_guard<std::mutex> lock(impl->mutex);
            impl->ended = true;
        } else {
            running.push_back(impl->thread.objectName().toStdString());
        }
    }
    int reapers = 0;
    {
        std::unique_lock<std::mutex> lock(live.mutex);
        live.reaperDone.wait_for(lock, deadline.remainingTimeAsDuration(),
                                 [&] { return live.reapers == 0; });
        reapers = live.reapers;
    }
    for (const std::string& label : running)
        KLOG_WARN("queue \"{}\" still runs at the end of the application", label);
    if (reapers > 0)
        KLOG_WARN("{} retired queue(s) still run at the end of the application", reapers);
}

}  // namespace

std::shared_ptr<SerialQueue> SerialQueue::create(const std::string& label) {
    std::shared_ptr<SerialQueue> queue(new SerialQueue(label));
    LiveQueues& live = liveQueues();
    std::lock_guard<std::mutex> lock(live.mutex);
    std::erase_if(live.queues, [](const std::weak_ptr<Impl>& q) { return q.expired(); });
    live.queues.push_back(queue->impl_);
    if (!live.endHooked) {
        live.endHooked = true;
        qAddPostRoutine(&endAllQueues);
    }
    return queue;
}

SerialQueue::SerialQueue(std::string label)
    : label_(std::move(label)), impl_(std::make_shared<Impl>()) {
    impl_->thread.setObjectName(QString::fromStdString(label_));
    impl_->context = new QObject();
    impl_->context->moveToThread(&impl_->thread);
}

SerialQueue::~SerialQueue() {
    std::shared_ptr<Impl> impl = impl_;
    {
        std::lock_guard<std::mutex> lock(impl->mutex);
        impl->retired = true;
        impl->quitIfDoneLocked();
        if (impl->ended) return;  // the thread is over: nothing to wait for
    }
    // Never block the caller (it may be the queue itself, or the main thread while the queue still
    // has work): a short-lived reaper waits for the thread's end and frees it. The end of the
    // application waits for the reapers.
    LiveQueues& live = liveQueues();
    {
        std::lock_guard<std::mutex> lock(live.mutex);
        ++live.reapers;
    }
    std::thread([impl = std::move(impl), &live]() mutable {
        impl->thread.wait();
        impl.reset();
        std::lock_guard<std::mutex> lock(live.mutex);
        --live.reapers;
        live.reaperDone.notify_all();
    }).detach();
}

int SerialQueue::finishingCount() {
    LiveQueues& live = liveQueues();
    std::lock_guard<std::mutex> lock(live.mutex);
    return live.reapers;
}

void SerialQueue::async(Work work) {
    impl_->start();
    QMetaObject::invokeMethod(impl_->context, std::move(work), Qt::QueuedConnection);
}

void SerialQueue::after(double seconds, Work work) {
    const int ms = seconds <= 0 ? 0 : static_cast<int>(seconds * 1000.0 + 0.5);
    std::shared_ptr<Impl> impl = impl_;
    {
        std::lock_guard<std::mutex> lock(impl->mutex);
        ++impl->pendingTimers;
    }
    async([impl, ms, work = std::move(work)]() mutable {
        QTimer::singleShot(ms, Qt::PreciseTimer, impl->context, [impl, work = std::move(work)] {
            work();
            std::lock_guard<std::mutex> lock(impl->mutex);
            --impl->pendingTimers;
            impl->quitIfDoneLocked();
        });
    });
}

void SerialQueue::sync(const Work& work) {
    if (isCurrent()) {
        work();
        return;
    }
    {
        std::lock_guard<std::mutex> lock(impl_->mutex);
        if (impl_->ended) return;  // a blocking call into a loop that is over would never return
    }
    impl_->start();
    QMetaObject::invokeMethod(
        impl_->context, [&work] { work(); }, Qt::BlockingQueuedConnection);
}

QObject* SerialQueue::context() const {
    impl_->start();
    return impl_->context;
}
QThread* SerialQueue::thread() const {
    impl_->start();
    return &impl_->thread;
}

}  // namespace kelvra
