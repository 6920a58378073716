// The row separators, the two text cells, the click-swallowing overlay and the one-button tip
// window.
#include <QtTest>

#include <QEnterEvent>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QStyle>

#include "Others/CustomTextFieldCell.h"
#include "Others/FlatButton.h"
#include "Others/IgnoreMouseView.h"
#include "Others/OtherTipWindowController.h"
#include "Others/TableRowView.h"
#include "Others/VerticalTextFieldCell.h"

using namespace kelvra;

namespace {

struct Backdrop : QWidget {
    // The colour can be chosen because the highlighted text test needs a dark ground to make white
    // letters visible.
    explicit Backdrop(QColor color = Qt::white) {
        QPalette p = palette();
        p.setColor(QPalette::Window, color);
        setPalette(p);
        setAutoFillBackground(true);
    }
};

QImage picture(QWidget* w) { return w->grab().toImage().convertToFormat(QImage::Format_ARGB32); }

// Counts the pixels for which `test` holds.
int countPixels(const QImage& img, const std::function<bool(const QColor&)>& test,
                QRect area = QRect()) {
    // A null rectangle, the default, stands for the whole picture.
    if (area.isNull()) area = img.rect();
    int n = 0;
    // QRect's bottom() and right() are the last row and column inside it, hence the inclusive
    // comparisons.
    for (int y = area.top(); y <= area.bottom(); ++y)
        for (int x = area.left(); x <= area.right(); ++x)
            if (test(img.pixelColor(x, y))) ++n;
    return n;
}

}  // namespace

class SmallControlsTest : public QObject {
    Q_OBJECT

private slots:
    void rowSeparators_data();
    void rowSeparators();
    void verticalCellCentresItsText();
    void verticalCellTallTextKeepsTheBaseRectangle();
    void verticalCellHighlightedOnDarkIsWhite();
    void customCellColoursAndInset();
    void overlaySwallowsClicksNotKeys();
    void tipWindowIsOneAndItsButtonCloses();
};

// Only row 0 has a line along its top. Row -1 checks that a negative number is not taken for the
// first row.
void SmallControlsTest::rowSeparators_data() {
    QTest::addColumn<qint64>("row");
    QTest::addColumn<bool>("topLine");
    QTest::newRow("row 0") << qint64(0) << true;
    QTest::newRow("row 1") << qint64(1) << false;
    QTest::newRow("row 7") << qint64(7) << false;
    QTest::newRow("row -1") << qint64(-1) << false;
}

void SmallControlsTest::rowSeparators() {
    QFETCH(qint64, row);
    QFETCH(bool, topLine);
    Backdrop list;
    list.resize(300, 57);
    TableRowView view(row, &list);
    view.resize(300, 57);
    const QImage img = picture(&view);
    const QColor grey(235, 235, 235), white(Qt::white);
    // Both ends and the middle, so a line that stops short of an edge is noticed. Rows 3 and 53
    // lie just beyond the lines and must still be white.
    for (int x : {0, 150, 299}) {
        QCOMPARE(img.pixelColor(x, 56), grey);  // every row: along the bottom edge
        QCOMPARE(img.pixelColor(x, 0), topLine ? grey : white);
        QCOMPARE(img.pixelColor(x, 28), white);
        QCOMPARE(img.pixelColor(x, 53), white);
        QCOMPARE(img.pixelColor(x, 3), white);
    }
    // 1.5 points thick: the next pixel row in is half covered.
    const QColor half = img.pixelColor(100, 55);
    // Half of 235 over white 255 gives about 245. The check allows any value strictly between the
    // two, since the exact rounding does not matter.
    QVERIFY(half.red() > 235 && half.red() < 255);
}

void SmallControlsTest::verticalCellCentresItsText() {
    Backdrop w;
    VerticalTextFieldCell cell(&w);
    QFont f = cell.font();
    f.setPixelSize(14);
    cell.setFont(f);
    cell.setText(QStringLiteral("One line"));
    cell.resize(200, 100);
    const QRect r = cell.titleRectForBounds(cell.rect());
    // The expected height is worked out independently of the cell, in a rectangle tall enough not
    // to limit it.
    const int h = QFontMetrics(f)
                      .boundingRect(QRect(0, 0, 200, 1000), Qt::TextSingleLine, cell.text())
                      .height();
    QCOMPARE(r.height(), h);
    // Integer division rounds the top down: with a text height of 17 it is (100 - 17) / 2 = 41.
    QCOMPARE(r.top(), (100 - h) / 2);
    QCOMPARE(r.left(), 0);
    QCOMPARE(r.width(), 200);
    // Without text the rectangle shrinks to the middle.
    cell.setText(QString());
    // The height is 0, so the top is 100 / 2 = 50 while the full width stays.
    QCOMPARE(cell.titleRectForBounds(cell.rect()), QRect(0, 50, 200, 0));
}

