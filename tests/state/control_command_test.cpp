// The control channel's command bytes, JSON lines and reply line buffer.
#include <gtest/gtest.h>

#include <QLocale>

#include <clocale>
#include <cstdio>

#include "Global/ControlCommand.h"
#include "Global/ControlLineBuffer.h"
#include "Global/KelvraGlobal.h"
#include "Platform/MainQueue.h"
#include "support/TestUtil.h"

using namespace kelvra;

namespace {

// Rows are compared with this value by exact equality, so the constant has to compare equal to
// itself; a NaN would fail every row that uses it.
constexpr double kNone = ControlCommand::kNoTimeout;

// One table row. `got` is optional so that factories that can refuse their input and those that
// return a plain command, such as sendMsgAction, fit the same table.
struct Expected {
    const char* what;
    std::optional<ControlCommand> got;
    QByteArray bytes;
    long tag;
    double writeTimeout;
    double readTimeout;
};

void expectCommand(const Expected& e) {
    SCOPED_TRACE(e.what);
    // ASSERT leaves only this helper, so a refused command fails its own row and the loop over the
    // table goes on. Without it the lines below would dereference an empty optional.
    ASSERT_TRUE(e.got.has_value());
    EXPECT_EQ(e.got->bytes, e.bytes);
    EXPECT_EQ(e.got->tag, e.tag);
    EXPECT_EQ(e.got->writeTimeout, e.writeTimeout);
    EXPECT_EQ(e.got->readTimeout, e.readTimeout);
    EXPECT_EQ(e.got->readTag, 0);
}

}  // namespace

TEST(ControlCommand, EveryCommandsBytesTagAndTimeouts) {
    // The form shared by the rows is the command word, then each field, each ended by CR LF, then
    // one empty line. An empty field still takes its line: the empty password gives three CR LF
    // pairs after the word's letters, while a command without fields gives two. The tag can depend
    // on the argument: draw 1 and draw -1 carry 111, draw 0 carries 0. The value 1279.999f prints
    // as 1279.999023 because the nearest float is 1279.9990234375.
    const Expected table[] = {
        {"auth", ControlCommand::auth(12345, "replace"), "auth\r\nsdcard 12345 replace\r\n\r\n", 0,
         kNone, kNone},
        {"password question", ControlCommand::checkIfPaswExist(),
         "GETPASSWORDCONFIG\r\nkelvra\r\n\r\n", 0, kNone, kNone},
        {"password check", ControlCommand::checkPassword("s3cr et"),
         "CHECKPASSWORD\r\ns3cr et\r\n\r\n", 0, 6.0, 6.0},
        {"empty password", ControlCommand::checkPassword(""), "CHECKPASSWORD\r\n\r\n\r\n", 0, 6.0,
         6.0},
        {"goodbye", ControlCommand::sayByebye(QString::fromUtf8("Ann’s Mac 会议")),
         "sayByebye\r\nAnn\xe2\x80\x99s Mac \xe4\xbc\x9a\xe8\xae\xae\r\n\r\n", 0, kNone, kNone},
        {"hello", ControlCommand::sayHello("Ann"), "sayHello\r\nAnn\r\n3\r\n\r\n", 0, kNone, kNone},
        {"draw on", ControlCommand::startOrStopAnnotation(1), "DRAW\r\n1\r\n\r\n", 111, kNone,
         kNone},
        {"draw -1", ControlCommand::startOrStopAnnotation(-1), "DRAW\r\n-1\r\n\r\n", 111, kNone,
         kNone},
        {"draw off", ControlCommand::startOrStopAnnotation(0), "DRAW\r\n0\r\n\r\n", 0, kNone,
         kNone},
        {"pen", ControlCommand::setAnnotationColor(3, 12), "PEN_STYLE\r\n3\r\n12\r\n\r\n", 222,
         kNone, kNone},
        {"paint", ControlCommand::sendMsgAction(2, 0.5f, 100.0f),
         "PAINT_MSG\r\n2 0.500000 100.000000\r\n\r\n", 333, kNone, kNone},
        {"paint negative", ControlCommand::sendMsgAction(-7, -1.25f, 1279.999f),
         "PAINT_MSG\r\n-7 -1.250000 1279.999023\r\n\r\n", 333, kNone, kNone},
        {"clear", ControlCommand::clearAnnotation(), "CLEAR\r\ntrue\r\n\r\n", 444, kNone, kNone},
        {"typed text", ControlCommand::inputKeyBoard(1, 5, QString::fromUtf8("h\xc3\xa9llo")),
         "CONTENT\r\n1\r\n5 h\xc3\xa9llo\r\n\r\n", 888, kNone, kNone},
        {"typed empty", ControlCommand::inputKeyBoard(1, 0, ""), "CONTENT\r\n1\r\n0 \r\n\r\n", 888,
         kNone, kNone},
        {"key", ControlCommand::enterKeyCode(36), "KEYEVENT\r\n36\r\n\r\n", 999, kNone, kNone},
        {"key -1", ControlCommand::enterKeyCode(-1), "KEYEVENT\r\n-1\r\n\r\n", 999, kNone, kNone},
        {"other word", ControlCommand::make("getServerInfo", {"1"}), "getServerInfo\r\n1\r\n\r\n",
         0, kNone, kNone},
        {"no fields", ControlCommand::make("TVMirrorStart"), "TVMirrorStart\r\n\r\n", 0, kNone,
         kNone},
    };
    for (const Expected& e : table) expectCommand(e);
}

