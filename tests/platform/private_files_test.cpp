// What the program keeps for the user in the home (the settings, the records, the logs) is the
// user's alone: made under the umask 000, the files have the mode 0600 and their folder 0700; the
// files and folder an earlier version left with 0644 and 0755 are narrowed at the next start.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <QDir>
#include <QDirIterator>
#include <QFile>

#include <chrono>
#include <functional>
#include <memory>

#include "Platform/Log.h"
#include "Platform/ObjectStore.h"
#include "Platform/RollingFileSink.h"
#include "Platform/Settings.h"
#include "support/TestUtil.h"

using namespace kelvra;

namespace {

// The umask of the test, restored at its end.
class ScopedUmask {
public:
    explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
    ~ScopedUmask() { ::umask(old_); }

private:
    mode_t old_;
};

mode_t modeOf(const QString& path) {
    struct stat st {};
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// "name mode" of `folder` and every entry in it.
QStringList modesIn(const QString& folder) {
    QStringList modes{QStringLiteral(". %1").arg(modeOf(folder), 4, 8, QChar('0'))};
    QDirIterator it(folder, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    while (it.hasNext()) {
        const QString path = it.next();
        modes << QStringLiteral("%1 %2").arg(it.fileName()).arg(modeOf(path), 4, 8, QChar('0'));
    }
    modes.sort();
    return modes;
}

// Those of `modes` that give group or others any access.
QStringList opened(const QStringList& modes) {
    QStringList wide;
    for (const QString& entry : modes)
        if (entry.section(' ', -1).toUInt(nullptr, 8) & 077) wide << entry;
    return wide;
}

void setModes(const QString& folder, mode_t folderMode, mode_t fileMode) {
    QDirIterator it(folder, QDir::Files | QDir::Hidden | QDir::System);
    while (it.hasNext()) ::chmod(QFile::encodeName(it.next()).constData(), fileMode);
    ::chmod(QFile::encodeName(folder).constData(), folderMode);
}

const char kCreate[] = "CREATE TABLE IF NOT EXISTS records (name TEXT, value TEXT)";

TEST(PrivateFiles, TheSettingsTheRecordsAndTheLogsAreTheUsersAlone) {
    test::ScopedHome home;
    ScopedUmask umask(0);
    const struct {
        const char* name;
        QString folder;
        const char* file;  // one file the run must have made there
        // Uses the store as the program does; what it returns keeps it open while the modes are
        // looked at (the database's journals exist only then).
        std::function<std::shared_ptr<void>()> run;
    } stores[] = {
        {"settings", home.path() + "/config/kelvra", "kelvra.ini",
         [] {
             Settings::reopenStandard();
             Settings::standard().setString("word", "ControlAccessWord");
             return std::shared_ptr<void>();
         }},
        {"records", home.path() + "/data/kelvra", "kelvra.sqlite-wal",
         [] {
             ObjectStore::Configuration config;
             config.createSchema = [](ObjectStore& s) { return s.exec(kCreate); };
             ObjectStore::setDefaultConfiguration(config);
             std::shared_ptr<ObjectStore> store = ObjectStore::defaultStore();
             EXPECT_TRUE(store && store->exec("INSERT INTO records VALUES (?, ?)", {"a", "b"}));
             ObjectStore::resetDefaultStore();
             return std::static_pointer_cast<void>(store);
         }},
        {"logs", home.path() + "/cache/com.kelvra.Kelvra", "kelvra 2026-12-17--04-05-06-123.log",
         [folder = home.path() + "/cache/com.kelvra.Kelvra"] {
             log::RollingOptions options;
             const auto start = *log::RollingFileSink::startOf("kelvra 2026-12-17--04-05-06-123.log");
             options.clock = [start] { return start; };
             EXPECT_TRUE(log::addRollingFileSink(folder.toStdString(), options));
             KLOG_ERROR("where the user cast");
             log::flush();
             return std::shared_ptr<void>(nullptr, [](void*) { log::removeAllSinks(); });
         }},
    };
    for (const auto& store : stores) {
        SCOPED_TRACE(store.name);
        for (const bool earlier : {false, true}) {
            SCOPED_TRACE(earlier ? "made by an earlier version" : "made under the umask 000");
            // An earlier version left the files readable by all.
            if (earlier) setModes(store.folder, 0755, 0644);
            const std::shared_ptr<void> open = store.run();
            const std::string modes = modesIn(store.folder).join(", ").toStdString();
            EXPECT_TRUE(QFile::exists(QDir(store.folder).filePath(store.file))) << modes;
            EXPECT_EQ(opened(modesIn(store.folder)).join(", ").toStdString(), "") << modes;
            EXPECT_EQ(modeOf(store.folder), 0700u) << modes;
        }
    }
    Settings::reopenStandard();
}

}  // namespace
