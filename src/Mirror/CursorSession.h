#pragma once
// Reports the pointer's position to a receiver in small UDP datagrams (see CursorDatagram.h), at
// most one every 16 ms. Nothing in the running application creates it (see README, "What the
// application does not start"): the pointer travels inside the captured picture instead.
//
// The pointer comes from the X display named by $DISPLAY, read every 10 ms by a timer on the
// thread that called start(); a sender thread of its own builds and sends the datagrams.
//
// Thread contract: create, start and stop on one thread that runs a Qt event loop; the object
// stops itself when it goes.
#include <QString>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "Mirror/CursorDatagram.h"

namespace kelvra {

class AsyncUdpSocket;
class SerialQueue;
class X11Pointer;

class CursorSession {
public:
    // Stores the receiver's address (IPv4 text) and port (its low 16 bits are used) and reads the
    // screen's size.
    CursorSession(const QString& host, int dataPort);
    ~CursorSession();
    CursorSession(const CursorSession&) = delete;
    CursorSession& operator=(const CursorSession&) = delete;

    void start();
    void stop();

    int screenWidth() const { return screenWidth_; }
    int screenHeight() const { return screenHeight_; }

private:
    void sendLoop();
    void readPointer();

    std::atomic<bool> shouldRun_{false};
    quint16 cursorPort_ = 0;
    int screenWidth_ = 0;
    int screenHeight_ = 0;
    QString mHost_;
    std::shared_ptr<SerialQueue> socketQueue_;
    std::shared_ptr<AsyncUdpSocket> mCursorSocket_;
    std::unique_ptr<X11Pointer> pointer_;
    std::thread thread_;
    std::chrono::steady_clock::time_point curTime_;
    QTimer cursorTimer_;

    std::mutex mutex_;  // guards the fields below
    std::condition_variable wake_;
    CursorPoint globalPoint_;
    bool visible_ = false;
};

}  // namespace kelvra
