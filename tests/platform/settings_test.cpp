/*
 * Exercises Settings against real INI files in temporary folders, checking both what a live object
 * answers and what reaches the disk. Most tests write through one object, then read a copy of the
 * file through a second one, so a value has to survive the text format to pass. The setters take
 * the value first and the key second. The later tests plant damaged or oversized files before a
 * Settings opens them, then compare the file set aside byte for byte with what was planted.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <memory>
#include <thread>
#include <vector>

#include "Platform/Settings.h"
#include "support/TestUtil.h"

using namespace kelvra;

namespace {

class SettingsTest : public ::testing::Test {
protected:
    QString path() const { return dir_.filePath("kelvra.ini"); }
    // Gives empty text when the file cannot be opened, so a check that something is absent also
    // passes when there is no file.
    QString fileText() const {
        QFile f(path());
        return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
    }
    // What the next start of the application sees. QSettings caches a file's parsed values within
    // the process, so the file is read under another name to get what is really on disk.
    std::unique_ptr<Settings> restarted() {
        // QFile::copy does not overwrite, so the counter gives each call a new name:
        // restart-1.ini, then restart-2.ini. The copy is a snapshot, and later writes to the
        // original do not show in it.
        const QString copy = dir_.filePath(QStringLiteral("restart-%1.ini").arg(++restarts_));
        EXPECT_TRUE(QFile::copy(path(), copy));
        return std::make_unique<Settings>(copy);
    }

    QTemporaryDir dir_;
    int restarts_ = 0;
};

TEST_F(SettingsTest, RegisteredDefaultsAnswerForAbsentKeysAndAreNeverWritten) {
    Settings s(path());
    s.registerDefaults({{"rsAskFirstTime", 1}, {"axAskFirstTime", 1}});
    EXPECT_EQ(s.integerForKey("rsAskFirstTime"), 1);
    EXPECT_FALSE(s.hasStoredValue("rsAskFirstTime"));

    s.setInteger(0, "rsAskFirstTime");
    s.setString("name", "MacClientName");
    EXPECT_EQ(s.integerForKey("rsAskFirstTime"), 0) << "a stored value wins over the default";
    EXPECT_FALSE(fileText().contains("axAskFirstTime")) << fileText().toStdString();
    // Shows that the file was really written, which the absence check above cannot tell by itself.
    EXPECT_TRUE(fileText().contains("rsAskFirstTime"));

    s.removeObjectForKey("rsAskFirstTime");
    EXPECT_EQ(s.integerForKey("rsAskFirstTime"), 1) << "the default answers again after a removal";
    // The shared ending matches both keys, so one check covers the removed value and the default
    // that was never stored.
    EXPECT_FALSE(fileText().contains("AskFirstTime")) << fileText().toStdString();

    // No defaults are registered on this object, so an answer for the defaulted key could only
    // come from the file.
    auto next = restarted();
    EXPECT_FALSE(next->objectForKey("axAskFirstTime").isValid());
    EXPECT_EQ(next->stringForKey("MacClientName"), "name");
}

TEST_F(SettingsTest, AbsentKeysDifferFromStoredEmptyAndZeroValues) {
    Settings s(path());
    EXPECT_FALSE(s.objectForKey("FirstTimeInstallPkg").isValid());
    EXPECT_FALSE(s.hasStoredValue("FirstTimeInstallPkg"));
    // The typed getters answer an absent key with "", 0 or 0.0, the same as a stored empty or zero
    // value. Only objectForKey and hasStoredValue tell the two apart.
    EXPECT_EQ(s.stringForKey("FirstTimeInstallPkg"), "");
    EXPECT_EQ(s.integerForKey("krShowKbodTip"), 0);
    EXPECT_EQ(s.doubleForKey("ReqUpdateTimeRemain"), 0.0);

    s.setString("", "FirstTimeInstallPkg");
    s.setInteger(0, "krShowKbodTip");
    auto next = restarted();
    // The same checks run on the live object and on the reread one; the type check shows that a
    // stored 0 comes back as an integer, not as text.
    for (Settings* each : {&s, next.get()}) {
        EXPECT_TRUE(each->hasStoredValue("FirstTimeInstallPkg"));
        EXPECT_TRUE(each->objectForKey("FirstTimeInstallPkg").isValid());
        EXPECT_TRUE(each->hasStoredValue("krShowKbodTip"));
        EXPECT_EQ(each->objectForKey("krShowKbodTip").metaType().id(), QMetaType::LongLong);
    }
    s.setObject(QVariant(), "krShowKbodTip");  // an invalid value removes the key
    EXPECT_FALSE(s.hasStoredValue("krShowKbodTip"));
}

TEST_F(SettingsTest, ValuesKeepTheirKindAndValueAfterARestart) {
    // The last three fields are what stringForKey, integerForKey and doubleForKey must give for
    // the same stored value. Text converts only if it is numeric: "42" gives 42, but the string
    // "true" gives 0 while the boolean true gives 1. Reals lose their fraction as integers, so
    // 1700000000.125 gives 1700000000, and a plain int comes back as LongLong.
    struct Case {
        const char* key;
        QVariant value;
        int type;  // of objectForKey after the restart
        QString text;
        qint64 integer;
        double real;
    } cases[] = {
        {"MacClientName", QString("Bob's \"Mac\", 2; x=y @home"), QMetaType::QString,
         "Bob's \"Mac\", 2; x=y @home", 0, 0},
        {"unicode", QString::fromUtf8("数据结构会自动迁移"), QMetaType::QString,
         QString::fromUtf8("数据结构会自动迁移"), 0, 0},
        {"numericText", QString("42"), QMetaType::QString, "42", 42, 42},
        {"MacClientAutoAccept", QString("true"), QMetaType::QString, "true", 0, 0},
        {"variantLike", QString("@Variant(x)"), QMetaType::QString, "@Variant(x)", 0, 0},
        {"padded", QString("  spaced  "), QMetaType::QString, "  spaced  ", 0, 0},
        {"kKeepScreenRatioKey", qint64(1), QMetaType::LongLong, "1", 1, 1},
        {"negative", qint64(-7), QMetaType::LongLong, "-7", -7, -7},
        {"big", qint64(1) << 62, QMetaType::LongLong, "4611686018427387904", qint64(1) << 62,
         4611686018427387904.0},
        {"plainInt", 3, QMetaType::LongLong, "3", 3, 3},
        {"ReqUpdateTimeRemain", 1700000000.125, QMetaType::Double, "1700000000.125", 1700000000,
         1700000000.125},
        {"fraction", 0.1, QMetaType::Double, "0.1", 0, 0.1},
        {"flag", true, QMetaType::Bool, "true", 1, 1},
    };
    {
        // The block destroys the writing object before the file is copied.
        Settings s(path());
        for (const auto& c : cases) s.setObject(c.value, c.key);
        s.setInteger(5, "changed");
        s.setString("five", "changed");  // a string over an integer is a string
    }
    auto next = restarted();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        EXPECT_EQ(next->objectForKey(c.key).metaType().id(), c.type);
        EXPECT_EQ(next->stringForKey(c.key), c.text);
        EXPECT_EQ(next->integerForKey(c.key), c.integer);
        EXPECT_EQ(next->doubleForKey(c.key), c.real);
    }
    EXPECT_EQ(next->objectForKey("changed"), QVariant(QString("five")));
}

TEST_F(SettingsTest, ConcurrentWritesFromThreadsAllReachTheFile) {
    // All threads share this one object. Each writes 25 keys of its own, t0/k0 to t3/k24, while
    // all compete for "shared" and read a neighbour's keys, whose values depend on timing and are
    // ignored.
    Settings s(path());
    constexpr int kThreads = 4, kEach = 25;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&s, t] {
            for (int i = 0; i < kEach; ++i) {
                s.setInteger(i, QStringLiteral("t%1/k%2").arg(t).arg(i));
                s.setString(QStringLiteral("%1-%2").arg(t).arg(i), "shared");
                (void)s.integerForKey(QStringLiteral("t%1/k%2").arg((t + 1) % kThreads).arg(i));
            }
        });
    // Every write must be over before the file is copied, or the snapshot could miss some.
    for (auto& th : threads) th.join();
    auto next = restarted();
    for (int t = 0; t < kThreads; ++t)
        for (int i = 0; i < kEach; ++i)
            EXPECT_EQ(next->integerForKey(QStringLiteral("t%1/k%2").arg(t).arg(i)), i);
    // Which thread writes last is open, but each one's final write ends in "-24", so the surviving
    // value must too.
    EXPECT_TRUE(next->stringForKey("shared").endsWith(QStringLiteral("-%1").arg(kEach - 1)));
}

TEST(StandardSettings, LiveUnderTheXdgConfigFolderAndCanBeReopenedElsewhere) {
    test::ScopedHome home;
    // Runs after the temporary home is set up, because the standard file is expected below it.
    Settings::reopenStandard();
    EXPECT_EQ(Settings::standard().filePath(), home.path() + "/config/kelvra/kelvra.ini");
    Settings::standard().setString("notFirstTimeInstall", "ClientFirstTimeInstall");
    EXPECT_TRUE(QFile::exists(home.path() + "/config/kelvra/kelvra.ini"));

    Settings::reopenStandard(home.path() + "/other.ini");
    EXPECT_FALSE(Settings::standard().hasStoredValue("ClientFirstTimeInstall"));
    // Going back to the default path must find the earlier value again: reopening switches files
    // without erasing the one left behind.
    Settings::reopenStandard();
    EXPECT_EQ(Settings::standard().stringForKey("ClientFirstTimeInstall"), "notFirstTimeInstall");
}

}  // namespace

namespace {

// Returns the raw bytes without decoding, so comparisons are exact; a file that cannot be opened
// gives an empty array.
QByteArray bytesOf(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Returns bare file names, which callers join to the folder with filePath.
QStringList asideFiles(const QTemporaryDir& dir) {
    return QDir(dir.path()).entryList({"kelvra.ini.moved-aside-*"}, QDir::Files);
}

// A file that cannot be parsed is kept aside and the values start from the defaults: later saves
// reach the file again.
TEST_F(SettingsTest, AnUnparsableFileIsMovedAsideAndSavesWorkAgain) {
    // The section header lacks its closing bracket, which makes the file unparsable.
    const QByteArray broken = "[General\nMacClientName=Lost\n";
    {
        // The block closes the file, and so flushes it, before Settings opens it.
        QFile f(path());
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(broken);
    }
    Settings settings(path());
    EXPECT_FALSE(settings.hasStoredValue("MacClientName"));
    settings.setString("Room 4", "MacClientName");
    EXPECT_EQ(restarted()->stringForKey("MacClientName"), "Room 4");
    const QStringList aside = asideFiles(dir_);
    // Has to stop the test on failure, since the next line indexes the list.
    ASSERT_EQ(aside.size(), 1);
    EXPECT_EQ(bytesOf(dir_.filePath(aside[0])), broken) << "kept as it was";
}

// A value over the bound is refused when read (without holding it whole); the others stay.
TEST_F(SettingsTest, OversizedValuesAreRefusedWhenRead) {
    // "small" sits between two oversized lines, so reading has to resume after a refused one.
    // "last" has no newline after it, which covers an overlong line cut off by the end of the
    // file.
    const QByteArray original =
        "[General]\nbig=" + QByteArray(Settings::kMaxLineBytes + 10, 'x') +
        "\nsmall=keep\nlast=" + QByteArray(3 * Settings::kMaxLineBytes, 'y');
    {
        QFile f(path());
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(original);
    }
    Settings settings(path());
    EXPECT_EQ(settings.stringForKey("small"), "keep");
    EXPECT_FALSE(settings.hasStoredValue("big"));
    EXPECT_FALSE(settings.hasStoredValue("last"));
    // No setter has been called, so the file has already been rewritten without the oversized
    // values.
    EXPECT_LT(QFileInfo(path()).size(), 1024);
    const QStringList aside = asideFiles(dir_);
    ASSERT_EQ(aside.size(), 1);
    EXPECT_EQ(bytesOf(dir_.filePath(aside[0])), original);
}

}  // namespace
