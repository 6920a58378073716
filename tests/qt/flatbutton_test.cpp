// The layer-drawn flat button: the placement tables of image and title, the colour animations
// (stepped, never waited for), the mouse, the "connectButton" hover colours and the drawing.
#include <QtTest>

#include <QEnterEvent>
#include <QImage>
#include <QMouseEvent>
#include <QSignalSpy>
#include <QVariantAnimation>

#include <cmath>
#include <functional>

#include "Others/FlatButton.h"

using kelvra::FlatButton;

namespace {

// The keys of the four animated layer colours. The loops that finish or look for animations go
// through this list, so a key missing here would go unchecked.
const char* const kAllKeys[] = {FlatButton::kBorderColor, FlatButton::kBackgroundColor,
                                FlatButton::kImageColor, FlatButton::kTitleColor};

// All eight colours differ, so a drawn pixel shows both which layer it belongs to and which look
// it has. A pair of equal colours would also start no animation.
const QColor kBorderNormal(10, 20, 30), kBorderHigh(200, 0, 0);
const QColor kBackNormal(0, 160, 0), kBackHigh(0, 0, 160);
const QColor kImageNormal(255, 0, 255), kImageHigh(0, 255, 255);
const QColor kTitleNormal(90, 90, 90), kTitleHigh(250, 250, 250);

// Runs every animation of the button to its end.
void finishAnimations(FlatButton& b) {
    // Sets the time by hand instead of waiting for the event loop, which makes the end colour
    // visible at once. A key without an animation gives null and is skipped.
    for (const char* key : kAllKeys)
        if (QVariantAnimation* a = b.animationForKey(key)) a->setCurrentTime(a->duration());
}

void giveColors(FlatButton& b) {
    // The durations are in seconds, while the animations count milliseconds: 0.2 becomes 200 and
    // 0.4 becomes 400.
    b.setOnAnimateDuration(0.2);
    b.setOffAnimateDuration(0.4);
    b.setBorderNormalColor(kBorderNormal);
    b.setBorderHighlightColor(kBorderHigh);
    b.setBackgroundNormalColor(kBackNormal);
    b.setBackgroundHighlightColor(kBackHigh);
    b.setImageNormalColor(kImageNormal);
    b.setImageHighlightColor(kImageHigh);
    b.setTitleNormalColor(kTitleNormal);
    b.setTitleHighlightColor(kTitleHigh);
    // Leaves the button settled in its present look, so that a later change starts from known
    // colours.
    finishAnimations(b);
}

// Calls the button's own handling directly, without moving the real pointer. This also sets the
// shared flag that a press needs.
void enter(QWidget* w) {
    QEnterEvent e(QPointF(1, 1), QPointF(1, 1), QPointF(1, 1));
    QCoreApplication::sendEvent(w, &e);
}

void leave(QWidget* w) {
    QEvent e(QEvent::Leave);
    QCoreApplication::sendEvent(w, &e);
}

// A move with no button as its cause but the left one held, which is how a drag arrives.
void dragTo(QWidget* w, QPoint p) {
    QMouseEvent e(QEvent::MouseMove, p, w->mapToGlobal(p), Qt::NoButton, Qt::LeftButton,
                  Qt::NoModifier);
    QCoreApplication::sendEvent(w, &e);
}

// A plain white parent, so that rounded corners and half opacity are compared with a known colour.
struct Backdrop : QWidget {
    Backdrop() {
        QPalette p = palette();
        p.setColor(QPalette::Window, Qt::white);
        setPalette(p);
        setAutoFillBackground(true);
    }
};

// Compares the four channels one by one, alpha included. The tolerance takes up the rounding of
// blending and of stepping an animation.
bool near(const QColor& a, const QColor& b, int tolerance = 2) {
    return std::abs(a.red() - b.red()) <= tolerance &&
           std::abs(a.green() - b.green()) <= tolerance &&
           std::abs(a.blue() - b.blue()) <= tolerance &&
           std::abs(a.alpha() - b.alpha()) <= tolerance;
}

// The geometry that the placement tables give, written out for one case.
struct Place {
    // The arguments are the width and height of the button, of the image and of the title, then
    // the spacing. The functions are left unset when the layer is not expected at all, which the
    // test checks before calling them.
    std::function<double(double W, double H, double iw, double ih, double tw, double th, double s)>
        x, y;
};

}  // namespace

