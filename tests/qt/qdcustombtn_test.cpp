// The hand-drawn button: corners by where they round on screen, the look, title placement and
// line styles (found as the pixels a line style adds, never by glyph shapes), and the mouse.
#include <QtTest>

#include <QImage>

#include "Others/QDCustomBtn.h"

using kelvra::QDCustomBtn;

namespace {

// A white parent: what the button leaves unpainted shows white in its picture.
struct Backdrop : QWidget {
    // The palette colour is painted only because auto-fill is on. Children inherit the palette, so
    // a button placed in this parent has white as its own window colour too.
    Backdrop() {
        QPalette p = palette();
        p.setColor(QPalette::Window, Qt::white);
        setPalette(p);
        setAutoFillBackground(true);
    }
};

// grab() renders the widget without it being shown. The fixed format makes the raw pixel values of
// two pictures directly comparable.
QImage picture(QWidget* w) { return w->grab().toImage().convertToFormat(QImage::Format_ARGB32); }

// Horizontal bands of pixels that differ between two pictures of the same size.
struct Band {
    // All bounds are inclusive. left and right start crossed, so the first pixel taken into
    // account replaces both.
    int top = 0, bottom = 0, left = INT_MAX, right = -1;
    QColor color;
};

// Scans row by row and joins neighbouring rows that differ into one band. If rows 30 and 31 each
// differ in 40 pixels and row 32 in none, the result is one band with top 30 and bottom 31. The
// first picture must be at least as large as the second, because its pixels are read at the second
// one's coordinates.
QList<Band> differingBands(const QImage& before, const QImage& after) {
    QList<Band> bands;
    bool open = false;
    for (int y = 0; y < after.height(); ++y) {
        int count = 0, left = INT_MAX, right = -1;
        QColor color;
        for (int x = 0; x < after.width(); ++x) {
            if (before.pixel(x, y) == after.pixel(x, y)) continue;
            ++count;
            left = std::min(left, x);
            right = std::max(right, x);
            color = after.pixelColor(x, y);
        }
        // A row with only one or two differing pixels counts as unchanged, and it also ends a band
        // that is open.
        if (count >= 3) {
            // The band's colour is fixed here, from the rightmost differing pixel of its first
            // row. Later rows widen the bounds but leave the colour alone.
            if (!open) bands.append(Band{y, y, left, right, color});
            Band& b = bands.last();
            b.bottom = y;
            b.left = std::min(b.left, left);
            b.right = std::max(b.right, right);
            open = true;
        } else {
            open = false;
        }
    }
    return bands;
}

// The bands a line style adds to an otherwise identical button.
QList<Band> lineBands(QDCustomBtn& button, int style) {
    // Starting from style 0 each time makes calls independent of the style set before, so one
    // button can be measured repeatedly. The button is left with the requested style.
    button.setTextUnderLineStyle(0);
    const QImage plain = picture(&button);
    button.setTextUnderLineStyle(style);
    return differingBands(plain, picture(&button));
}

}  // namespace

class QDCustomBtnTest : public QObject {
    Q_OBJECT

public:
    // Qt Test runs every test function on the same object, so counts carry over from one test to
    // the next. A test that checks withButton or withoutArgument sets it to zero first.
    int withButton = 0, withoutArgument = 0;
    int wrongArgumentCalls = 0;
    // Kept only to compare addresses. The buttons live on the stack of a test, so this must not be
    // dereferenced after that test ends.
    QObject* lastSender = nullptr;

public slots:
    // These are slots so that the button can call them by name. They stand apart from the private
    // slots because Qt Test runs those as tests.
    void tapped(QDCustomBtn* sender) {
        ++withButton;
        lastSender = sender;
    }
    void tappedPlain() { ++withoutArgument; }
    void wrongArgument(int) { ++wrongArgumentCalls; }

private slots:
    void corners_data();
    void corners();
    void defaultsAreLeftBlackOnNothing();
    void titleAlignment_data();
    void titleAlignment();
    void lineStyles();
    void pressedLookFallsBackPerProperty();
    void backgroundImageWinsOverColour();
    void releaseInsideSendsTheAction();
    void dragOutAndPressOutside();
    void targetThatDoesNotAnswer();
};