void SmallControlsTest::verticalCellTallTextKeepsTheBaseRectangle() {
    Backdrop w;
    VerticalTextFieldCell cell(&w);
    cell.setWordWrap(true);
    cell.setText(
        QStringLiteral("many words that wrap onto several lines in a narrow and low label"));
    // Too small for the wrapped text. Centring text 60 high in 20 would put its top at -20, so the
    // cell is expected to return its plain contents rectangle instead.
    cell.resize(60, 20);
    QCOMPARE(cell.titleRectForBounds(cell.rect()), cell.contentsRect());
}

void SmallControlsTest::verticalCellHighlightedOnDarkIsWhite() {
    Backdrop w(Qt::black);
    VerticalTextFieldCell cell(&w);
    QPalette p = cell.palette();
    p.setColor(QPalette::WindowText, Qt::red);
    cell.setPalette(p);
    QFont f = cell.font();
    f.setPixelSize(20);
    cell.setFont(f);
    cell.setText(QStringLiteral("MMMM"));
    cell.resize(200, 60);
    // On black, the soft edges of red letters are darker reds with hardly any green or blue. The
    // limits accept those shades and leave out the background.
    const auto reddish = [](const QColor& c) {
        return c.red() > 80 && c.green() < 40 && c.blue() < 40;
    };
    // Needs all three channels to be bright, which no shade of red on black reaches, so no pixel
    // counts as both.
    const auto whitish = [](const QColor& c) {
        return c.red() > 80 && c.green() > 80 && c.blue() > 80;
    };

    QImage img = picture(&cell);
    QVERIFY(countPixels(img, reddish) > 0);
    QCOMPARE(countPixels(img, whitish), 0);

    // Highlighted alone, or an emphasised background alone, keeps the colour.
    cell.setHighlighted(true);
    QVERIFY(countPixels(picture(&cell), reddish) > 0);
    cell.setHighlighted(false);
    cell.setBackgroundStyle(VerticalTextFieldCell::EmphasizedBackground);
    QVERIFY(countPixels(picture(&cell), reddish) > 0);

    // The emphasised background is still set from the step before, so now both conditions hold and
    // the red must give way completely.
    cell.setHighlighted(true);
    img = picture(&cell);
    QCOMPARE(countPixels(img, reddish), 0);
    QVERIFY(countPixels(img, whitish) > 0);
}

void SmallControlsTest::customCellColoursAndInset() {
    Backdrop w;
    w.resize(240, 60);
    // Owned by the window, which deletes it at the end of the test.
    auto* cell = new CustomTextFieldCell(&w);
    cell->setFrame(false);
    QFont f = cell->font();
    f.setPixelSize(14);
    cell->setFont(f);
    cell->setGeometry(10, 10, 200, 40);
    cell->setViewBackgroundColor(QColor(0, 128, 0));
    cell->setInsertionPointColor(QColor(255, 0, 0));
    w.show();
    // The cell can only take the keyboard focus, and with it show a caret, once its window is
    // active.
    QVERIFY(QTest::qWaitForWindowActive(&w));
    cell->setFocus();
    QVERIFY(cell->hasFocus());

    // The text lies in the bounds inset by d on each side.
    const QFontMetricsF fm(f);
    // For an ascent of 13 and a descent of 3, d is 20 - (13 - 3) = 10, and the text gets the
    // middle 20 of the 40 rows. floor matters for large fonts: -0.5 becomes -1, where a plain cast
    // would give 0.
    const int d = int(std::floor(40 / 2.0 - (fm.ascent() - fm.descent())));
    QCOMPARE(cell->adjustedFrameToVerticallyCenterText(QRectF(0, 0, 200, 40)),
             QRectF(0, d, 200, 40 - 2 * d));
    // d turns negative when the font is too tall for the cell; the margins stop at 0.
    QCOMPARE(cell->textMargins().top(), std::max(0, d));
    QCOMPARE(cell->textMargins().bottom(), std::max(0, d));

    // Background in its colour; the caret in the caret colour, and no other caret drawn.
    const QRect caret = cell->insertionPointRect();
    QVERIFY(!caret.isEmpty());
    const QImage img = picture(cell);
    const QColor green(0, 128, 0), red(255, 0, 0);
    QCOMPARE(img.pixelColor(2, 2), green);
    QCOMPARE(img.pixelColor(caret.center()), red);
    const auto other = [&](const QColor& c) { return c != green && c != red; };
    // The cell holds no text, so background and caret are all there is to draw. Any third colour
    // would be a frame or a second caret.
    QCOMPARE(countPixels(img, other), 0);
    // A cursor width of 0 in the cell's style keeps the base line edit from drawing its own caret
    // beside the coloured one.
    QCOMPARE(cell->style()->pixelMetric(QStyle::PM_TextCursorWidth), 0);
    // The caret sits inside the adjusted frame.
    QVERIFY(caret.top() >= d - 1 && caret.bottom() <= 40 - d);

    // Without a caret colour the base caret comes back, where the cell drew its own.
    cell->setInsertionPointColor(QColor());
    QVERIFY(cell->insertionPointRect().isEmpty());
    // The base caret blinks, so one picture may catch it while it is off. The check is repeated
    // until it shows.
    QTRY_VERIFY(countPixels(picture(cell), other) > 0);
    const QImage plain = picture(cell);
    // Two rows are left out at each end because the base caret need not be exactly as tall. In the
    // rows between, it must stand in the same column and be thin enough to leave the background
    // two pixels to either side untouched.
    for (int y = caret.top() + 2; y < caret.bottom() - 2; ++y) {
        QVERIFY(other(plain.pixelColor(caret.left(), y)));
        QCOMPARE(plain.pixelColor(caret.left() - 2, y), green);
        QCOMPARE(plain.pixelColor(caret.right() + 2, y), green);
    }
}