// Lets a Place travel through QVariant in a test table. It stands outside the namespace because
// the macro specialises a template of Qt's at global scope.
Q_DECLARE_METATYPE(Place)

class FlatButtonTest : public QObject {
    Q_OBJECT

private slots:
    // QtTest calls this before each test and each row. The flag is static, so without it a test
    // would start with what the last one left behind.
    void init() { FlatButton::setFlatButtonPointerInside(false); }

    void layerPlacement_data();
    void layerPlacement();
    void layersOffTheButton();
    void animationsRunFromTheValueToTheNewColour();
    void unchangedColourStartsNothing();
    void momentaryButton();
    void togglingButton();
    void pressNeedsThePointerInside();
    void leavingWhilePressedEndsThePress();
    void disabledButton();
    void connectButtonHoverBorder_data();
    void connectButtonHoverBorder();
    void drawing();
};

// Rows: image position, hugs, then the image origin and the title origin of the tables.
void FlatButtonTest::layerPlacement_data() {
    QTest::addColumn<int>("position");
    QTest::addColumn<bool>("hugs");
    QTest::addColumn<Place>("image");
    QTest::addColumn<Place>("title");
    using D = double;
    const Place imageCentred{[](D W, D, D iw, D, D, D, D) { return (W - iw) / 2; },
                             [](D, D H, D, D ih, D, D, D) { return (H - ih) / 2; }};
    const Place titleCentred{[](D W, D, D, D, D tw, D, D) { return (W - tw) / 2; },
                             [](D, D H, D, D, D, D th, D) { return (H - th) / 2; }};
    const auto imgMidY = [](D, D H, D, D ih, D, D, D) { return (H - ih) / 2; };
    const auto titleMidY = [](D, D H, D, D, D, D th, D) { return (H - th) / 2; };
    const auto imgMidX = [](D W, D, D iw, D, D, D, D) { return (W - iw) / 2; };
    const auto titleMidX = [](D W, D, D, D, D tw, D, D) { return (W - tw) / 2; };

    // With these two positions hugging changes nothing. Position 6 centres image and title on top
    // of each other, and position 1 has no title, which the empty Place stands for.
    for (int p : {1, 6}) {
        for (bool hugs : {true, false}) {
            QTest::addRow("%d hugs %d", p, hugs)
                << p << hugs << imageCentred << (p == 6 ? titleCentred : Place{});
        }
    }
    // Image left, title right. With a button 203 wide, an image of 21, spacing 5 and a title of,
    // say, 50, the image starts at (203 - 21 - 50) / 2 - 5 = 61 and ends at 82, and the title
    // starts at (203 + 21 - 50) / 2 + 5 = 92. The gap between them is 10, twice the spacing.
    for (int p : {2, 7}) {
        QTest::addRow("%d hugs", p)
            << p << true
            << Place{[](D W, D, D iw, D, D tw, D, D s) { return (W - iw - tw) / 2 - s; }, imgMidY}
            << Place{[](D W, D, D iw, D, D tw, D, D s) { return (W + iw - tw) / 2 + s; },
                     titleMidY};
        // Apart, the two go to opposite edges with the spacing as margin: the image at 5 and that
        // title at 203 - 50 - 5 = 148.
        QTest::addRow("%d apart", p)
            << p << false << Place{[](D, D, D, D, D, D, D s) { return s; }, imgMidY}
            << Place{[](D W, D, D, D, D tw, D, D s) { return W - tw - s; }, titleMidY};
    }
    // The mirror image of the case above. With the same numbers the title starts at 61 and ends at
    // 111, and the image starts at (203 - 21 + 50) / 2 + 5 = 121, again a gap of twice the
    // spacing.
    for (int p : {3, 8}) {
        QTest::addRow("%d hugs", p)
            << p << true
            << Place{[](D W, D, D iw, D, D tw, D, D s) { return (W - iw + tw) / 2 + s; }, imgMidY}
            << Place{[](D W, D, D iw, D, D tw, D, D s) { return (W - iw - tw) / 2 - s; },
                     titleMidY};
        QTest::addRow("%d apart", p)
            << p << false << Place{[](D W, D, D iw, D, D, D, D s) { return W - iw - s; }, imgMidY}
            << Place{[](D, D, D, D, D, D, D s) { return s; }, titleMidY};
    }
    // The y axis points down, so the image below has the larger y. With a height of 61, an image
    // of 11 and a title of, say, 16, the title starts at (61 - 11 - 16) / 2 - 5 = 12 and the image
    // at (61 - 11 + 16) / 2 + 5 = 38.
    QTest::addRow("4 below hugs")
        << 4 << true
        << Place{imgMidX, [](D, D H, D, D ih, D, D th, D s) { return (H - ih + th) / 2 + s; }}
        << Place{titleMidX, [](D, D H, D, D ih, D, D th, D s) { return (H - ih - th) / 2 - s; }};
    QTest::addRow("4 below apart")
        << 4 << false << Place{imgMidX, [](D, D H, D, D ih, D, D, D s) { return H - ih - s; }}
        << Place{titleMidX, [](D, D, D, D, D, D, D s) { return s; }};
    // The same with the layers exchanged: the image starts at 12 and ends at 23, the title starts
    // at (61 + 11 - 16) / 2 + 5 = 33.
    QTest::addRow("5 above hugs")
        << 5 << true
        << Place{imgMidX, [](D, D H, D, D ih, D, D th, D s) { return (H - ih - th) / 2 - s; }}
        << Place{titleMidX, [](D, D H, D, D ih, D, D th, D s) { return (H + ih - th) / 2 + s; }};
    QTest::addRow("5 above apart")
        << 5 << false << Place{imgMidX, [](D, D, D, D, D, D, D s) { return s; }}
        << Place{titleMidX, [](D, D H, D, D, D, D th, D s) { return H - th - s; }};
    const Place origin{[](D, D, D, D, D, D, D) { return 0.0; },
                       [](D, D, D, D, D, D, D) { return 0.0; }};
    // A position beyond the known ones still shows both layers, but neither is placed: they stay
    // at the origin with their own sizes.
    QTest::addRow("9 beyond the values") << 9 << true << origin << origin;
}