TEST(ControlCommand, ALineBreakInAFieldRefusesTheCommand) {
    // Line ends separate the fields, so "pw\r\nsayByebye" would put a second command word on a
    // line of its own. A lone CR or a lone LF is refused too, wherever it stands in the field, and
    // the command word is held to the same rule as the fields.
    const std::pair<const char*, std::optional<ControlCommand>> refused[] = {
        {"password with CR LF", ControlCommand::checkPassword("pw\r\nsayByebye")},
        {"password with LF", ControlCommand::checkPassword("pw\n")},
        {"password with CR", ControlCommand::checkPassword("\rpw")},
        {"sender name", ControlCommand::sayByebye("Ann\nDRAW")},
        {"sender name (hello)", ControlCommand::sayHello("Ann\r")},
        {"typed text", ControlCommand::inputKeyBoard(1, 11, "line1\nline2")},
        {"file path", ControlCommand::make("Openfile", {"http://h/a", "/home/ann/a\r\nb.pdf"})},
        {"command word", ControlCommand::make("CLEAR\r\ntrue")},
    };
    for (const auto& [what, got] : refused) EXPECT_FALSE(got.has_value()) << what;
}

TEST(ControlCommand, AuthValuesMustHaveTheirForm) {
    // The number needs five digits and no sign, the word exactly seven lower-case ASCII letters.
    // The last word checks that bytes are not mistaken for letters: it is seven bytes in UTF-8 but
    // six characters, one of them not ASCII.
    const std::pair<int64_t, const char*> refused[] = {
        {9999, "replace"},  {100000, "replace"}, {-12345, "replace"},
        {12345, "replac"},  {12345, "replaces"}, {12345, "Replace"},
        {12345, "repl ce"}, {12345, "replac\n"}, {12345, "r\xc3\xa9plac"},
    };
    for (const auto& [number, word] : refused)
        EXPECT_FALSE(ControlCommand::auth(number, QString::fromUtf8(word)).has_value())
            << number << " " << word;
    // The two ends of the accepted range. With 9999 and 100000 refused above, they pin the limits
    // to 10000 and 99999 inclusive.
    EXPECT_EQ(ControlCommand::auth(99999, "zzzzzzz")->bytes,
              "auth\r\nsdcard 99999 zzzzzzz\r\n\r\n");
    EXPECT_EQ(ControlCommand::auth(10000, "abcdefg")->bytes,
              "auth\r\nsdcard 10000 abcdefg\r\n\r\n");
}

