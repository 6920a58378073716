/*
 * Checks the rolling log file end to end: messages go in through the KLOG macros and the
 * assertions read back what reached the disk. The fixture owns a temporary folder and a clock
 * value shared with the sink, so a test can jump hours or days without waiting. Sinks are global
 * to the process, which is why each fixture test ends by removing them. A typical test starts the
 * sink, logs, calls flush and then reads the current file; the flush is left out only where an
 * error message must reach the file by itself.
 */
#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "Platform/Log.h"
#include "Platform/RollingFileSink.h"

using namespace kelvra;
using namespace std::chrono;
namespace fs = std::filesystem;

namespace {

// The fixture clock starts at the moment in this name, so the expected timestamps and forged line
// below depend on it: 04-05-06-123 shows up as 04:05:06.123Z.
constexpr const char* kStartName = "kelvra 2026-12-17--04-05-06-123.log";

// Binary mode keeps line feeds and NUL bytes as they are on disk. A file that cannot be opened
// gives an empty string.
std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// A log folder and a clock the test moves by hand.
class LogTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir_.isValid());
        // The folder is only named here, not created; most tests leave that to the sink.
        folder_ = dir_.filePath("logs").toStdString();
        start_ = *log::RollingFileSink::startOf(kStartName);
        now_->store(start_.time_since_epoch().count());
    }
    // Runs before the members are destroyed, so the sinks are gone before the temporary folder is,
    // and none carries over into the next test.
    void TearDown() override { log::removeAllSinks(); }

    log::RollingOptions options() const {
        log::RollingOptions o;
        auto now = now_;
        // Captures a copy of the shared pointer rather than this, so the clock stays valid for as
        // long as the sink holds it, even beyond the fixture.
        o.clock = [now] { return system_clock::time_point(system_clock::duration(now->load())); };
        return o;
    }
    // The offset counts from start_, not from the last call: hours(24) * 3 is day 3 whatever was
    // set before.
    void setTime(system_clock::duration sinceStart) {
        now_->store((start_ + sinceStart).time_since_epoch().count());
    }
    void start() { ASSERT_TRUE(log::addRollingFileSink(folder_, options())); }

    // Names of the files in the log folder, sorted.
    std::vector<std::string> files() const {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(folder_))
            names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
    // Reads only the newest file and does not flush, so call log::flush() first unless the test is
    // about what is written without it.
    std::string current() const { return readFile(log::currentLogFile()); }

    QTemporaryDir dir_;
    std::string folder_;
    system_clock::time_point start_;
    // Atomic because the test thread moves the time while other threads may be logging and reading
    // it.
    std::shared_ptr<std::atomic<system_clock::rep>> now_ =
        std::make_shared<std::atomic<system_clock::rep>>(0);
};

TEST_F(LogTest, DebugIsWrittenVerboseIsNotAndEachLineSaysWhereItCameFrom) {
    start();
    KLOG_DEBUG("debug marker {}", 1);
    KLOG_VERBOSE("verbose marker {}", 2);
    // The KLOG_INFO must stay on the very next line, as its line number is matched in the layout
    // below.
    const int line = __LINE__ + 1;
    KLOG_INFO("info marker");
    log::flush();
    const std::string text = current();
    EXPECT_NE(text.find("[debug]"), std::string::npos);
    EXPECT_NE(text.find("debug marker 1"), std::string::npos);
    EXPECT_EQ(text.find("verbose marker"), std::string::npos);
    // time (from the injected clock), level, file:line, function, message
    const std::regex layout("2026-12-17T04:05:06\\.123Z \\[info\\] \\[\\d+\\] log_test\\.cpp:" +
                            std::to_string(line) + " TestBody: info marker\n");
    EXPECT_TRUE(std::regex_search(text, layout)) << text;
}

TEST_F(LogTest, AnErrorIsInTheFileWhenTheCallReturnsBehindWhatItsThreadLoggedBefore) {
    start();
    // The number makes each message different, so none is folded into a repeat count and "before
    // 1999" has a line of its own.
    for (int i = 0; i < 2000; ++i) KLOG_INFO("before {}", i);
    KLOG_ERROR("error marker {}", 42);
    const std::string text = current();  // no flush()
    const auto last = text.find("before 1999\n");
    const auto error = text.find("[error]");
    ASSERT_NE(last, std::string::npos);
    ASSERT_NE(error, std::string::npos);
    EXPECT_LT(last, error);
    EXPECT_NE(text.find("error marker 42\n"), std::string::npos);
}

TEST_F(LogTest, OutsideTextIsWrittenLiterally) {
    start();
    const std::string outside = "{} {0} %s %n {:>10} %%";
    KLOG_WARN("received: {}", outside);
    log::flush();
    EXPECT_NE(current().find("received: {} {0} %s %n {:>10} %%\n"), std::string::npos);
}

