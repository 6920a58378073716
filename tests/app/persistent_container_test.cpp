// The data container: its own store file under the user's data folder, opened once; a container
// that cannot be opened ends the process with the console line.
#include <gtest/gtest.h>

#include <QFile>
#include <QFileInfo>

#include "Kelvra/DiskImageWindow.h"
#include "Kelvra/PersistentContainer.h"
#include "Platform/ObjectStore.h"
#include "support/TestUtil.h"

namespace kelvra {
namespace {

TEST(PersistentContainerDeathTest, UnopenableContainerEndsTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    test::ScopedHome home;
    // The container's folder is taken by a file.
    QFile blocker(home.path() + "/data/kelvra");
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    EXPECT_DEATH(PersistentContainer::persistentContainer(), "Unresolved error .*, ");
}

TEST(PersistentContainer, OwnStoreFileMadeOnce) {
    test::ScopedHome home;
    const QString path = PersistentContainer::path();
    EXPECT_EQ(path, home.path() + "/data/kelvra/Kelvra.sqlite3");
    const auto first = PersistentContainer::persistentContainer();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->path(), path);
    EXPECT_TRUE(QFileInfo::exists(path));
    EXPECT_EQ(first->schemaVersion(), 1);
    EXPECT_EQ(PersistentContainer::persistentContainer(), first);
    // The container is a store like any other.
    ASSERT_TRUE(first->exec("CREATE TABLE IF NOT EXISTS t (v TEXT)"));
    ASSERT_TRUE(first->exec("INSERT INTO t VALUES (?)", {QStringLiteral("kept")}));
    EXPECT_EQ(first->query("SELECT v FROM t").at(0).at(0).toString(), "kept");
    closeDMGWindow();  // only logs
}

}  // namespace
}  // namespace kelvra