void FlatButtonTest::layerPlacement() {
    QFETCH(int, position);
    QFETCH(bool, hugs);
    QFETCH(Place, image);
    QFETCH(Place, title);

    FlatButton b(QStringLiteral("Go there"));
    QFont f = b.font();
    // A fixed pixel size keeps the measuring below and the button on the same font, whatever the
    // default size of the platform is.
    f.setPixelSize(13);
    b.setFont(f);
    b.resize(203, 61);
    QPixmap pix(21, 11);
    pix.fill(Qt::black);
    b.setImage(pix);
    b.setImagePosition(position);
    b.setImageHugsTitle(hugs);
    b.setSpacing(5);

    const QFontMetricsF fm(f);
    const double W = 203, H = 61, iw = 21, ih = 11, s = 5;
    // The size of the title depends on the installed font, so it is measured here and not written
    // down as a number.
    const double tw = fm.horizontalAdvance(QStringLiteral("Go there")), th = fm.height();

    const QRectF imageFrame = b.imageMaskFrame();
    // The origin is rounded to whole pixels only after the formula has been worked out, so 25.5
    // becomes 26. The image keeps its size.
    QCOMPARE(imageFrame, QRectF(std::round(image.x(W, H, iw, ih, tw, th, s)),
                                std::round(image.y(W, H, iw, ih, tw, th, s)), iw, ih));
    const QRectF titleFrame = b.titleLayerFrame();
    // An unset function is the table's sign for no title layer.
    if (!title.x) {
        QVERIFY(titleFrame.isEmpty());  // image only: no title layer
    } else {
        // The title's size is rounded up so that no glyph is cut off, while its origin is worked
        // out from the size before rounding.
        QCOMPARE(titleFrame, QRectF(std::round(title.x(W, H, iw, ih, tw, th, s)),
                                    std::round(title.y(W, H, iw, ih, tw, th, s)), std::ceil(tw),
                                    std::ceil(th)));
    }
}