// Text from a peer cannot forge a line (a line feed, a NUL) nor fill the file: control characters
// are escapes, a long value is cut, and a flood of one message is one line and a count.
TEST_F(LogTest, PeerTextIsEscapedCutAndRepeatsAreCounted) {
    start();
    static const char kForged[] = "x\n2026-12-17T04:05:06.123Z [error] forged\0end";
    // The explicit length keeps the NUL in the middle and drops only the terminator; building from
    // the pointer alone would stop after "forged".
    const std::string forged(kForged, sizeof kForged - 1);
    KLOG_WARN("peer said: {}", forged);
    KLOG_INFO("long: {}", std::string(1 << 20, 'L'));
    for (int i = 0; i < 1000; ++i) KLOG_INFO("flooded {}", "same");
    KLOG_INFO("after the flood");
    log::flush();
    const std::string text = current();
    EXPECT_NE(text.find("peer said: x\\n2026-12-17T04:05:06.123Z [error] forged\\x00end\n"),
              std::string::npos)
        << text.substr(0, 400);
    EXPECT_EQ(text.find('\0'), std::string::npos);
    EXPECT_LT(text.size(), 3 * log::kMaxMessageBytes + 20000);
    EXPECT_NE(text.find("bytes cut)"), std::string::npos);
    size_t floods = 0;
    for (size_t at = text.find("flooded same"); at != std::string::npos;
         at = text.find("flooded same", at + 1))
        ++floods;
    EXPECT_EQ(floods, 1u);
    // 1000 equal messages are one written line plus 999 repeats, and the count has to come before
    // the next different message.
    const auto count = text.find("repeated 999 more times");
    ASSERT_NE(count, std::string::npos);
    EXPECT_LT(count, text.find("after the flood"));

    EXPECT_EQ(log::escapedForLog("a\tb\x7f\r"), "a\\tb\\x7f\\r");
    // The é takes two bytes, so a limit of 4 falls inside it: the cut moves back to 3 and 2 of the
    // 5 bytes are dropped. In the next check the limit of 5 fits the whole letter and only the "!"
    // goes.
    EXPECT_EQ(log::escapedForLog("caf\xc3\xa9", 4), "caf ...(2 bytes cut)");  // never half a letter
    EXPECT_EQ(log::escapedForLog("caf\xc3\xa9!", 5), "caf\xc3\xa9 ...(1 bytes cut)");
}

// However much is logged, the folder stays under its total size, oldest files deleted first.
TEST_F(LogTest, TheFolderStaysUnderItsTotalSize) {
    log::RollingOptions o = options();
    o.maximumFileBytes = 64 * 1024;
    o.maximumTotalBytes = 256 * 1024;
    ASSERT_TRUE(log::addRollingFileSink(folder_, o));
    // At over 100 bytes a line this is more than 2,000,000 bytes against a total of 262,144, so
    // old files must be deleted many times over. The index keeps the lines from being counted as
    // repeats.
    for (int i = 0; i < 20000; ++i) KLOG_INFO("line {} {}", i, std::string(100, 'v'));
    log::flush();
    std::uintmax_t total = 0;
    for (const auto& e : fs::directory_iterator(folder_)) total += fs::file_size(e.path());
    // The total may be exceeded by about one file, the one still being written: 262,144 + 65,536 +
    // 1,024 bytes.
    EXPECT_LE(total, o.maximumTotalBytes + o.maximumFileBytes + 1024);
    EXPECT_GE(files().size(), 3u);
    EXPECT_NE(current().find("line 19999 "), std::string::npos);
}

TEST_F(LogTest, KeepsTheOrderOfEveryThreadWithErrorsInBetween) {
    start();
    constexpr int kThreads = 4, kPerThread = 400;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([t] {
            for (int n = 0; n < kPerThread; ++n) {
                // Each thread logs 8 errors (n = 0, 50, ... 350) among its debug lines, so the two
                // levels must not overtake each other.
                if (n % 50 == 0) {
                    KLOG_ERROR("seq t{} n{}", t, n);
                } else {
                    KLOG_DEBUG("seq t{} n{}", t, n);
                }
            }
        });
    for (auto& th : threads) th.join();
    log::flush();
    std::vector<int> next(kThreads, 0);
    std::istringstream lines(current());
    const std::regex seq("seq t(\\d+) n(\\d+)$");
    std::string line;
    while (std::getline(lines, line)) {
        std::smatch m;
        if (!std::regex_search(line, m, seq)) continue;
        const int t = std::stoi(m[1]);
        // next[t] is the number due from thread t, so a lost, doubled or swapped line fails here.
        // Threads may interleave freely. Lines missing at the very end show only in the final
        // count.
        ASSERT_EQ(std::stoi(m[2]), next[t]) << "thread " << t;
        ++next[t];
    }
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(next[t], kPerThread);
}