void SmallControlsTest::overlaySwallowsClicksNotKeys() {
    Backdrop window;
    window.resize(300, 200);
    auto* button = new QPushButton(QStringLiteral("Under"), &window);
    button->setGeometry(10, 10, 120, 30);
    auto* edit = new QLineEdit(&window);
    edit->setGeometry(10, 60, 200, 30);
    QSignalSpy clicks(button, &QAbstractButton::clicked);
    window.show();
    QVERIFY(QTest::qWaitForWindowActive(&window));
    edit->setFocus();

    // A child created after its window was shown stays hidden until show() is called, and raise()
    // makes sure it lies above the button and the text field.
    auto* overlay = new IgnoreMouseView(&window);
    overlay->setGeometry(window.rect());
    overlay->show();
    overlay->raise();

    // Sent to the window and not to the button, so that Qt itself looks up the widget under the
    // pointer. Events sent to the button directly would bypass the overlay. The point (60, 25) is
    // inside the button's area.
    QTest::mouseClick(window.windowHandle(), Qt::LeftButton, {}, QPoint(60, 25));
    QTest::mouseDClick(window.windowHandle(), Qt::LeftButton, {}, QPoint(60, 25));
    QTest::mouseClick(window.windowHandle(), Qt::RightButton, {}, QPoint(60, 25));
    QCOMPARE(clicks.count(), 0);
    // Keys go to the widget with the focus, which the text field got before the overlay appeared.
    // They arrive only if the overlay has not taken the focus.
    QTest::keyClick(window.windowHandle(), Qt::Key_A);
    QTest::keyClick(window.windowHandle(), Qt::Key_B);
    QCOMPARE(edit->text(), QStringLiteral("ab"));
    QVERIFY(edit->hasFocus());
    // It is clear: what lies under it shows.
    QCOMPARE(window.grab().toImage().pixelColor(250, 150), QColor(Qt::white));

    // Taken away, clicks reach the window again.
    overlay->hide();
    QTest::mouseClick(window.windowHandle(), Qt::LeftButton, {}, QPoint(60, 25));
    // The same point now clicks the button, which shows that the overlay, and not a missed
    // position, kept the count at 0 before.
    QCOMPARE(clicks.count(), 1);
}

void SmallControlsTest::tipWindowIsOneAndItsButtonCloses() {
    // The shared window is not created by the test and is not deleted here.
    OtherTipWindowController* tip = OtherTipWindowController::sharedOtherTipWindow();
    QVERIFY(tip);
    QCOMPARE(OtherTipWindowController::sharedOtherTipWindow(), tip);
    QVERIFY(tip->otherTipWindow_textLabel());
    QVERIFY(tip->otherTipWindow_button());

    // Two unrelated identifiers show that the button closes the window whatever its identifier is.
    // The second round also shows that a closed window can be opened again.
    for (const QString& identifier :
         {QStringLiteral("noNeedUpdate"), QStringLiteral("anything at all")}) {
        tip->show();
        QVERIFY(QTest::qWaitForWindowExposed(tip));
        tip->otherTipWindow_textLabel()->setText(QStringLiteral("Already the newest version"));
        tip->otherTipWindow_button()->setText(QStringLiteral("OK"));
        tip->otherTipWindow_button()->setIdentifier(identifier);
        QCOMPARE(tip->grab().toImage().pixelColor(2, 2), QColor(Qt::white));
        FlatButton* button = tip->otherTipWindow_button();
        // Tells the button that the pointer has entered before the click is sent. sendEvent
        // delivers at once, so the event can live on the stack.
        QEnterEvent enter(QPointF(5, 5), QPointF(5, 5), QPointF(5, 5));
        QCoreApplication::sendEvent(button, &enter);
        QTest::mouseClick(button, Qt::LeftButton, {}, QPoint(5, 5));
        QVERIFY(!tip->isVisible());
    }
    // Closing only hides the window: the shared instance must still be the same one.
    QCOMPARE(OtherTipWindowController::sharedOtherTipWindow(), tip);
}

QTEST_MAIN(SmallControlsTest)
#include "small_controls_test.moc"