// A layer that has nothing to show has an empty frame, and the other layer is then placed as if it
// were alone.
void FlatButtonTest::layersOffTheButton() {
    FlatButton b;
    b.resize(100, 40);
    QPixmap pix(10, 10);
    pix.fill(Qt::black);
    // No title: no title layer, whatever the image position.
    b.setImage(pix);
    b.setImagePosition(FlatButton::ImageLeft);
    QVERIFY(b.titleLayerFrame().isEmpty());
    QVERIFY(!b.imageMaskFrame().isEmpty());
    // Image position 0 or no image: no image layer; the title is centred as without an image.
    b.setText(QStringLiteral("T"));
    b.setImagePosition(FlatButton::NoImage);
    QVERIFY(b.imageMaskFrame().isEmpty());
    const QRectF centred = b.titleLayerFrame();
    QVERIFY(!centred.isEmpty());
    // The button is 100 wide, so its middle is 50. One pixel is allowed because the origin is
    // rounded and the width is rounded up.
    QVERIFY(std::abs(centred.center().x() - 50) <= 1);
    b.setImagePosition(FlatButton::ImageLeft);
    b.setImage(QPixmap());
    // The position asks for an image again, but an empty pixmap leaves nothing to place.
    QVERIFY(b.imageMaskFrame().isEmpty());
}

// Two colours are compared throughout: layerColor is the value that was set and changes at once,
// presentedColor is what is shown while the animation runs. The steps are set by hand at chosen
// times.
void FlatButtonTest::animationsRunFromTheValueToTheNewColour() {
    FlatButton b(QStringLiteral("A"));
    // A fresh button's background is red until the first animation replaces it.
    QCOMPARE(b.presentedColor(FlatButton::kBackgroundColor), QColor(Qt::red));
    giveColors(b);
    QCOMPARE(b.presentedColor(FlatButton::kBorderColor), kBorderNormal);
    QCOMPARE(b.presentedColor(FlatButton::kBackgroundColor), kBackNormal);
    QCOMPARE(b.presentedColor(FlatButton::kImageColor), kImageNormal);
    QCOMPARE(b.presentedColor(FlatButton::kTitleColor), kTitleNormal);

    // Toward the highlight look, with the on-duration.
    b.setState(1);
    QVariantAnimation* a = b.animationForKey(FlatButton::kBackgroundColor);
    QVERIFY(a);
    QCOMPARE(a->duration(), 200);
    QCOMPARE(a->startValue().value<QColor>(), kBackNormal);
    QCOMPARE(a->endValue().value<QColor>(), kBackHigh);
    QCOMPARE(b.layerColor(FlatButton::kBackgroundColor), kBackHigh);  // the value is set at once
    // Half of the 200 ms. The test asks only for a mixture, so it does not depend on the course of
    // the animation: green comes from the normal colour and blue from the highlight colour.
    a->setCurrentTime(100);
    const QColor half = b.presentedColor(FlatButton::kBackgroundColor);
    QVERIFY(half != kBackNormal && half != kBackHigh);
    QVERIFY(half.green() > 0 && half.blue() > 0);

    // Back toward normal halfway through: the running animation is cut short, and the new one
    // starts from the value (the highlight colour), with the off-duration.
    b.setState(0);
    // Fetched again because the change of state has replaced the animation; the earlier pointer
    // must not be used any more.
    a = b.animationForKey(FlatButton::kBackgroundColor);
    QCOMPARE(a->duration(), 400);
    QCOMPARE(a->startValue().value<QColor>(), kBackHigh);
    QCOMPARE(b.presentedColor(FlatButton::kBackgroundColor), kBackHigh);
    finishAnimations(b);
    QCOMPARE(b.presentedColor(FlatButton::kBorderColor), kBorderNormal);
    QCOMPARE(b.presentedColor(FlatButton::kBackgroundColor), kBackNormal);
    QCOMPARE(b.presentedColor(FlatButton::kImageColor), kImageNormal);
    QCOMPARE(b.presentedColor(FlatButton::kTitleColor), kTitleNormal);

    // Any state but 1 is the normal look.
    b.setState(1);
    finishAnimations(b);
    for (const char* key : kAllKeys)
        QVERIFY(b.animationForKey(key) != nullptr);  // kept after completion
    // The button shows the highlight look at this point, so the normal colour below can only come
    // from state 2.
    b.setState(2);
    finishAnimations(b);
    QCOMPARE(b.presentedColor(FlatButton::kTitleColor), kTitleNormal);
}

