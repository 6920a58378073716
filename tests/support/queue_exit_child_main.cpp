// A program that leaves serial queues behind at its end, for the tests of what happens to them when
// the application ends. The first argument picks what is left:
//   work   a retired queue that still has work queued (the work takes a while, then prints
//          "work ran");
//   timers a retired queue and a queue still held (never released, like the application's
//          long-lived queues), each with a timer due long after the end (it would print
//          "timer ran").
// Then main returns at once. Exit status 2 for an unknown argument.
#include <QCoreApplication>
#include <QThread>

#include <cstdio>
#include <cstring>
#include <memory>

#include "Platform/SerialQueue.h"

using kelvra::SerialQueue;

namespace {
// The held queue, as the application holds its long-lived queues: reachable from a global until
// the process is gone, never released (so the leak checker counts it as in use, not as lost).
std::shared_ptr<SerialQueue>* g_held = nullptr;
}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const char* what = argc > 1 ? argv[1] : "";
    if (std::strcmp(what, "work") == 0) {
        auto queue = SerialQueue::create("exit-child.work");
        queue->async([] {
            QThread::msleep(300);
            std::printf("work ran\n");
            std::fflush(stdout);
        });
    } else if (std::strcmp(what, "timers") == 0) {
        auto timer = [] {
            std::printf("timer ran\n");
            std::fflush(stdout);
        };
        SerialQueue::create("exit-child.retired")->after(60, timer);
        g_held = new std::shared_ptr<SerialQueue>(SerialQueue::create("exit-child.held"));
        (*g_held)->after(60, timer);
    } else {
        return 2;
    }
    return 0;
}
