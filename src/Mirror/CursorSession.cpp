/*
 * Samples the pointer on the timer's thread and sends it from a second thread. readPointer()
 * stores the latest position under mutex_, and sendLoop() picks it up at its own pace, so
 * positions read between two sends are overwritten rather than queued. A session runs once: stop()
 * clears shouldRun_, which only the constructor sets.
 */
#include "Mirror/CursorSession.h"

#include "Platform/AsyncUdpSocket.h"
#include "Platform/Log.h"
#include "Platform/SerialQueue.h"
#include "Platform/X11Pointer.h"

namespace kelvra {

namespace {
constexpr auto kMinimumSpacing = std::chrono::milliseconds(16);
constexpr int kPointerPeriodMs = 10;
}  // namespace

CursorSession::CursorSession(const QString& host, int dataPort)
    : cursorPort_(static_cast<quint16>(dataPort & 0xFFFF)),
      mHost_(host),
      pointer_(std::make_unique<X11Pointer>()),
      curTime_(std::chrono::steady_clock::now()) {
    if (!pointer_->open()) KLOG_WARN("cursor: no X display to read the pointer from");
    screenWidth_ = pointer_->screenWidth();
    screenHeight_ = pointer_->screenHeight();
    KLOG_INFO("width = {}, height = {}", screenWidth_, screenHeight_);
    shouldRun_ = true;
    cursorTimer_.setInterval(kPointerPeriodMs);
    QObject::connect(&cursorTimer_, &QTimer::timeout, [this] { readPointer(); });
}

CursorSession::~CursorSession() { stop(); }

void CursorSession::readPointer() {
    // Queried before the lock is taken, so the sender does not wait for the X server.
    const X11Pointer::Position p = pointer_->query();
    std::lock_guard lock(mutex_);
    visible_ = p.visible;
    // The datagram counts y upwards from the bottom of the screen.
    globalPoint_ = {static_cast<double>(p.x), static_cast<double>(screenHeight_ - p.y)};
}

void CursorSession::start() {
    if (thread_.joinable() || !shouldRun_) return;
    socketQueue_ = SerialQueue::create("cursor socket");
    mCursorSocket_ = AsyncUdpSocket::create({}, socketQueue_);
    // Gives the sender a real position for its first datagram, before the timer's first tick.
    readPointer();
    cursorTimer_.start();
    thread_ = std::thread([this] { sendLoop(); });
}

void CursorSession::stop() {
    cursorTimer_.stop();
    {
        // Changed under the mutex so the sender cannot miss the wake-up between testing the flag
        // and going to sleep.
        std::lock_guard lock(mutex_);
        shouldRun_ = false;
    }
    wake_.notify_all();
    // Joined before the socket closes, so no send is in progress on it.
    if (thread_.joinable()) thread_.join();
    if (mCursorSocket_) mCursorSocket_->close();
}

void CursorSession::sendLoop() {
    std::unique_lock lock(mutex_);
    while (shouldRun_) {
        const auto due = curTime_ + kMinimumSpacing;
        // True means stop() was called; a timeout returns false and lets the next datagram go.
        if (wake_.wait_until(lock, due, [&] { return !shouldRun_; })) break;
        // Set even when no datagram results, so an empty one still waits the full spacing instead
        // of spinning.
        curTime_ = std::chrono::steady_clock::now();
        const QByteArray datagram =
            cursorDatagram(visible_, globalPoint_, screenWidth_, screenHeight_);
        if (datagram.isEmpty()) continue;
        // Released while sending so readPointer() can store new positions; the host and port do
        // not change after construction.
        lock.unlock();
        if (!mCursorSocket_->sendTo(datagram, mHost_, cursorPort_, -1, 0)) {
            KLOG_WARN("cursor: cannot send to {}:{}", mHost_.toStdString(), cursorPort_);
            lock.lock();
            break;
        }
        lock.lock();
    }
}

}  // namespace kelvra