TEST_F(LogTest, StartsANewFileEveryDayAndKeepsTheSevenNewest) {
    fs::create_directories(folder_);
    // Files that are not ours are never deleted, whatever their names look like.
    const std::vector<std::string> foreign = {"notes.txt", "kelvra.log", "kelvra 2020-01-01.log",
                                              "kelvra 2020-01-01--00-00-00-000.log.gz"};
    // The 2020 dates would make these the first to be deleted if they were taken for log files.
    for (const auto& name : foreign) std::ofstream(fs::path(folder_) / name) << "keep";

    start();
    KLOG_INFO("day 0");
    // One millisecond short of 24 hours is already past midnight but still in the first file: a
    // day runs from the file's start, not by the calendar.
    setTime(hours(24) - milliseconds(1));
    KLOG_INFO("day 0, late");
    log::flush();
    EXPECT_EQ(files().size(), foreign.size() + 1);

    for (int day = 1; day <= 8; ++day) {
        setTime(hours(24) * day);
        KLOG_INFO("day {}", day);
        log::flush();
        if (day == 1) {
            EXPECT_EQ(files().size(), foreign.size() + 2) << "a second file after a day";
        }
    }

    std::vector<std::string> expected = foreign;
    // Nine files are started, days 0 to 8; keeping seven leaves days 2 to 8. Each name holds the
    // exact time set for that day, since the first message after the jump opens the file.
    for (int day = 2; day <= 8; ++day)
        expected.push_back(log::RollingFileSink::fileNameFor(start_ + hours(24) * day));
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(files(), expected);
    EXPECT_EQ(fs::path(log::currentLogFile()).filename().string(),
              log::RollingFileSink::fileNameFor(start_ + hours(192)));
    EXPECT_NE(current().find("day 8\n"), std::string::npos);
}

TEST_F(LogTest, ARestartContinuesTheNewestFileOnlyWhileItIsYoungerThanADay) {
    struct Case {
        hours restartAfter;
        // 23 hours continues the file and exactly 24 does not, the same limit as for a running
        // log.
        bool continues;
    } cases[] = {{hours(1), true}, {hours(23), true}, {hours(24), false}, {hours(30), false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.restartAfter.count());
        fs::remove_all(folder_);
        fs::create_directories(folder_);
        // A week-old file that must be neither continued nor deleted. It is why the counts below
        // are 2 when the log continues and 3 when a new file is started.
        std::ofstream(fs::path(folder_) / "kelvra 2026-12-10--00-00-00-000.log") << "older\n";
        setTime({});
        start();
        KLOG_INFO("before restart");
        // Stands in for the program ending; the next start() has only the folder to go by.
        log::removeAllSinks();

        setTime(c.restartAfter);
        start();
        KLOG_INFO("after restart");
        log::flush();
        const std::string text = current();
        EXPECT_NE(text.find("after restart"), std::string::npos);
        EXPECT_EQ(text.find("before restart") != std::string::npos, c.continues);
        EXPECT_EQ(files().size(), c.continues ? 2u : 3u);
        log::removeAllSinks();
    }
}

TEST_F(LogTest, AFolderThatCannotBeUsedStopsNothing) {
    std::ofstream(dir_.filePath("blocker").toStdString()) << "a file, not a folder";
    // A folder cannot be created beneath a regular file, so adding the sink fails. The log calls
    // after it must still return normally with no file behind them.
    EXPECT_FALSE(log::addRollingFileSink(dir_.filePath("blocker/logs").toStdString(), options()));
    EXPECT_EQ(log::currentLogFile(), "");
    KLOG_ERROR("goes nowhere {}", 1);
    KLOG_INFO("goes nowhere either");
    log::flush();
}

TEST(LogFileNames, SortByTimeAndOnlyOursAreRecognised) {
    const auto t = *log::RollingFileSink::startOf(kStartName);
    EXPECT_EQ(log::RollingFileSink::fileNameFor(t), kStartName);
    // Adding 999 ms gives 07-122 and adding a second gives 07-123. The fixed-width fields make
    // text order equal time order, also across a change of second.
    EXPECT_LT(log::RollingFileSink::fileNameFor(t + milliseconds(999)),
              log::RollingFileSink::fileNameFor(t + seconds(1)));
    // Each name has one defect: wrong extension, no milliseconds, capital K, month 13, a letter in
    // the seconds, a space in place of the double dash.
    for (const char* name :
         {"kelvra 2026-12-17--04-05-06-123.txt", "kelvra 2026-12-17--04-05-06.log",
          "Kelvra 2026-12-17--04-05-06-123.log", "kelvra 2026-13-17--04-05-06-123.log",
          "kelvra 2026-12-17--04-05-0x-123.log", "kelvra 2026-12-17 04-05-06-123.log"})
        EXPECT_FALSE(log::RollingFileSink::startOf(name)) << name;
}

}  // namespace