void QDCustomBtnTest::corners_data() {
    // The column type must match the type in QFETCH exactly, hence the qint64 casts in the rows.
    QTest::addColumn<qint64>("corners");
    QTest::addColumn<QList<bool>>("rounded");  // top left, top right, bottom left, bottom right
    QTest::newRow("square") << qint64(0) << QList<bool>{false, false, false, false};
    // -1 has every bit set, so the four corner bits 1, 2, 4 and 8 are all included.
    QTest::newRow("all") << qint64(-1) << QList<bool>{true, true, true, true};
    QTest::newRow("1 top left") << qint64(1) << QList<bool>{true, false, false, false};
    QTest::newRow("2 top right") << qint64(2) << QList<bool>{false, true, false, false};
    QTest::newRow("4 bottom left") << qint64(4) << QList<bool>{false, false, true, false};
    QTest::newRow("8 bottom right") << qint64(8) << QList<bool>{false, false, false, true};
    QTest::newRow("3 both top") << qint64(3) << QList<bool>{true, true, false, false};
    QTest::newRow("12 both bottom") << qint64(12) << QList<bool>{false, false, true, true};
    // Corners combine as bits: 5 is 1 + 4, top left and bottom left.
    QTest::newRow("5 both left") << qint64(5) << QList<bool>{true, false, true, false};
    QTest::newRow("15 every bit") << qint64(15) << QList<bool>{true, true, true, true};
}

void QDCustomBtnTest::corners() {
    QFETCH(qint64, corners);
    QFETCH(QList<bool>, rounded);
    Backdrop parent;
    // Declared after its parent so that it is destroyed first. In the opposite order the parent
    // would try to delete a button that lives on the stack.
    QDCustomBtn button(&parent);
    button.resize(80, 40);
    // A blank title puts no glyphs on the pixels sampled below.
    button.setDefaultTitle(QStringLiteral(" "));
    button.setDefaultBackgroundColor(Qt::red);
    button.setRadius(10);
    button.setRectCorners(corners);
    const QImage img = picture(&button);
    // One pixel in from each corner, in the order of the "rounded" column. With radius 10 the
    // arc's centre is at (10, 10), and the middle of pixel (1, 1) is about 12 away from it, so the
    // pixel is clearly outside the curve and not a blended edge.
    const QPoint cornerPixels[4] = {{1, 1}, {78, 1}, {1, 38}, {78, 38}};
    for (int i = 0; i < 4; ++i) {
        const QColor c = img.pixelColor(cornerPixels[i]);
        if (rounded[i])
            QCOMPARE(c, QColor(Qt::white));
        else
            QCOMPARE(c, QColor(Qt::red));
    }
    // Edges between the corners stay filled whatever the corners.
    for (const QPoint p : {QPoint(40, 0), QPoint(40, 39), QPoint(0, 20), QPoint(79, 20)})
        QCOMPARE(img.pixelColor(p), QColor(Qt::red));
}

