/*
 * Runs NotificationCenter through its two ways of registering: addObserver ties a handler to a
 * QObject, observe ties it to the token it returns. Handlers write into captured locals, and each
 * test checks those or observerCount after posting. The last test posts from another thread, so
 * nothing arrives until the main thread is pumped.
 */
#include <gtest/gtest.h>

#include <QObject>

#include <thread>

#include "Platform/MainQueue.h"
#include "Platform/NotificationCenter.h"
#include "support/TestUtil.h"

using namespace kelvra;

TEST(NotificationCenter, DeliversSynchronouslyInRegistrationOrderWithTheObject) {
    NotificationCenter center;
    std::vector<QString> calls;
    QObject owner;
    center.addObserver(&owner, "a",
                       [&](const Notification& n) { calls.push_back("1:" + n.object.toString()); });
    // The token has to stay alive until the post; dropped at once, it would take its observer
    // along and leave only "1:x".
    auto t = center.observe(
        "a", [&](const Notification& n) { calls.push_back("2:" + n.object.toString()); });
    center.addObserver(&owner, "b", [&](const Notification&) { calls.push_back("b"); });
    center.post("a", QString("x"));
    EXPECT_EQ(calls, (std::vector<QString>{"1:x", "2:x"}));
}

TEST(NotificationCenter, ObserversGoWithTheirOwnerOrToken) {
    NotificationCenter center;
    int calls = 0;
    auto owner = std::make_unique<QObject>();
    center.addObserver(owner.get(), "n", [&](const Notification&) { ++calls; });
    {
        auto token = center.observe("n", [&](const Notification&) { ++calls; });
        center.post("n");
        EXPECT_EQ(calls, 2);
    }
    // No removeObserver call comes first: the owner's destruction alone must end the registration.
    owner.reset();
    center.post("n");
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(center.observerCount("n"), 0);
}

TEST(NotificationCenter, TokensKeptInAGrowingVectorKeepTheirObservers) {
    // Moving a token (as a vector does when it grows) hands the observer on; only the last owner
    // removes it.
    NotificationCenter center;
    int calls = 0;
    std::vector<NotificationCenter::Token> tokens;
    // Without a reserve the vector reallocates on the way to five tokens, which moves those
    // already stored.
    for (int i = 0; i < 5; ++i)
        tokens.push_back(center.observe("n", [&](const Notification&) { ++calls; }));
    center.post("n");
    EXPECT_EQ(calls, 5);
    tokens.clear();
    EXPECT_EQ(center.observerCount("n"), 0);
}

TEST(NotificationCenter, AHandlerMayRemoveALaterObserverOfTheSamePost) {
    NotificationCenter center;
    QObject first, second;
    bool secondCalled = false;
    // Registered first, so it runs first and removes the other while the post is still under way.
    center.addObserver(&first, "n", [&](const Notification&) { center.removeObserver(&second); });
    center.addObserver(&second, "n", [&](const Notification&) { secondCalled = true; });
    center.post("n");
    EXPECT_FALSE(secondCalled);
}

TEST(NotificationCenter, PostOnMainDeliversOnTheMainThreadLater) {
    NotificationCenter center;
    bool onMain = false, called = false;
    auto t = center.observe("m", [&](const Notification&) {
        onMain = MainQueue::isMainThread();
        called = true;
    });
    // Joining first shows that the post itself, already finished, did not run the handler on the
    // worker thread.
    std::thread([&] { center.postOnMain("m"); }).join();
    EXPECT_FALSE(called);
    ASSERT_TRUE(test::pumpUntil([&] { return called; }));
    EXPECT_TRUE(onMain);
}
