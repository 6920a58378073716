// A peer's text as the views show it: the characters that could change how it reads, the bound
// on its length, tooltips that stay text, and the fitting of names, file names and paragraphs to
// the room of a label.
#include <gtest/gtest.h>

#include <QFont>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QStringList>

#include "Global/PeerText.h"
#include "Others/PeerTextLabel.h"
#include "Others/DeviceInformationCellView.h"
#include "support/TestUtil.h"

using namespace kelvra;

namespace {

QString u(const char16_t* text) { return QString::fromUtf16(text); }

}  // namespace

TEST(PeerText, ShownKeepsTextAndNeutralisesWhatCouldReorderOrBreakIt) {
    struct Case {
        const char* name;
        QString in;
        QString out;
    } cases[] = {
        {"markup stays its characters", u(u"<b>x</b> & <img src=a>"), u(u"<b>x</b> & <img src=a>")},
        {"other scripts and marks", u(u"Salle \u05D0\u05D1 \u4F1A\u8BAE\u5BA4 \u200F\u00E9"),
         u(u"Salle \u05D0\u05D1 \u4F1A\u8BAE\u5BA4 \u200F\u00E9")},
        {"line feed, tab, NUL, DEL", u(u"a\nb\tc") + QChar(0) + u(u"d\u007F"),
         u(u"a\uFFFDb\uFFFDc\uFFFDd\uFFFD")},
        {"C1 control", u(u"a\u0085b"), u(u"a\uFFFDb")},
        {"right-to-left override", u(u"photo\u202Egpj.exe"), u(u"photo\uFFFDgpj.exe")},
        {"embeddings and isolates", u(u"\u202Aa\u202Cb\u2067c\u2069"), u(u"\uFFFDa\uFFFDb\uFFFDc\uFFFD")},
        {"line and paragraph separators", u(u"a\u2028b\u2029"), u(u"a\uFFFDb\uFFFD")},
        {"a pair stays, a lone half does not", u(u"\U0001F600 \xD800x \xDC00"),
         u(u"\U0001F600 \uFFFDx \uFFFD")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(peertext::shown(c.in), c.out);
    }
}

TEST(PeerText, ShownIsBoundedWithoutSplittingAPair) {
    const QString huge(100000, QLatin1Char('W'));
    const QString cut = peertext::shown(huge);
    EXPECT_EQ(cut.size(), peertext::kMaxShownLength);
    EXPECT_EQ(cut.back(), peertext::kEllipsis);
    // A pair that would straddle the bound goes whole.
    QString pairs = QString(peertext::kMaxShownLength - 2, QLatin1Char('a'));
    for (int i = 0; i < 10; ++i) pairs += u(u"\U0001F600");
    const QString shown = peertext::shown(pairs);
    EXPECT_LE(shown.size(), peertext::kMaxShownLength);
    EXPECT_FALSE(shown.at(shown.size() - 2).isHighSurrogate());
    EXPECT_EQ(peertext::shown(QString(peertext::kMaxShownLength, QLatin1Char('b'))).size(),
              peertext::kMaxShownLength);  // exactly the bound: nothing cut
}

TEST(PeerText, ToolTipIsEscapedTextWithBreakableWords) {
    const QString tip = peertext::toolTip("<h1>Session expired</h1>\n<img src=a>");
    EXPECT_TRUE(tip.startsWith("<p ")) << tip.toStdString();
    EXPECT_FALSE(tip.contains("<h1>") || tip.contains("<img"));
    EXPECT_TRUE(tip.contains(u(u"&lt;h1&gt;Session expired&lt;/h1&gt;\uFFFD&lt;img src=a&gt;")))
        << tip.toStdString();
    // 60 letters without a space get two break opportunities.
    EXPECT_EQ(peertext::toolTip(QString(60, 'W')).count(QChar(0x200B)), 2);
    EXPECT_EQ(peertext::breakable(u(u"ab cdef"), 3), u(u"ab cde\u200Bf"));
}

TEST(PeerTextFitting, NamesFileNamesAndParagraphsFitTheirRoom) {
    QFont font;
    font.setPointSize(12);
    const QFontMetrics metrics(font);
    const int room = 200;

    // A name that fits stays whole; a long one is cut at its end.
    EXPECT_EQ(fitPeerLine(metrics, "Room 4", room), "Room 4");
    const QString line = fitPeerLine(metrics, QString(3000, 'W'), room);
    EXPECT_LE(metrics.horizontalAdvance(line), room);
    EXPECT_EQ(line.back(), peertext::kEllipsis);

    // A file name is cut in its middle and keeps its extension.
    const QString file = fitPeerFileName(metrics, QString(3000, 'x') + ".pptx", room);
    EXPECT_LE(metrics.horizontalAdvance(file), room);
    EXPECT_TRUE(file.endsWith(".pptx")) << file.toStdString();
    EXPECT_TRUE(file.startsWith("xx"));
    EXPECT_TRUE(file.contains(peertext::kEllipsis));
    EXPECT_EQ(fitPeerFileName(metrics, "report.pdf", room), "report.pdf");
    // No usable extension: cut in the middle all the same.
    EXPECT_LE(metrics.horizontalAdvance(fitPeerFileName(metrics, QString(500, 'y'), room)), room);

    // A paragraph wraps at words, inside a word wider than the line, and stops at its last line.
    const QStringList words = fitPeerParagraph(font, "one two three", room, 4);
    EXPECT_EQ(words, QStringList{"one two three"});
    const QStringList lines = fitPeerParagraph(font, QString(3000, 'W'), room, 4);
    ASSERT_EQ(lines.size(), 4);
    for (const QString& l : lines) EXPECT_LE(metrics.horizontalAdvance(l), room) << l.toStdString();
    EXPECT_EQ(lines.back().back(), peertext::kEllipsis);
}

TEST(PeerTextFitting, ALabelShowsPlainTextAndFitsAgainWhenItsRoomChanges) {
    QLabel label;  // a label as layouts leave it: Qt::AutoText
    label.resize(150, 24);
    label.show();
    const QString name = "<b>Board</b> room with a rather long name";
    showPeerText(&label, name);
    EXPECT_EQ(label.textFormat(), Qt::PlainText);
    EXPECT_EQ(peerText(&label), name);
    EXPECT_TRUE(label.text().startsWith("<b>Board</b>"));
    EXPECT_TRUE(label.text().endsWith(peertext::kEllipsis));
    EXPECT_TRUE(label.toolTip().contains("&lt;b&gt;Board&lt;/b&gt;")) << label.toolTip().toStdString();
    // Its room no longer holds it at the width of the text it was fitted to.
    EXPECT_LE(label.minimumSizeHint().width(), 150);
    EXPECT_LE(label.minimumWidth(), 1);

    label.resize(2000, 24);  // room enough: the whole name, no tooltip
    EXPECT_EQ(label.text(), name);
    EXPECT_TRUE(label.toolTip().isEmpty());

    showPeerText(&label, "Other");  // a new text replaces the old one
    EXPECT_EQ(label.text(), "Other");
    EXPECT_EQ(peerText(&label), "Other");
}

// A row of a receiver list as the history shows it: the name's label, stretched by the row's
// layout inside a list, is cut to the room it gets, not to the room of the cell around it.
TEST(PeerTextFitting, ANameInAListRowIsCutToItsLabel) {
    QListWidget list;
    list.resize(860, 200);
    auto* row = new QWidget;
    auto* layout = new QHBoxLayout(row);
    auto* cell = new DeviceInformationCellView(row);
    cell->showDevice(QString(3000, 'W'), "10.0.0.99");
    layout->addWidget(cell, 1);
    layout->addWidget(new QLabel("25 years ago", row));
    auto* item = new QListWidgetItem(&list);
    item->setSizeHint(QSize(0, 60));
    list.setItemWidget(item, row);
    list.show();
    QLabel* name = cell->deviceName();
    ASSERT_TRUE(test::pumpUntil([&] {
        return name->isVisible() &&
               name->fontMetrics().horizontalAdvance(name->text()) <= name->contentsRect().width();
    })) << name->fontMetrics().horizontalAdvance(name->text()) << " in "
        << name->contentsRect().width();
    EXPECT_EQ(name->text().back(), peertext::kEllipsis);
}
