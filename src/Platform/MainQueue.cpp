/*
 * Runs work on the main thread by posting it to the application object's event loop; delayed work
 * becomes a single-shot timer there. Without an application object, the thread queries answer
 * false or null.
 */
#include "Platform/MainQueue.h"

#include <QCoreApplication>
#include <QThread>
#include <QTimer>

namespace kelvra {

bool DispatchQueue::isCurrent() const { return QThread::currentThread() == thread(); }

std::shared_ptr<MainQueue> MainQueue::shared() {
    static std::shared_ptr<MainQueue> queue(new MainQueue());
    return queue;
}

bool MainQueue::isMainThread() {
    auto* app = QCoreApplication::instance();
    return app && QThread::currentThread() == app->thread();
}

void MainQueue::async(Work work) {
    QMetaObject::invokeMethod(QCoreApplication::instance(), std::move(work), Qt::QueuedConnection);
}

void MainQueue::after(double seconds, Work work) {
    // Rounds to the nearest millisecond: 0.0126 s gives 12.6 + 0.5, cut to 13. Negative delays
    // become 0.
    const int ms = seconds <= 0 ? 0 : static_cast<int>(seconds * 1000.0 + 0.5);
    auto start = [ms, work = std::move(work)]() mutable {
        QTimer::singleShot(ms, Qt::PreciseTimer, QCoreApplication::instance(), std::move(work));
    };
    // The timer is started on the main thread, so from another thread the delay counts from when
    // the event loop runs start.
    if (isMainThread())
        start();
    else
        async(std::move(start));
}

const std::string& MainQueue::label() const {
    static const std::string name = "main";
    return name;
}

QObject* MainQueue::context() const { return QCoreApplication::instance(); }

QThread* MainQueue::thread() const {
    auto* app = QCoreApplication::instance();
    return app ? app->thread() : nullptr;
}

}  // namespace kelvra