TEST(ControlCommand, PaintNumbersKeepTheirDotUnderACommaDecimalLocale) {
    const QByteArray want = "PAINT_MSG\r\n2 0.500000 100.000000\r\n\r\n";
    // A default-constructed QLocale takes the current default, so this copy is what puts the
    // process-wide setting back for the tests that run later.
    const QLocale oldDefault;
    QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
    EXPECT_EQ(ControlCommand::sendMsgAction(2, 0.5f, 100.0f).bytes, want);
    QLocale::setDefault(oldDefault);

    // Qt's default locale and the C library's LC_NUMERIC are separate settings, and number
    // formatting may follow either, so both are tried. The name is copied into a string because a
    // later setlocale call may overwrite the storage it returns.
    const std::string oldNumeric = std::setlocale(LC_NUMERIC, nullptr);
    const char* commaLocales[] = {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "ru_RU.UTF-8",
                                  "nl_NL.UTF-8"};
    const char* used = nullptr;
    for (const char* name : commaLocales) {
        if (std::setlocale(LC_NUMERIC, name)) {
            used = name;
            break;
        }
    }
    // Skipping here leaves nothing to restore: a setlocale call that fails does not change the
    // locale, and Qt's default was already put back. The QLocale half of the test has run by then.
    if (!used) GTEST_SKIP() << "no comma-decimal C locale installed (locale-gen de_DE.UTF-8)";
    char probe[32];
    std::snprintf(probe, sizeof probe, "%f", 0.5);
    EXPECT_STREQ(probe, "0,500000") << used;  // the locale really is in effect
    // EXPECT rather than ASSERT, so that a mismatch still reaches the line that restores
    // LC_NUMERIC.
    EXPECT_EQ(ControlCommand::sendMsgAction(2, 0.5f, 100.0f).bytes, want) << used;
    std::setlocale(LC_NUMERIC, oldNumeric.c_str());
}

// ---- JSON lines ----------------------------------------------------------------------------------

TEST(JsonLines, AMessageIsOneLineEndedByOneLineFeed) {
    // Only the line feeds go; the indentation after them stays, which is why two spaces remain
    // behind the opening brace. One feed is then added at the end, however many the text had.
    EXPECT_EQ(KelvraGlobal::jsonStrReplacelinebreak("{\n  \"a\" : 1\n}"), "{  \"a\" : 1}\n");
    EXPECT_EQ(KelvraGlobal::jsonStrReplacelinebreak("{}\n\n"), "{}\n");
    // A null string, the mark of a failed conversion, stays null and does not turn into a lone
    // line feed that would be sent as an empty message.
    EXPECT_TRUE(KelvraGlobal::jsonStrReplacelinebreak(QString()).isNull());

    // The name holds a real LF, CR and quotes. They have to be escaped when the JSON is written,
    // or stripping the line breaks afterwards would change the value.
    const QVariantMap message{
        {"cmd", "clientInfo"},
        {"name", "Ann\nMac\r\"x\""},
        {"version", 3},
        {"nested", QVariantMap{{"list", QVariantList{1, "two", true}}, {"empty", QVariantMap{}}}},
    };
    const QString pretty = KelvraGlobal::jsonStringWithDict(message);
    ASSERT_FALSE(pretty.isNull());
    EXPECT_GT(pretty.count('\n'), 3);  // indented
    const QString line = KelvraGlobal::jsonStrReplacelinebreak(pretty);
    const QByteArray bytes = line.toUtf8();
    // The first line feed is also the last byte, so the message cannot be cut in two by a reader
    // that splits at feeds.
    EXPECT_EQ(bytes.indexOf('\n'), bytes.size() - 1);
    EXPECT_FALSE(bytes.contains('\r'));
    EXPECT_TRUE(bytes.contains("Ann\\nMac\\r\\\"x\\\""));
    EXPECT_EQ(KelvraGlobal::dictionaryWithJsonString(line).toMap(), message);
    EXPECT_EQ(KelvraGlobal::dictionaryWithJsonData(bytes).toMap(), message);
}

