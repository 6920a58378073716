// The single-instance lock decides the same way whether it is taken on a helper thread while the
// application starts (beginLocking) or by tryRun itself.
#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>

#include <memory>

#include "Platform/SingleInstance.h"

using namespace kelvra;

namespace {

std::unique_ptr<SingleInstance> attempt(const QString& folder, bool early, bool* won) {
    auto instance = std::make_unique<SingleInstance>(QStringLiteral("kelvra"), folder);
    if (early) instance->beginLocking();
    *won = instance->tryRun([] {});
    return instance;
}

TEST(SingleInstance, OneCopyWinsUntilItEndsWhetherLockedEarlyOrNot) {
    for (const bool firstEarly : {false, true}) {
        for (const bool laterEarly : {false, true}) {
            SCOPED_TRACE(testing::Message() << "first early " << firstEarly << ", later early "
                                            << laterEarly);
            QTemporaryDir dir;
            ASSERT_TRUE(dir.isValid());
            bool won = false;
            auto first = attempt(dir.path(), firstEarly, &won);
            EXPECT_TRUE(won);
            auto second = attempt(dir.path(), laterEarly, &won);
            EXPECT_FALSE(won);
            EXPECT_TRUE(second->lockError().isEmpty()) << second->lockError().toStdString();
            // The running copy ends: the next start wins.
            first.reset();
            second.reset();
            auto third = attempt(dir.path(), laterEarly, &won);
            EXPECT_TRUE(won);
        }
    }
}

// A lock that cannot be made is not another copy: its reason names the lock.
TEST(SingleInstance, ALockThatCannotBeMadeSaysWhy) {
    for (const bool early : {false, true}) {
        SCOPED_TRACE(early);
        QTemporaryDir dir;
        ASSERT_TRUE(dir.isValid());
        QFile blocker(dir.filePath("sub"));  // a file where the folder should be
        ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
        blocker.close();
        bool won = true;
        auto instance = attempt(dir.filePath("sub"), early, &won);
        EXPECT_FALSE(won);
        EXPECT_TRUE(instance->lockError().contains(instance->lockPath()))
            << instance->lockError().toStdString();
    }
}

// Dropped before tryRun (a start that fails before it looks): the helper is joined, and the lock
// it took is released for the next copy.
TEST(SingleInstance, AnInstanceDroppedBeforeItLooksReleasesItsLock) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    {
        SingleInstance early(QStringLiteral("kelvra"), dir.path());
        early.beginLocking();
    }
    bool won = false;
    auto next = attempt(dir.path(), false, &won);
    EXPECT_TRUE(won);
}

}  // namespace