// An animation starts only when the target differs from the value the layer already has. Otherwise
// no animation may be found under any key.
void FlatButtonTest::unchangedColourStartsNothing() {
    FlatButton b(QStringLiteral("A"));
    giveColors(b);
    b.setBackgroundNormalColor(kBackNormal);
    for (const char* key : kAllKeys) QVERIFY(!b.animationForKey(key));

    // Setting the state it has cuts a running animation short and starts none.
    b.setState(1);
    QVERIFY(b.animationForKey(FlatButton::kBorderColor));
    // Puts the animation at a quarter of its 200 ms, so it is still under way when the same state
    // is set again.
    b.animationForKey(FlatButton::kBorderColor)->setCurrentTime(50);
    b.setState(1);
    for (const char* key : kAllKeys) QVERIFY(!b.animationForKey(key));
    // Cutting the animation short shows its end colour at once; the colour does not stop where it
    // was.
    QCOMPARE(b.presentedColor(FlatButton::kBorderColor), kBorderHigh);
    QCOMPARE(b.presentedColor(FlatButton::kTitleColor), kTitleHigh);
}

// A momentary button has state 1 only while it is held, and the click is sent at the release.
void FlatButtonTest::momentaryButton() {
    // The parent is declared before the button, so the button is destroyed first and leaves the
    // parent's list of children. In the other order the parent would delete an object that lives
    // on the stack.
    Backdrop w;
    FlatButton b(QStringLiteral("M"), &w);
    b.resize(80, 30);
    giveColors(b);
    b.setMomentary(true);
    QSignalSpy clicks(&b, &QAbstractButton::clicked);
    // A press is ignored without this, as init has cleared the shared flag.
    enter(&b);
    QTest::mousePress(&b, Qt::LeftButton, {}, QPoint(10, 10));
    QCOMPARE(b.state(), 1);
    QVERIFY(b.mouseDown());
    finishAnimations(b);
    QCOMPARE(b.presentedColor(FlatButton::kBackgroundColor), kBackHigh);
    // The press has already changed the look, but it is not a click yet.
    QCOMPARE(clicks.count(), 0);
    QTest::mouseRelease(&b, Qt::LeftButton, {}, QPoint(10, 10));
    QCOMPARE(b.state(), 0);
    finishAnimations(b);
    QCOMPARE(b.presentedColor(FlatButton::kBackgroundColor), kBackNormal);
    QCOMPARE(clicks.count(), 1);
}

// Without the momentary setting the state stays after the release, so one click switches to the
// highlight look and the next one switches back.
void FlatButtonTest::togglingButton() {
    Backdrop w;
    FlatButton b(QStringLiteral("T"), &w);
    b.resize(80, 30);
    giveColors(b);
    QSignalSpy clicks(&b, &QAbstractButton::clicked);
    enter(&b);
    QTest::mouseClick(&b, Qt::LeftButton, {}, QPoint(10, 10));
    QCOMPARE(b.state(), 1);
    finishAnimations(b);
    QCOMPARE(b.presentedColor(FlatButton::kTitleColor), kTitleHigh);
    QTest::mouseClick(&b, Qt::LeftButton, {}, QPoint(10, 10));
    QCOMPARE(b.state(), 0);
    finishAnimations(b);
    QCOMPARE(b.presentedColor(FlatButton::kTitleColor), kTitleNormal);
    QCOMPARE(clicks.count(), 2);
}

