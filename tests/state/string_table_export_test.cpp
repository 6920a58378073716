// The text-table export tools, writing into the Downloads folder of a temporary home.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QStandardPaths>

#include "Global/KelvraGlobal.h"
#include "Global/settings.h"
#include "Platform/Resources.h"
#include "Platform/Settings.h"
#include "support/TestUtil.h"

namespace kelvra {
namespace {

class StringTableExportTest : public ::testing::Test {
protected:
    void SetUp() override {
        initResources();
        Settings::reopenStandard();  // under the temporary home
        english_ = stringTable("en").value_or(QHash<QString, QString>{});
        ASSERT_GT(english_.size(), 3);
    }
    void TearDown() override { Settings::reopenStandard(); }

    QString downloads() const {
        return QStandardPaths::writableLocation(QStandardPaths::DownloadLocation);
    }
    QStringList linesOf(const QString& language) const {
        QFile f(downloads() + "/" + language + ".strings");
        if (!f.open(QIODevice::ReadOnly)) return {};
        QStringList lines = QString::fromUtf8(f.readAll()).split('\n');
        EXPECT_EQ(lines.last(), "");  // every line ends with a line feed
        lines.removeLast();
        return lines;
    }
    QStringList sortedKeys() const {
        QStringList keys = english_.keys();
        std::sort(keys.begin(), keys.end(), [](const QString& a, const QString& b) {
            const int c = a.compare(b, Qt::CaseInsensitive);
            return c != 0 ? c < 0 : a < b;
        });
        return keys;
    }

    test::ScopedHome home_;
    QHash<QString, QString> english_;
};

// Reads one "KEY" = "VALUE"; line back, undoing the escapes.
std::optional<std::pair<QString, QString>> parseEntry(const QString& line) {
    static const QRegularExpression re(R"re(^"((?:[^"\\]|\\.)*)" = "((?:[^"\\]|\\.)*)";$)re");
    const auto m = re.match(line);
    if (!m.hasMatch()) return std::nullopt;
    auto unescape = [](QString s) { return s.replace(QRegularExpression(R"(\\(.))"), R"(\1)"); };
    return std::make_pair(unescape(m.captured(1)), unescape(m.captured(2)));
}

TEST_F(StringTableExportTest, ExportsTheTableInBothForms) {
    ASSERT_TRUE(KelvraGlobal::exportStringFile("en", true));
    const QStringList keys = sortedKeys();
    const QStringList withKeys = linesOf("en");
    ASSERT_EQ(withKeys.size(), keys.size());
    bool sawQuote = false;
    for (int i = 0; i < keys.size(); ++i) {
        const auto e = parseEntry(withKeys[i]);
        ASSERT_TRUE(e.has_value()) << withKeys[i].toStdString();
        EXPECT_EQ(e->first, keys[i]);
        EXPECT_EQ(e->second, english_.value(keys[i]));
        sawQuote |= e->second.contains('"');
    }
    EXPECT_TRUE(sawQuote);  // a text with quotes came through its escapes

    // The values alone, in the same order: what exportString writes for translators.
    KelvraGlobal::exportString();
    const QStringList values = linesOf("en");
    ASSERT_EQ(values.size(), keys.size());
    for (int i = 0; i < keys.size(); ++i) EXPECT_EQ(values[i], english_.value(keys[i]));
    // Languages without a table of their own get no file.
    EXPECT_FALSE(KelvraGlobal::exportStringFile("ru", true));
    EXPECT_EQ(QDir(downloads()).entryList(QDir::Files), QStringList{"en.strings"});
}

TEST_F(StringTableExportTest, CreatesATableFromTranslatedLines) {
    const QString folder = home_.path() + "/lines";
    QDir().mkpath(folder);
    Settings::standard().setString(folder, defaults_key::StringLinesFolder);
    QFile txt(folder + "/fr.txt");
    ASSERT_TRUE(txt.open(QIODevice::WriteOnly));
    txt.write("un\r\ndeux \"2\"\ntrois\n");
    txt.close();

    // Fewer lines than keys: one entry per line, then it stops.
    ASSERT_TRUE(KelvraGlobal::createStringFileFor("fr"));
    const QStringList keys = sortedKeys();
    const QStringList lines = linesOf("fr");
    const QStringList translated{"un", "deux \"2\"", "trois"};
    ASSERT_EQ(lines.size(), 3);
    for (int i = 0; i < 3; ++i) {
        const auto e = parseEntry(lines[i]);
        ASSERT_TRUE(e.has_value()) << lines[i].toStdString();
        EXPECT_EQ(e->first, keys[i]);
        EXPECT_EQ(e->second, translated[i]);
    }
    // No file of lines for the language: nothing is written.
    EXPECT_FALSE(KelvraGlobal::createStringFileFor("de"));
    EXPECT_FALSE(QFile::exists(downloads() + "/de.strings"));
}

}  // namespace
}  // namespace kelvra
