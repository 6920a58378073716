// The shipped executable (what scripts/run.sh builds and starts) holds none of the test hooks: the
// environment variables that let the end-to-end tests drive the program exist only in its tests'
// build (kelvra_testhooks). Checked twice: the names are not in the shipped file at all, and the
// shipped program started with every one of them set behaves as without them - in a network
// namespace joined by a veth pair to a fake receiver's, so its broadcasts stay there.
#include <gtest/gtest.h>

#include <QFile>
#include <QProcess>

#include "Discovery/SearchDatagram.h"
#include "support/AppUnderTest.h"

namespace kelvra {
namespace {

const char* const kHookTexts[] = {
    "KELVRA_TEST_TYPE_ENTRY",      "KELVRA_TEST_SESSION",  "KELVRA_TEST_SEARCH_TARGET",
    "KELVRA_TEST_SHARE_FILE",      "KELVRA_TEST_SAVE_DIR", "KELVRA_STARTUP_PROBE",
    "kelvra-startup-monotonic-ns", "kelvra-test ",
};

QByteArray fileBytes(const char* path) {
    QFile file(QString::fromUtf8(path));
    if (!file.open(QIODevice::ReadOnly)) return {};
    return file.readAll();
}

TEST(ShippedBinary, HoldsNoTestHooks) {
    const QByteArray shipped = fileBytes(KELVRA_BINARY);
    const QByteArray testBuild = fileBytes(KELVRA_TESTHOOKS_BINARY);
    ASSERT_FALSE(shipped.isEmpty());
    ASSERT_FALSE(testBuild.isEmpty());
    for (const char* text : kHookTexts) {
        EXPECT_EQ(shipped.indexOf(text), -1) << text;
        // The tests' build has them, so the search above would find them.
        EXPECT_NE(testBuild.indexOf(text), -1) << text;
    }
}

// libavcodec and the hundred libraries it brings are opened only when the host preview or the mirror
// receiver's sound first needs them: neither build of the executable loads them at its start.
TEST(ShippedBinary, StartsWithoutTheDecoderLibraries) {
    for (const char* binary : {KELVRA_BINARY, KELVRA_TESTHOOKS_BINARY}) {
        QProcess ldd;
        ldd.start(QStringLiteral("ldd"), {QString::fromUtf8(binary)});
        ASSERT_TRUE(ldd.waitForFinished(30000)) << binary;
        const QByteArray libraries = ldd.readAllStandardOutput();
        ASSERT_TRUE(libraries.contains("libQt6Core")) << libraries.toStdString();
        EXPECT_FALSE(libraries.contains("libavcodec")) << binary;
    }
}

class ShippedBinaryInNamespace : public test::AppUnderTest {
protected:
    ShippedBinaryInNamespace() : AppUnderTest({.netnsTag = "s"}) {}
};

// With the tests' build these variables would send the search to port 9 of the fake's address, type
// the fake's PIN and connect it as soon as it answers, and quit once the window shows. The shipped
// program broadcasts its search on the system's port as always, lists the fake without connecting
// it, and keeps running.
TEST_F(ShippedBinaryInNamespace, IgnoresTheTestVariables) {
    ASSERT_NO_FATAL_FAILURE(startFake(
        FAKE_RECEIVER_BINARY, {"--name", "E2E Room", "--features", "140", "--password", "999723"}));
    test::LineReader& fakeOut = fakeOut_;

    startApp(KELVRA_BINARY, {{"KELVRA_TEST_SEARCH_TARGET", "10.20.1.20:9"},
                             {"KELVRA_TEST_TYPE_ENTRY", "999723"},
                             {"KELVRA_TEST_SESSION", "cast"},
                             {"KELVRA_STARTUP_PROBE", "1"}});
    ASSERT_TRUE(app_.waitForStarted(10000));

    // Two searches reach the fake's search port by broadcast; it answered the first one four
    // seconds before the second arrives, long after a typed PIN would have connected it.
    int datagrams = 0;
    ASSERT_TRUE(fakeOut.waitFor(
        [&](const QByteArray& l) {
            if (!l.startsWith("udp ")) return false;
            EXPECT_EQ(QByteArray::fromHex(l.mid(4)), SearchDatagram::search());
            return ++datagrams == 2;
        },
        20000))
        << appErrors();
    for (const QByteArray& line : fakeOut.lines())
        EXPECT_FALSE(line.startsWith("tcp ")) << "the fake was connected: " << line.toStdString();
    EXPECT_FALSE(app_.waitForFinished(0)) << "the window showed and the program quit";
    const QByteArray out = app_.readAllStandardOutput();
    EXPECT_FALSE(out.contains("kelvra-test")) << out.toStdString();
    EXPECT_FALSE(out.contains("kelvra-startup")) << out.toStdString();
}

}  // namespace
}  // namespace kelvra
