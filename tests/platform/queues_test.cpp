/*
 * Checks where and in what order queued work runs. Work for the main queue needs the test's own
 * thread, so those tests pump until a result shows instead of blocking. The serial queue tests
 * hand work to another thread and wait with an empty sync or an atomic counter, and two of them
 * let go of the queue while it still has work.
 */
#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QThread>

#include <thread>

#include <atomic>
#include <mutex>
#include <vector>

#include "Platform/MainQueue.h"
#include "Platform/SerialQueue.h"
#include "support/TestUtil.h"

using namespace kelvra;

TEST(MainQueue, RunsPostedWorkInOrderOnTheMainThread) {
    std::vector<int> order;
    bool allOnMain = true;
    for (int i = 0; i < 50; ++i)
        MainQueue::runAsync([&, i] {
            order.push_back(i);
            allOnMain = allOnMain && MainQueue::isMainThread();
        });
    ASSERT_TRUE(test::pumpUntil([&] { return order.size() == 50; }));
    for (int i = 0; i < 50; ++i) EXPECT_EQ(order[i], i);
    EXPECT_TRUE(allOnMain);
}

TEST(MainQueue, AfterFromAnotherThreadRunsOnMainOnlyOnceTheDelayPassed) {
    std::atomic<bool> ran{false};
    bool onMain = false;
    QElapsedTimer t;
    t.start();
    // Joined before the pumping starts, so the thread that asked for the delay is gone when the
    // work falls due. onMain is written before the atomic ran, so it can be read once ran is seen
    // true.
    std::thread([&] {
        MainQueue::runAfter(0.15, [&] {
            onMain = MainQueue::isMainThread();
            ran = true;
        });
    }).join();
    ASSERT_TRUE(test::pumpUntil([&] { return ran.load(); }));
    EXPECT_GE(t.elapsed(), 140);
    EXPECT_TRUE(onMain);
}

TEST(SerialQueue, RunsWorkInOrderOnItsOwnNamedThread) {
    auto q = SerialQueue::create("com.kelvra.test.order");
    std::mutex m;
    std::vector<int> order;
    std::atomic<int> wrongThread{0};
    QString threadName;
    for (int i = 0; i < 200; ++i)
        q->async([&, i] {
            if (!q->isCurrent()) ++wrongThread;
            std::lock_guard<std::mutex> l(m);
            order.push_back(i);
            threadName = QThread::currentThread()->objectName();
        });
    // Work runs in order, so this empty call returns only after the 200 items before it; without
    // it the size could be read too early.
    q->sync([] {});
    std::lock_guard<std::mutex> l(m);
    ASSERT_EQ(order.size(), 200u);
    for (int i = 0; i < 200; ++i) EXPECT_EQ(order[i], i);
    EXPECT_EQ(wrongThread, 0);
    EXPECT_EQ(threadName, "com.kelvra.test.order");
    EXPECT_EQ(q->label(), "com.kelvra.test.order");
}

TEST(SerialQueue, QueuedWorkAndTimersStillRunAfterTheLastReferenceGoes) {
    std::atomic<int> done{0};
    {
        auto q = SerialQueue::create("com.kelvra.test.retire");
        q->async([&] {
            QThread::msleep(50);
            ++done;
        });
        // Due 100 ms on, after q has left its scope, while the first item's 50 ms sleep keeps the
        // queue busy. The count reaches 3 only if the timer's work runs too.
        q->after(0.1, [&] { ++done; });
        q->async([&] { ++done; });
    }
    ASSERT_TRUE(test::pumpUntil([&] { return done.load() == 3; }, 3000));
}

TEST(SerialQueue, DroppingTheLastReferenceFromInsideTheQueueDoesNotDeadlock) {
    std::atomic<bool> done{false};
    auto q = SerialQueue::create("com.kelvra.test.self");
    auto* raw = q.get();
    // The call goes through raw because q is moved into the lambda, which then holds the reference
    // and drops it on the queue's own thread.
    raw->async([q = std::move(q), &done]() mutable {
        q.reset();
        done = true;
    });
    ASSERT_TRUE(test::pumpUntil([&] { return done.load(); }, 3000));
}