void QDCustomBtnTest::defaultsAreLeftBlackOnNothing() {
    Backdrop parent;
    QDCustomBtn button(&parent);
    button.resize(160, 50);
    const QImage img = picture(&button);
    // Four corners and a point near the right end at mid-height, which a left-aligned title does
    // not reach. White there means no background was painted.
    for (const QPoint p :
         {QPoint(0, 0), QPoint(159, 0), QPoint(0, 49), QPoint(159, 49), QPoint(150, 25)})
        QCOMPARE(img.pixelColor(p), QColor(Qt::white));
    // The default title is there, at the left, in black: its underline shows where and in what.
    const QList<Band> bands = lineBands(button, QDCustomBtn::SingleUnderline);
    // A failed QCOMPARE leaves the test function, so the size check also protects the index into
    // bands below.
    QCOMPARE(bands.size(), 1);
    QCOMPARE(bands[0].left, 0);
    // The width of the title depends on the font, so only a range is checked: the line has a real
    // length and ends in the left half of the 160 pixels.
    QVERIFY(bands[0].right > 10 && bands[0].right < 80);
    QCOMPARE(bands[0].color, QColor(Qt::black));
    QVERIFY(bands[0].top > 25 && bands[0].bottom < 49);  // below the middle: under a centred line
}

void QDCustomBtnTest::titleAlignment_data() {
    QTest::addColumn<int>("alignment");
    QTest::newRow("0 left") << 0;
    QTest::newRow("1 centre") << 1;
    QTest::newRow("2 right") << 2;
    // Any value here other than 0 and 1 is expected to align right, not just 2.
    QTest::newRow("7 right") << 7;
}

void QDCustomBtnTest::titleAlignment() {
    QFETCH(int, alignment);
    Backdrop parent;
    QDCustomBtn button(&parent);
    button.resize(200, 40);
    button.setDefaultTitle(QStringLiteral("Align"));
    button.setTextAlignment(alignment);
    const QList<Band> bands = lineBands(button, QDCustomBtn::SingleUnderline);
    QCOMPARE(bands.size(), 1);
    // 199 is the last column of a button 200 wide, so a right gap of 0 means the line touches the
    // edge.
    const int leftGap = bands[0].left, rightGap = 199 - bands[0].right;
    // Centring tolerates one pixel because the space left over can be odd: 141 spare pixels split
    // into 70 and 71.
    if (alignment == 0)
        QCOMPARE(leftGap, 0);
    else if (alignment == 1)
        QVERIFY2(std::abs(leftGap - rightGap) <= 1,
                 qPrintable(QString::number(leftGap - rightGap)));
    else
        QVERIFY(rightGap <= 1);
    // Without this check, an underline across the full width would have both gaps at 0 and pass
    // for every alignment.
    QVERIFY(leftGap + rightGap > 100);  // the title is narrower than the button
}

void QDCustomBtnTest::lineStyles() {
    Backdrop parent;
    QDCustomBtn button(&parent);
    button.resize(200, 60);
    button.setDefaultTitle(QStringLiteral("Lines"));
    // Differs from the default black, so a line drawn in a fixed colour would be noticed.
    button.setDefaultTitleColor(QColor(0, 0, 255));

    const QList<Band> under = lineBands(button, QDCustomBtn::SingleUnderline);
    const QList<Band> doubleUnder = lineBands(button, QDCustomBtn::DoubleUnderline);
    const QList<Band> strike = lineBands(button, QDCustomBtn::SingleStrike);
    const QList<Band> doubleStrike = lineBands(button, QDCustomBtn::DoubleStrike);
    QCOMPARE(under.size(), 1);
    // Two bands also mean that there is a gap of at least one row between the lines; touching
    // lines would merge into one band.
    QCOMPARE(doubleUnder.size(), 2);
    // Where the strike crosses a glyph the pixel may already have the title colour and not count
    // as changed, so the checks on it compare rows and not left and right ends.
    QCOMPARE(strike.size(), 1);
    QCOMPARE(doubleStrike.size(), 2);
    // Values outside the known styles must draw the same picture as style 0.
    QCOMPARE(lineBands(button, 5).size(), 0);
    QCOMPARE(lineBands(button, -1).size(), 0);

    // Lines are in the title colour; the double underline starts where the single one is and
    // strike-through lies above the underline.
    for (const auto* set : {&under, &doubleUnder, &strike, &doubleStrike})
        for (const Band& b : *set) QCOMPARE(b.color, QColor(0, 0, 255));
    QCOMPARE(doubleUnder[0].top, under[0].top);
    QVERIFY(doubleUnder[1].top > under[0].bottom);
    QVERIFY(strike[0].bottom < under[0].top);
    // On whole numbers these mean "at or above" and "at or below": the double strike encloses the
    // rows of the single one. With a single strike on rows 30 to 31, the pair must start at row 30
    // or higher up and end at row 31 or lower down.
    QVERIFY(doubleStrike[0].top < strike[0].top + 1 &&
            doubleStrike[1].bottom > strike[0].bottom - 1);
    QVERIFY(doubleStrike[1].bottom < under[0].top);
}

