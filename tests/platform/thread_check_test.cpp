// The thread-contract checks: a call on the thread a contract names passes, a call from another
// thread ends the process with the contract named. Only in builds that compile the checks in (the
// tests' build); elsewhere the tests skip.
#include <gtest/gtest.h>

#include "Platform/MainQueue.h"
#include "Platform/SerialQueue.h"
#include "Platform/ThreadCheck.h"

namespace kelvra {
namespace {

class ThreadCheck : public ::testing::Test {
protected:
    void SetUp() override {
        if (!threadcheck::kEnabled) GTEST_SKIP() << "thread checks are not compiled in";
        // The child re-runs this test alone, away from the threads of the others.
        GTEST_FLAG_SET(death_test_style, "threadsafe");
    }
    std::shared_ptr<SerialQueue> queue_ = SerialQueue::create("com.kelvra.test.threadcheck");
};

TEST_F(ThreadCheck, PassesOnTheNamedThread) {
    KELVRA_ASSERT_MAIN_THREAD();
    KELVRA_ASSERT_ON_QUEUE(MainQueue::shared());
    ThreadAffinity affinity;
    KELVRA_ASSERT_SAME_THREAD(affinity);
    queue_->sync([&] {
        KELVRA_ASSERT_ON_QUEUE(queue_);
        affinity.rebind();
        KELVRA_ASSERT_SAME_THREAD(affinity);
    });
    KELVRA_ASSERT_ON_QUEUE(std::shared_ptr<DispatchQueue>());  // no queue: nothing to compare
}

TEST_F(ThreadCheck, FiresOnAnotherThread) {
    EXPECT_DEATH(queue_->sync([] { KELVRA_ASSERT_MAIN_THREAD(); }),
                 "thread contract broken: main thread .*com.kelvra.test.threadcheck");
    EXPECT_DEATH(KELVRA_ASSERT_ON_QUEUE(queue_), "thread contract broken: the queue queue_");
    EXPECT_DEATH(
        {
            ThreadAffinity affinity;
            KELVRA_ASSERT_SAME_THREAD(affinity);
            queue_->sync([&] { KELVRA_ASSERT_SAME_THREAD(affinity); });
        },
        "thread contract broken: one thread: affinity");
}

}  // namespace
}  // namespace kelvra
