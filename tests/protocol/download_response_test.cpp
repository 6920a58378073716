// What a download makes of the answer to its request: the table of statuses and ranges, the
// numbers it accepts, and the bound on the bytes that follow.
#include "FileTransfer/DownloadResponse.h"

#include <gtest/gtest.h>

using namespace kelvra::downloadresponse;

namespace {

// A null pointer stands for a header that was not sent, which the rules treat differently from one
// whose value cannot be read.
std::optional<QByteArray> h(const char* value) {
    return value ? std::optional<QByteArray>(value) : std::nullopt;
}

}  // namespace

TEST(DownloadResponse, StatusAndRangeDecideWhatHappensToThePartialFile) {
    constexpr auto none = std::nullopt;
    struct Case {
        const char* what;
        int status;
        const char* contentLength;
        const char* contentRange;
        // from is the offset the request asked to continue at, and earlier the total length
        // learned before, if there was one. A 206 answer is appended only if its range starts at
        // from and agrees with both lengths. For example, 700-4999 holds 4999 - 700 + 1 = 4300
        // bytes, so a length of 10 is refused. The last byte must lie below the total: 0-5000 of
        // 5000 is one too far.
        uint64_t from;
        std::optional<uint64_t> earlier;
        Action action;
        std::optional<uint64_t> whole;
    } cases[] = {
        {"fresh, whole file", 200, "5000", nullptr, 0, none, Action::Restart, 5000},
        {"fresh, no length", 200, nullptr, nullptr, 0, none, Action::Restart, none},
        {"fresh, length not a number", 200, "12abc", nullptr, 0, none, Action::Restart, none},
        // The answer's own length counts, not an earlier one.
        {"whole file again, other length", 200, "3000", nullptr, 700, 5000, Action::Restart, 3000},
        {"the range asked for", 206, "4300", "bytes 700-4999/5000", 700, none, Action::Append, 5000},
        {"same total as before", 206, "4300", "bytes 700-4999/5000", 700, 5000, Action::Append,
         5000},
        {"unknown total", 206, nullptr, "bytes 0-99/*", 0, none, Action::Append, none},
        {"unit in capitals, spaces", 206, " 100 ", " BYTES 0-99/100 ", 0, none, Action::Append,
         100},
        {"largest total", 206, nullptr, "bytes 0-18446744073709551614/18446744073709551615", 0,
         none, Action::Append, 18446744073709551615u},
        {"does not join", 206, "4000", "bytes 1000-4999/5000", 700, none, Action::Refuse, none},
        {"file changed", 206, "4300", "bytes 700-4999/6000", 700, 5000, Action::Refuse, none},
        {"length disagrees", 206, "10", "bytes 700-4999/5000", 700, none, Action::Refuse, none},
        {"last before first", 206, nullptr, "bytes 700-600/5000", 700, none, Action::Refuse, none},
        {"last past the end", 206, nullptr, "bytes 0-5000/5000", 0, none, Action::Refuse, none},
        {"no range", 206, "5000", nullptr, 0, none, Action::Refuse, none},
        {"other unit", 206, nullptr, "items 0-9/10", 0, none, Action::Refuse, none},
        {"negative", 206, nullptr, "bytes -1-9/10", 0, none, Action::Refuse, none},
        {"too large", 206, nullptr, "bytes 0-9/18446744073709551616", 0, none, Action::Refuse,
         none},
        {"no slash", 206, nullptr, "bytes 0-9", 0, none, Action::Refuse, none},
        {"not found", 404, "9", nullptr, 0, none, Action::Refuse, none},
        {"range not satisfiable", 416, nullptr, "bytes */5000", 5000, none, Action::Refuse, none},
        {"redirect", 302, nullptr, nullptr, 0, none, Action::Refuse, none},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Decision d =
            decide({c.status, h(c.contentLength), h(c.contentRange)}, c.from, c.earlier);
        EXPECT_EQ(d.action, c.action);
        EXPECT_EQ(d.wholeLength, c.whole);
        // A reason must be given exactly when the answer is refused, and a refusal never carries a
        // whole length.
        EXPECT_EQ(d.reason.isEmpty(), c.action != Action::Refuse) << d.reason.toStdString();
    }
}

TEST(DownloadResponse, NeverMoreBytesThanAnnounced) {
    // The arguments are the bytes already received, the size of the next chunk, and the announced
    // length. 4000 + 1000 just fills 5000, one more byte is refused.
    EXPECT_TRUE(chunkFits(0, 5000, 5000));
    EXPECT_TRUE(chunkFits(4000, 1000, 5000));
    EXPECT_FALSE(chunkFits(4000, 1001, 5000));
    // More has already arrived than was announced, so even an empty chunk is refused. Subtracting
    // 6000 from 5000 in unsigned arithmetic would wrap to a huge remainder and let it through.
    EXPECT_FALSE(chunkFits(6000, 0, 5000));
    EXPECT_TRUE(chunkFits(UINT64_MAX - 1, 1, UINT64_MAX));
    // Without an announced length there is nothing to compare with, so any chunk fits.
    EXPECT_TRUE(chunkFits(1000000, 1000000, std::nullopt));
}