void QDCustomBtnTest::pressedLookFallsBackPerProperty() {
    Backdrop parent;
    QDCustomBtn button(&parent);
    button.resize(120, 40);
    button.setDefaultTitle(QStringLiteral("Press"));
    button.setDefaultBackgroundColor(Qt::green);
    // The title colour is the only pressed property set, so everything else has to come from the
    // default look.
    button.setSelectedTitleColor(QColor(0, 0, 255));
    button.setTextUnderLineStyle(QDCustomBtn::SingleUnderline);
    const QImage normal = picture(&button);
    button.setMouseDown(true);
    const QImage pressed = picture(&button);
    // Only the title colour changes: the background and the title's place stay.
    QCOMPARE(pressed.pixelColor(119, 0), QColor(Qt::green));
    QVERIFY(!differingBands(normal, pressed).isEmpty());
    button.setMouseDown(false);
    button.setTextUnderLineStyle(0);
    // Each state is measured against a plain picture taken in that same state. The change of title
    // colour therefore cancels out and only the line remains.
    const QList<Band> normalUnderline = lineBands(button, QDCustomBtn::SingleUnderline);
    QCOMPARE(normalUnderline.size(), 1);
    button.setMouseDown(true);
    const QList<Band> pressedUnderline = lineBands(button, QDCustomBtn::SingleUnderline);
    QCOMPARE(pressedUnderline.size(), 1);
    QCOMPARE(pressedUnderline[0].left, normalUnderline[0].left);
    QCOMPARE(pressedUnderline[0].right, normalUnderline[0].right);
    QCOMPARE(pressedUnderline[0].top, normalUnderline[0].top);
    QCOMPARE(normalUnderline[0].color, QColor(Qt::black));
    QCOMPARE(pressedUnderline[0].color, QColor(0, 0, 255));
}

void QDCustomBtnTest::backgroundImageWinsOverColour() {
    QPixmap tile(4, 4);
    tile.fill(Qt::green);
    Backdrop parent;
    QDCustomBtn button(&parent);
    button.resize(60, 30);
    button.setDefaultTitle(QStringLiteral(" "));
    button.setDefaultBackgroundColor(Qt::red);
    button.setDefaultBackgroundImage(tile);
    // A spot near the top right corner, far beyond a 4 by 4 image placed at the top left, so green
    // here shows that the image covers more than its own size.
    QCOMPARE(picture(&button).pixelColor(58, 2), QColor(Qt::green));
    // Pressed, with only a pressed colour: the default image still comes first.
    button.setSelectedBackgroundColor(Qt::blue);
    button.setMouseDown(true);
    QCOMPARE(picture(&button).pixelColor(58, 2), QColor(Qt::green));
    // A pressed image of its own replaces it.
    QPixmap pressedTile(4, 4);
    pressedTile.fill(Qt::yellow);
    button.setSelectedBackgroundImage(pressedTile);
    QCOMPARE(picture(&button).pixelColor(58, 2), QColor(Qt::yellow));
}