void FlatButtonTest::pressNeedsThePointerInside() {
    Backdrop w;
    FlatButton b(QStringLiteral("P"), &w), other(QStringLiteral("O"), &w);
    QSignalSpy clicks(&b, &QAbstractButton::clicked);
    // No button has been entered yet, so neither the state nor the click count may change.
    QTest::mouseClick(&b, Qt::LeftButton, {}, QPoint(5, 5));
    QCOMPARE(b.state(), 0);
    QCOMPARE(clicks.count(), 0);
    // The flag is shared: entering any flat button sets it, leaving any clears it.
    enter(&other);
    QVERIFY(FlatButton::flatButtonPointerInside());
    QTest::mouseClick(&b, Qt::LeftButton, {}, QPoint(5, 5));
    QCOMPARE(clicks.count(), 1);
    leave(&other);
    QVERIFY(!FlatButton::flatButtonPointerInside());
    QTest::mouseClick(&b, Qt::LeftButton, {}, QPoint(5, 5));
    QCOMPARE(clicks.count(), 1);
}

// A press ends when the pointer leaves, in either of two ways: by a leave event or by a drag
// beyond the edge. After that the release makes no click.
void FlatButtonTest::leavingWhilePressedEndsThePress() {
    Backdrop w;
    FlatButton b(QStringLiteral("L"), &w);
    b.resize(80, 30);
    giveColors(b);
    b.setMomentary(true);
    QSignalSpy clicks(&b, &QAbstractButton::clicked);

    // Leave reported by the platform.
    enter(&b);
    QTest::mousePress(&b, Qt::LeftButton, {}, QPoint(10, 10));
    QCOMPARE(b.state(), 1);
    // The state falls back here, before the release, because the press is given up and not only
    // paused.
    leave(&b);
    QCOMPARE(b.state(), 0);
    QVERIFY(!b.mouseDown());
    enter(&b);  // re-entering with the button still held does not press again
    QCOMPARE(b.state(), 0);
    QTest::mouseRelease(&b, Qt::LeftButton, {}, QPoint(10, 10));
    QCOMPARE(clicks.count(), 0);
    finishAnimations(b);
    QCOMPARE(b.presentedColor(FlatButton::kBackgroundColor), kBackNormal);

    // Dragging out while held (the platform reports the leave only after the release).
    QTest::mousePress(&b, Qt::LeftButton, {}, QPoint(10, 10));
    QCOMPARE(b.state(), 1);
    // The button is 80 wide, so x = 120 lies outside. The drag alone must end the press, as no
    // leave event has come yet.
    dragTo(&b, QPoint(120, 10));
    QCOMPARE(b.state(), 0);
    QVERIFY(!FlatButton::flatButtonPointerInside());
    // Coming back with the mouse button still held does not take the press up again.
    dragTo(&b, QPoint(10, 10));
    QCOMPARE(b.state(), 0);
    QTest::mouseRelease(&b, Qt::LeftButton, {}, QPoint(120, 10));
    QCOMPARE(clicks.count(), 0);
}

// A disabled button is drawn at half opacity and takes no clicks.
void FlatButtonTest::disabledButton() {
    Backdrop w;
    w.resize(200, 100);
    FlatButton b(QStringLiteral("D"), &w);
    b.setGeometry(20, 20, 100, 40);
    giveColors(b);
    // Disabled before the window is shown, because the opacity is settled with the layout and not
    // at each change.
    b.setEnabled(false);
    QSignalSpy clicks(&b, &QAbstractButton::clicked);
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    QCOMPARE(b.alphaValue(), 0.5);
    // Half opacity over the white backdrop.
    const QColor c = w.grab().toImage().pixelColor(70, 40);
    QVERIFY2(near(c, QColor((0 + 255) / 2, (160 + 255) / 2, (0 + 255) / 2), 3),
             qPrintable(c.name()));
    // Clicks through the window do not reach it.
    enter(&b);
    // Sent to the window and not to the button, so Qt's own delivery decides who gets it.
    QTest::mouseClick(w.windowHandle(), Qt::LeftButton, {}, QPoint(70, 40));
    QCOMPARE(b.state(), 0);
    QCOMPARE(clicks.count(), 0);
    // The opacity was fixed when the layout had been applied.
    b.setEnabled(true);
    QCOMPARE(b.alphaValue(), 0.5);
}

// Both looks are needed, because the state decides which border colour is shown and how long its
// animation takes.
void FlatButtonTest::connectButtonHoverBorder_data() {
    QTest::addColumn<int>("state");
    QTest::newRow("normal look") << 0;
    QTest::newRow("highlight look") << 1;
}