TEST(JsonLines, ValuesWithoutAJsonFormAndBadTextGiveNone) {
    // NaN has no JSON form. The byte array in the next check sits inside a list, so the refusal
    // has to reach nested values and not just the top level.
    EXPECT_TRUE(KelvraGlobal::jsonStringWithDict({{"x", std::nan("")}}).isNull());
    EXPECT_TRUE(
        KelvraGlobal::jsonStringWithDict({{"x", QVariantList{QByteArray("raw")}}}).isNull());
    // An empty map is a valid object; null is kept for failure.
    EXPECT_FALSE(KelvraGlobal::jsonStringWithDict({}).isNull());

    EXPECT_FALSE(KelvraGlobal::dictionaryWithJsonString(QString()).isValid());
    EXPECT_FALSE(KelvraGlobal::dictionaryWithJsonString("").isValid());
    EXPECT_FALSE(KelvraGlobal::dictionaryWithJsonString("{\"a\":").isValid());
    EXPECT_FALSE(KelvraGlobal::dictionaryWithJsonData(QByteArray()).isValid());
    EXPECT_FALSE(KelvraGlobal::dictionaryWithJsonData("nope").isValid());
    // A top-level array parses as well, so a caller that needs an object must check the type of
    // the result.
    const QVariant array = KelvraGlobal::dictionaryWithJsonString("[1, \"a\"]");
    EXPECT_EQ(array.typeId(), QMetaType::QVariantList);
    EXPECT_EQ(array.toList().size(), 2);
    const QVariant object =
        KelvraGlobal::dictionaryWithJsonString("{\"feature\":\"1000040\",\"n\":7}\r\n");
    EXPECT_EQ(object.typeId(), QMetaType::QVariantMap);
    EXPECT_EQ(object.toMap().value("n").toLongLong(), 7);
}

// ---- Reply line buffer ----------------------------------------------------------------------------

namespace {
// Collects what the buffer hands over. The handler captures `this`, so a Lines object must stay in
// place and outlive its buffer; the tests declare it first, which destroys it last.
struct Lines {
    std::vector<std::pair<QByteArray, long>> got;
    ControlLineBuffer::LineHandler handler() {
        return [this](const QByteArray& line, long tag) { got.emplace_back(line, tag); };
    }
};
using LineList = std::vector<std::pair<QByteArray, long>>;
}  // namespace

