#pragma once
// How the sockets carry out their operations: on the queue's thread an operation takes effect at
// once and the processing that may call back (`pump`) is posted, once however many operations come
// before it runs; from another thread both are posted, in the caller's order. `pumpPosted` lives in
// the socket's queue-thread state, which `pump` keeps alive.
#include <QCoreApplication>

#include <unistd.h>

#include <functional>
#include <memory>

#include "Platform/DispatchQueue.h"

namespace kelvra {

inline void schedulePumpOn(const QueueRef& queue, bool& pumpPosted, std::function<void()> pump) {
    if (pumpPosted) return;
    pumpPosted = true;
    queue->async([&pumpPosted, pump = std::move(pump)] {
        pumpPosted = false;
        pump();
    });
}

inline void performOn(const QueueRef& queue, bool& pumpPosted, std::function<void()> op,
                      std::function<void()> pump) {
    if (queue->isCurrent()) {
        op();
        schedulePumpOn(queue, pumpPosted, std::move(pump));
    } else {
        queue->async([op = std::move(op), pump = std::move(pump)] {
            op();
            pump();
        });
    }
}

// Takes a closed socket down: its queue-thread state (whose `ctx` owns the notifiers and timers)
// goes on the queue's thread together with the descriptor, with no callback. Nothing of the socket
// is pending then (it would hold a reference), and notifier and timer slots reach the socket only
// through a weak reference. With no application any more only the descriptor matters.
template <class State>
void retireOn(const QueueRef& queue, std::unique_ptr<State> state, int fd) {
    State* st = state.release();
    if (!QCoreApplication::instance()) {
        if (fd >= 0) ::close(fd);
        return;
    }
    queue->async([st, fd] {
        delete st->ctx;
        if (fd >= 0) ::close(fd);
        delete st;
    });
}

}  // namespace kelvra