void FlatButtonTest::connectButtonHoverBorder() {
    QFETCH(int, state);
    FlatButton b(QStringLiteral("Connect"));
    giveColors(b);
    b.setState(state);
    finishAnimations(b);
    // Set after the colours have settled, so that the identifier alone accounts for the changes
    // below.
    b.setIdentifier(QStringLiteral("connectButton"));
    // Built from fractions because QCOMPARE is exact: a colour made from whole 8-bit numbers could
    // differ in the alpha of 0.85.
    const QColor red = QColor::fromRgbF(220 / 255.0, 75 / 255.0, 70 / 255.0, 0.85);
    const QColor grey = QColor::fromRgbF(159 / 255.0, 159 / 255.0, 159 / 255.0, 0.85);

    enter(&b);
    // Hovering replaces both border colours, so the border looks the same in either state.
    QCOMPARE(b.borderNormalColor(), red);
    QCOMPARE(b.borderHighlightColor(), red);
    if (QVariantAnimation* a = b.animationForKey(FlatButton::kBorderColor))
        QCOMPARE(a->duration(), state == 1 ? 200 : 400);
    finishAnimations(b);
    QVERIFY(near(b.presentedColor(FlatButton::kBorderColor), red, 1));
    QCOMPARE(b.state(), state);  // hovering changes no state

    // Leaving sets the grey pair; the border colours given before the hover do not come back.
    leave(&b);
    QCOMPARE(b.borderNormalColor(), grey);
    QCOMPARE(b.borderHighlightColor(), grey);
    finishAnimations(b);
    QVERIFY(near(b.presentedColor(FlatButton::kBorderColor), grey, 1));

    // Any other identifier keeps its border colours.
    FlatButton plain(QStringLiteral("Plain"));
    giveColors(plain);
    enter(&plain);
    leave(&plain);
    QCOMPARE(plain.borderNormalColor(), kBorderNormal);
}

void FlatButtonTest::drawing() {
    Backdrop w;
    // The title is a blank, so no glyph covers the pixels that are looked at.
    FlatButton b(QStringLiteral(" "), &w);
    b.resize(100, 40);
    b.setCornerRadius(8);
    b.setBorderWidth(2);
    QPixmap pix(10, 10);
    pix.fill(Qt::black);
    b.setImage(pix);
    b.setImagePosition(FlatButton::ImageOnly);
    giveColors(b);

    QImage img = b.grab().toImage();
    // With a radius of 8 this pixel lies outside the rounded corner, about 9.2 from the corner's
    // centre at 8,8.
    QCOMPARE(img.pixelColor(1, 1), QColor(Qt::white));  // rounded corner shows what is behind
    QCOMPARE(img.pixelColor(0, 20), kBorderNormal);     // the border, inside the bounds
    QCOMPARE(img.pixelColor(1, 20), kBorderNormal);
    QCOMPARE(img.pixelColor(50, 1), kBorderNormal);
    QCOMPARE(img.pixelColor(10, 20), kBackNormal);   // background
    // The 10x10 image sits centred in 100x40 and covers x 45 to 54, so x = 50 lies in it and x =
    // 44 just outside. The pixmap is black but is drawn in the image colour: only its shape is
    // used.
    QCOMPARE(img.pixelColor(50, 20), kImageNormal);  // the image's silhouette, centred
    QCOMPARE(img.pixelColor(44, 20), kBackNormal);

    b.setState(1);
    finishAnimations(b);
    img = b.grab().toImage();
    QCOMPARE(img.pixelColor(0, 20), kBorderHigh);
    QCOMPARE(img.pixelColor(10, 20), kBackHigh);
    QCOMPARE(img.pixelColor(50, 20), kImageHigh);

    // Without image colours the image does not show.
    b.setImageNormalColor(QColor());
    b.setImageHighlightColor(QColor());
    finishAnimations(b);
    // The state is still 1, so the highlight background shows where the image was.
    QCOMPARE(b.grab().toImage().pixelColor(50, 20), kBackHigh);
}

QTEST_MAIN(FlatButtonTest)
#include "flatbutton_test.moc"
