// The file offer's path and MIME rules, and the cleaning of a name the receiver offers.
#include "FileTransfer/ShareOffer.h"

#include <gtest/gtest.h>

#include "Global/ControlCommand.h"
#include "Global/KelvraGlobal.h"

using namespace kelvra;
using namespace kelvra::shareoffer;

TEST(ShareOffer, PathOfALocalFile) {
    struct Case {
        const char* path;
        const char* decoded;
        // The decoded path as percent-encoded UTF-8 with its slashes left alone. "Ü" is the bytes
        // C3 9C and so becomes %C3%9C. A real percent sign becomes %25, otherwise decoding would
        // read it as the start of an escape.
        const char* wire;
    } cases[] = {
        // The boot volume: its entry, then the absolute path; a space becomes %20.
        {"/home/ann/a.pdf", "/File System/home/ann/a.pdf", "/File%20System/home/ann/a.pdf"},
        {"/home/ann/Meeting notes.docx", "/File System/home/ann/Meeting notes.docx",
         "/File%20System/home/ann/Meeting%20notes.docx"},
        {"/home/ann/Ünïcode 100%.txt", "/File System/home/ann/Ünïcode 100%.txt",
         "/File%20System/home/ann/%C3%9Cn%C3%AFcode%20100%25.txt"},
        {"/tmp/a#b?c&d.txt", "/File System/tmp/a#b?c&d.txt",
         "/File%20System/tmp/a%23b%3Fc%26d.txt"},
        // Made clean first.
        {"/home//ann/./x/../a.pdf", "/File System/home/ann/a.pdf", "/File%20System/home/ann/a.pdf"},
        // Removable volumes keep the form of another volume: the volume's folder first.
        {"/media/ann/USB STICK/slides.pptx", "/USB STICK/slides.pptx", "/USB%20STICK/slides.pptx"},
        {"/media/CARD/dir/a.png", "/CARD/dir/a.png", "/CARD/dir/a.png"},
        {"/run/media/ann/DISK/a.png", "/DISK/a.png", "/DISK/a.png"},
        // Another user's folder below /media is a volume name like any other.
        {"/media/bob/DISK/a.png", "/bob/DISK/a.png", "/bob/DISK/a.png"},
        // A file straight in /media or /run/media has no volume folder: the boot volume's form.
        {"/media/a.png", "/File System/media/a.png", "/File%20System/media/a.png"},
        {"/run/media/ann/a.png", "/File System/run/media/ann/a.png",
         "/File%20System/run/media/ann/a.png"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        const OfferPath p = offerPathForFile(QString::fromUtf8(c.path), QStringLiteral("ann"));
        EXPECT_EQ(p.decoded, QString::fromUtf8(c.decoded));
        EXPECT_EQ(p.wire, QString::fromUtf8(c.wire));
        // The offer command separates path and MIME type by one space, so a bare space here would
        // end the path early.
        EXPECT_FALSE(p.wire.contains(QLatin1Char(' ')));
    }
}

TEST(ShareOffer, MimeTypeIsLookedUpByTheDottedExtensionAsItStands) {
    const QHash<QString, QString> mimes = KelvraGlobal::getAllMimeType();
    struct Case {
        const char* path;
        QString expected;
    } cases[] = {
        {"/home/ann/a.pdf", mimes.value(QStringLiteral(".pdf"))},
        {"/home/ann/a.PDF", mimes.value(QStringLiteral(".PDF"), QStringLiteral("*/*"))},
        {"/home/ann/README", QStringLiteral("*/*")},
        {"/home/ann.d/README", QStringLiteral("*/*")},  // the last dot is in a folder's name
        {"/home/ann/a.unknownext", QStringLiteral("*/*")},
    };
    // If the table had no ".pdf", the first row would expect an empty string and could pass on an
    // empty result. The test ends here instead.
    ASSERT_FALSE(cases[0].expected.isEmpty());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(mimeTypeForFile(QString::fromUtf8(c.path), mimes), c.expected);
    }
}

