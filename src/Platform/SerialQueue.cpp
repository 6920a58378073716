#include "Platform/SerialQueue.h"

#include <QObject>
#include <QThread>
#include <QTimer>

#include <atomic>
#include <mutex>
#include <thread>

namespace kelvra {

namespace {
std::atomic<int> gFinishing{0};
}  // namespace

struct SerialQueue::Impl {
    QThread thread;
    QObject* context = nullptr;  // lives on `thread`; deleted there when the queue retires
    std::mutex mutex;
    int pendingTimers = 0;    // guarded by mutex
    bool retired = false;     // guarded by mutex
    bool quitPosted = false;  // guarded by mutex

    // Called with the mutex held: once the queue is retired and no timer is pending, the last
    // event deletes the context and ends the thread's loop. Work posted before it still runs.
    void quitIfDoneLocked() {
        if (!retired || pendingTimers > 0 || quitPosted) return;
        quitPosted = true;
        QObject* ctx = context;
        QThread* th = &thread;
        QMetaObject::invokeMethod(
            ctx,
            [ctx, th] {
                th->quit();
                delete ctx;
            },
            Qt::QueuedConnection);
    }
};

std::shared_ptr<SerialQueue> SerialQueue::create(const std::string& label) {
    return std::shared_ptr<SerialQueue>(new SerialQueue(label));
}

SerialQueue::SerialQueue(std::string label)
    : label_(std::move(label)), impl_(std::make_shared<Impl>()) {
    impl_->thread.setObjectName(QString::fromStdString(label_));
    impl_->context = new QObject();
    impl_->context->moveToThread(&impl_->thread);
    impl_->thread.start();
}

SerialQueue::~SerialQueue() {
    std::shared_ptr<Impl> impl = impl_;
    {
        std::lock_guard<std::mutex> lock(impl->mutex);
        impl->retired = true;
        impl->quitIfDoneLocked();
    }
    // Never block the caller (it may be the queue itself, or the main thread while the queue still
    // has work): a short-lived reaper waits for the thread's end and frees it.
    ++gFinishing;
    std::thread([impl] {
        impl->thread.wait();
        --gFinishing;
    }).detach();
}

int SerialQueue::finishingCount() { return gFinishing.load(); }

void SerialQueue::async(Work work) {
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
    QMetaObject::invokeMethod(
        impl_->context, [&work] { work(); }, Qt::BlockingQueuedConnection);
}

QObject* SerialQueue::context() const { return impl_->context; }
QThread* SerialQueue::thread() const { return &impl_->thread; }

}  // namespace kelvra