TEST(ControlLineBuffer, CutsLinesAndSideBySideObjectsAndHoldsOnlyUnclosedObjects) {
    using Bytes = std::vector<QByteArray>;
    struct Case {
        const char* name;
        QByteArray bytes;
        Bytes lines;
        QByteArray held;
    };
    // Each row gives the bytes of one read, the complete lines cut from them and the rest that is
    // held. Blank lines vanish and a CR at a line's end is removed, but blanks before an object or
    // after text stay, as in "failed ". Held bytes are kept exactly, CR included, since more may
    // follow. In the "unclosed string" row the brace lies inside a string and so closes nothing.
    const Case cases[] = {
        {"lines",
         "success\r\nconfiged password\n\r\n\n{\"name\":\"Room\"}\n",
         {"success", "configed password", "{\"name\":\"Room\"}"},
         ""},
        // A reply without a line feed is complete on its own: handed over at once.
        {"text tail", "auth ok success", {"auth ok success"}, ""},
        {"text tail with CR", "configed password\r", {"configed password"}, ""},
        {"closed object tail",
         "{\"name\":\"A\",\"feature\":\"100\"}",
         {"{\"name\":\"A\",\"feature\":\"100\"}"},
         ""},
        // Two replies without line feeds in one read are two lines.
        {"side by side", "{\"a\":1}{\"b\":{\"c\":2}}", {"{\"a\":1}", "{\"b\":{\"c\":2}}"}, ""},
        {"side by side, blanks", "  {\"a\":1} {\"b\":2}\n", {"  {\"a\":1}", "{\"b\":2}"}, ""},
        {"braces in strings",
         "{\"n\":\"}{\\\"{\"}{\"m\":\"x\"}",
         {"{\"n\":\"}{\\\"{\"}", "{\"m\":\"x\"}"},
         ""},
        // Only an object that is visibly not closed waits for more bytes.
        {"unclosed object", "success\n{\"name\":\"Ro", {"success"}, "{\"name\":\"Ro"},
        {"unclosed string", "{\"name\":\"}", {}, "{\"name\":\"}"},
        {"closed then unclosed", "{\"a\":1}{\"b\":", {"{\"a\":1}"}, "{\"b\":"},
        {"unclosed with CR", "{\"a\":{}\r", {}, "{\"a\":{}\r"},
        // Text and an object glued in one read are two replies.
        {"text then object",
         "auth okconfiged password{\"name\":\"A\"}",
         {"auth okconfiged password", "{\"name\":\"A\"}"},
         ""},
        {"text then unclosed object", "failed {", {"failed "}, "{"},
        {"stray close", "}}", {"}}"}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ControlLineBuffer::Cut cut = ControlLineBuffer::cut(c.bytes);
        EXPECT_EQ(cut.lines, c.lines);
        EXPECT_EQ(cut.held, c.held);
    }
}

TEST(ControlLineBuffer, ReadsStayApartUnlessAnObjectIsOpen) {
    Lines lines;
    ControlLineBuffer buffer(MainQueue::shared(), lines.handler());
    // The probe's three answers in three reads, none ended by a line feed: three lines, at once.
    buffer.append("auth success", 0);
    buffer.append("configed password", 1);
    buffer.append("{\"name\":\"Room\",\"feature\":\"1000140\"}", 2);
    EXPECT_EQ(lines.got, (LineList{{"auth success", 0},
                                   {"configed password", 1},
                                   {"{\"name\":\"Room\",\"feature\":\"1000140\"}", 2}}));
    EXPECT_TRUE(buffer.pending().isEmpty());

    // An object split across reads is joined, with the tag of the read that closes it.
    lines.got.clear();
    buffer.append("{\"msgType\":", 110);
    buffer.append("\"cast\",", 110);
    EXPECT_TRUE(lines.got.empty());
    buffer.append("\"v\":1}{\"msgType\":\"x\"}\n", 7);
    // The first object began in reads tagged 110 but was closed by the read tagged 7, so it
    // carries 7, like the object that follows it in that read.
    EXPECT_EQ(lines.got,
              (LineList{{"{\"msgType\":\"cast\",\"v\":1}", 7}, {"{\"msgType\":\"x\"}", 7}}));
}

TEST(ControlLineBuffer, AnUnclosedObjectIsHandedOverWhenNoMoreBytesCome) {
    Lines lines;
    ControlLineBuffer buffer(MainQueue::shared(), lines.handler());
    buffer.append("success\n{\"a\"", 0);
    buffer.append(":1", 3);  // more bytes before the hold time: still one piece
    EXPECT_EQ(lines.got, (LineList{{"success", 0}}));
    EXPECT_EQ(buffer.pending(), "{\"a\":1");
    // The hold time runs on the main queue, so the piece can arrive only while the test pumps
    // events. It carries tag 3, from the last read that added to it, not 0 from the read that
    // opened it.
    ASSERT_TRUE(test::pumpUntil([&] { return lines.got.size() == 2; }, 2000));
    EXPECT_EQ(lines.got[1], (std::pair<QByteArray, long>{"{\"a\":1", 3}));
    test::pumpFor(120);
    EXPECT_EQ(lines.got.size(), 2u);  // handed over once

    // A cleared piece is never handed over; flush hands one over at once.
    buffer.append("{stale", 0);
    // Without the clear, the next append would continue the open object and give "{stale{now" as
    // one piece.
    buffer.clear();
    buffer.append("{now", 5);
    buffer.flush();
    ASSERT_TRUE(test::pumpUntil([&] { return lines.got.size() >= 3; }));
    test::pumpFor(120);  // past the hold time: the cleared piece never comes
    EXPECT_EQ(lines.got, (LineList{{"success", 0}, {"{\"a\":1", 3}, {"{now", 5}}));
}

// A line over the bound is dropped, whole or as it comes, and never held beyond the bound; the
// lines around it still arrive.
TEST(ControlLineBuffer, OverlongLinesAreDroppedWithoutHoldingThem) {
    Lines lines;
    ControlLineBuffer buffer(MainQueue::shared(), lines.handler());
    std::vector<qsizetype> overflows;  // what the owner is told
    buffer.setOverflowHandler([&](qsizetype bytes) { overflows.push_back(bytes); });
    const QByteArray big(ControlLineBuffer::kMaxLineBytes + 1, 'x');
    buffer.append("before\n" + big + "\n{\"a\":\"" + big + "\"}{\"after\":1}\n", 1);
    EXPECT_EQ(lines.got, (LineList{{"before", 1}, {"{\"after\":1}", 1}}));
    // Both dropped lines of one append are reported as a single sum: N bytes for the plain line
    // and N + 8 for the object, whose framing is six bytes before the filler and two after it.
    EXPECT_EQ(overflows, (std::vector<qsizetype>{2 * big.size() + 8}));

    // An object that never ends, a piece at a time: held up to the bound, then dropped up to its
    // end (here its closing brace), and the next object comes through.
    lines.got.clear();
    buffer.append("{\"flood\":\"", 2);
    // The pieces add up to 256 × 4096 = 1,048,576 bytes. The bound has to lie below that for the
    // drop to happen inside this loop, so raising it beyond means feeding more here.
    for (int i = 0; i < 256; ++i) {
        buffer.append(QByteArray(4096, i % 2 ? '{' : '}'), 2);  // braces inside a string count not
        ASSERT_LE(buffer.pending().size(), ControlLineBuffer::kMaxLineBytes);
    }
    EXPECT_TRUE(buffer.pending().isEmpty());
    EXPECT_EQ(overflows.size(), 2u);  // once, when the bound was passed
    // The buffer must remember, while it drops, that it is inside a string of an open object: the
    // quote ends the string, the brace ends the object, and only then does the next object count.
    buffer.append("\"}{\"next\":2}", 3);
    test::pumpFor(2 * ControlLineBuffer::kHoldMs);
    EXPECT_EQ(lines.got, (LineList{{"{\"next\":2}", 3}}));

    // Cut in one call: an overlong unclosed tail is dropped and its rest too, up to a line feed.
    lines.got.clear();
    buffer.append("ok\n{\"b\":\"" + big, 4);
    buffer.append(big, 4);
    // The string and the object are still open here, yet the line feed ends the dropping, so a
    // broken object cannot swallow the replies after it. The second large read belongs to the same
    // dropped line and adds no report of its own.
    buffer.append("\nlast\n", 5);
    EXPECT_EQ(lines.got, (LineList{{"ok", 4}, {"last", 5}}));
    EXPECT_EQ(overflows.size(), 3u);

    // Lines within the bound never tell the owner.
    buffer.append(QByteArray(ControlLineBuffer::kMaxLineBytes, 'y') + "\n", 6);
    // The line was exactly kMaxLineBytes long without its feed, so the bound is inclusive; `big`,
    // one byte longer, is the shortest line that is dropped.
    EXPECT_EQ(overflows.size(), 3u);
}

TEST(ControlLineBuffer, TheHandlerMayDestroyTheBuffer) {
    // Declared before it is filled so that the handler can capture it by reference and reset it.
    std::unique_ptr<ControlLineBuffer> buffer;
    int calls = 0;
    buffer = std::make_unique<ControlLineBuffer>(MainQueue::shared(), [&](const QByteArray&, long) {
        // Counted before the reset, because destroying the buffer may destroy the running handler
        // and its captures with it.
        ++calls;
        buffer.reset();
    });
    // The buffer is gone after "one", in the middle of this append. The call must then stop
    // without touching its members: "two" is not delivered, and no hold time may later hand over
    // "{three".
    buffer->append("one\ntwo\n{three", 0);
    test::pumpFor(120);
    EXPECT_EQ(calls, 1);
}