void QDCustomBtnTest::releaseInsideSendsTheAction() {
    withButton = withoutArgument = 0;
    Backdrop parent;
    QDCustomBtn button(&parent);
    button.resize(100, 40);
    button.setTarget(this);
    button.setAction("tapped");
    // Press and release are sent separately so that the state in between can be checked. They hit
    // different points, since the release only has to fall inside the button.
    QTest::mousePress(&button, Qt::LeftButton, {}, QPoint(50, 20));
    QVERIFY(button.mouseDown());
    QCOMPARE(withButton, 0);
    QTest::mouseRelease(&button, Qt::LeftButton, {}, QPoint(60, 25));
    QVERIFY(!button.mouseDown());
    QCOMPARE(withButton, 1);
    QCOMPARE(lastSender, &button);

    button.setAction("tappedPlain");
    QTest::mouseClick(&button, Qt::LeftButton, {}, QPoint(5, 5));
    QCOMPARE(withoutArgument, 1);
    // The old action must not run as well once a new one is set; the target stays the same.
    QCOMPARE(withButton, 1);

    // A release without a press sends nothing.
    QTest::mouseRelease(&button, Qt::LeftButton, {}, QPoint(5, 5));
    QCOMPARE(withoutArgument, 1);
}

void QDCustomBtnTest::dragOutAndPressOutside() {
    withButton = 0;
    Backdrop parent;
    QDCustomBtn button(&parent);
    button.resize(100, 40);
    button.setTarget(this);
    button.setAction("tapped");
    QTest::mousePress(&button, Qt::LeftButton, {}, QPoint(50, 20));
    QVERIFY(button.mouseDown());
    // The button is 100 wide, so x 150 is outside: the press ends but the action is not sent.
    QTest::mouseRelease(&button, Qt::LeftButton, {}, QPoint(150, 20));
    QVERIFY(!button.mouseDown());
    QCOMPARE(withButton, 0);
    // The right and bottom edges lie outside.
    QTest::mouseRelease(&button, Qt::LeftButton, {}, QPoint(100, 20));
    // Columns run from 0 to 99, which makes x 100 the first one outside. The event goes straight
    // to the widget, so the button itself has to turn it down.
    QTest::mousePress(&button, Qt::LeftButton, {}, QPoint(100, 20));
    QVERIFY(!button.mouseDown());
    QTest::mousePress(&button, Qt::LeftButton, {}, QPoint(-1, 20));
    QVERIFY(!button.mouseDown());
    // This release is inside, but the press before it was not accepted, so it must not count as a
    // click.
    QTest::mouseRelease(&button, Qt::LeftButton, {}, QPoint(10, 10));
    QCOMPARE(withButton, 0);
}

void QDCustomBtnTest::targetThatDoesNotAnswer() {
    withButton = withoutArgument = 0;
    Backdrop parent;
    QDCustomBtn button(&parent);
    button.resize(100, 40);
    button.setTarget(this);
    button.setAction("noSuchAction");
    QTest::mouseClick(&button, Qt::LeftButton, {}, QPoint(50, 20));
    // The pressed state has to end even when the action finds no receiver.
    QVERIFY(!button.mouseDown());
    // A method of that name whose argument cannot be the button is no answer either.
    button.setAction("wrongArgument");
    QTest::mouseClick(&button, Qt::LeftButton, {}, QPoint(50, 20));
    QCOMPARE(wrongArgumentCalls, 0);
    // A target that has gone away receives nothing.
    auto* gone = new QDCustomBtnTest;
    // The target is deleted after it was set, so the button is left holding one that no longer
    // exists. The click must neither reach it nor go to the earlier target, whose counters are
    // checked below.
    button.setTarget(gone);
    button.setAction("tapped");
    delete gone;
    QTest::mouseClick(&button, Qt::LeftButton, {}, QPoint(50, 20));
    QCOMPARE(withButton + withoutArgument, 0);
}

// Supplies the main function with the application object that widgets need. The .moc include
// belongs with it, because the Q_OBJECT class is defined in this source file.
QTEST_MAIN(QDCustomBtnTest)
#include "qdcustombtn_test.moc"