TEST(ShareOffer, OfferCommandFraming) {
    const std::optional<ControlCommand> c = ControlCommand::openFile(
        QStringLiteral("/File%20System/home/a.pdf"), QStringLiteral("application/pdf"));
    ASSERT_TRUE(c);
    // The command's name stands on its own line, the Open line carries path and type as they were
    // passed in, and an empty line closes the command.
    EXPECT_EQ(c->bytes,
              QByteArray("Openfile\r\nOpen /File%20System/home/a.pdf application/pdf\r\n\r\n"));
    EXPECT_EQ(c->tag, 0);
    EXPECT_EQ(c->writeTimeout, ControlCommand::kNoTimeout);
    // A line break within the path would end the Open line early and make the rest a line of its
    // own, so no command is built at all.
    EXPECT_FALSE(ControlCommand::openFile(QStringLiteral("/a\r\nb"), QStringLiteral("*/*")));
}

// Both kinds of slash separate folders, and the last usable part is kept: "dir/.." gives "dir"
// because ".." is passed over as a name. Outer spaces, control characters and direction marks are
// dropped. When nothing is left the name becomes "file", so the result is not empty in any row.
TEST(ShareOffer, OfferedNameIsOnlyAName) {
    struct Case {
        const char* offered;
        const char* expected;
    } cases[] = {
        {"report.pdf", "report.pdf"},
        {"../../.ssh/authorized_keys", "authorized_keys"},
        {"..\\..\\windows\\evil.exe", "evil.exe"},
        {"/etc/passwd", "passwd"},
        {"dir/..", "dir"},
        {"..", "file"},
        {"", "file"},
        {"  spaced name.txt  ", "spaced name.txt"},
        {"a\nb\tc.txt", "abc.txt"},
        {"a..b.txt", "a..b.txt"},  // dots inside a name are part of it
        {"photo\u202Egpj.exe", "photogpj.exe"},  // no override turns it into "photoexe.jpg"
        {"\u2067cv\u2069.pdf", "cv.pdf"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.offered);
        EXPECT_EQ(safeFileName(QString::fromUtf8(c.offered)), QString::fromUtf8(c.expected));
    }
}

// The limit is 255 bytes of UTF-8. The last extension is set aside first and the stem is cut to
// whole characters in the room that remains: ".pptx" takes 5 bytes and leaves 250 letters "a". An
// extension that would fill the limit by itself is not kept, and the name is then simply cut at
// 255.
TEST(ShareOffer, ALongNameIsShortenedToFitKeepingItsExtension) {
    const QString a300 = QString(300, QLatin1Char('a'));
    // With ".txt" taking 4 bytes, 251 remain. That is room for 125 letters of 2 bytes, 254 bytes
    // in all, and the odd byte stays unused.
    const QString u200 = QString(200, QChar(0x00FC));          // "ü": 2 bytes each
    QString emoji;
    // Each emoji is two QChars but 4 bytes. Beside ".png" 62 of them fit (248 + 4 = 252 bytes) and
    // a 63rd would make 256, hence left(2 * 62) in the expected name.
    for (int i = 0; i < 100; ++i) emoji += QString::fromUcs4(U"\U0001F600");  // 4 bytes each
    struct Case {
        const char* what;
        QString name;
        QString expected;
    } cases[] = {
        {"fits", QStringLiteral("report.pdf"), QStringLiteral("report.pdf")},
        {"exactly 255 bytes", QString(251, QLatin1Char('a')) + ".pdf",
         QString(251, QLatin1Char('a')) + ".pdf"},
        {"one byte too long", QString(252, QLatin1Char('a')) + ".pdf",
         QString(251, QLatin1Char('a')) + ".pdf"},
        {"long", a300 + ".pptx", QString(250, QLatin1Char('a')) + ".pptx"},
        {"two-byte letters", u200 + ".txt", QString(125, QChar(0x00FC)) + ".txt"},
        {"four-byte letters", emoji + ".png", emoji.left(2 * 62) + ".png"},
        {"no extension", a300, QString(255, QLatin1Char('a'))},
        {"an extension too long to keep", "a." + a300, ("a." + a300).left(255)},
        {"two extensions: the last stays", a300 + ".tar.gz", QString(252, QLatin1Char('a')) + ".gz"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const QString fitted = fitFileName(c.name);
        EXPECT_EQ(fitted, c.expected);
        // Counted after conversion, because size() of the QString counts UTF-16 units: 125 "ü" are
        // 125 units but 250 bytes.
        EXPECT_LE(fitted.toUtf8().size(), 255);
        EXPECT_FALSE(fitted.toUtf8().contains("\xEF\xBF\xBD"));  // no character cut in half
    }
}
