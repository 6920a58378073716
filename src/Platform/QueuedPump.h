#pragma once
// How the sockets carry out their operations: on the queue's thread an operation takes effect at
// once and the processing that may call back (`pump`) is posted, once however many operations come
// before it runs; from another thread both are posted, in the caller's order. `pumpPosted` lives in
// the socket's queue-thread state, which `pump` keeps alive.
#include <functional>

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

inline void performOn(const QueueRef& queue, bool& pumpPosted, std::function<void()> op, std::function<void()> pump) {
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

}  // namespace kelvra
