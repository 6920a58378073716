// Annotating the receiver's screen from the preview window: the canvas-to-receiver mapping, the pen
// colours and the command texts of a stroke (pure); in the real window against a fake receiver's
// control port, Pen and a drag (routed as the window system routes it) send the pen style and
// paint commands and no touches, Delete clears, and annotation ends with Pen, the view-only switch
// and the close; the tool box drives a canvas; the stroke shows in a grab at scale 1 and 2.
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QFile>
#include <QImage>
#include <QLineEdit>
#include <QLocale>
#include <QProcess>
#include <QPushButton>
#include <QSlider>
#include <QTemporaryDir>
#include <QTest>

#include "Global/ControlCommand.h"
#include "Global/KelvraGlobal.h"
#include "Global/RuntimeConfig.h"
#include "HostPreview/Annotation/AnnotationRules.h"
#include "HostPreview/Annotation/DrawToolBoxWindowController.h"
#include "HostPreview/Annotation/DrawView.h"
#include "HostPreview/HostPreviewSession.h"
#include "HostPreview/HostPreviewWindowController.h"
#include "MasterControlWarnWindow/MasterControlWarnWindowController.h"
#include "Others/FlatButton.h"
#include "Platform/NotificationCenter.h"
#include "Platform/Resources.h"
#include "Platform/Settings.h"
#include "support/PreviewWindowFixture.h"
#include "support/PrivateXvfb.h"
#include "support/TestUtil.h"

using namespace kelvra;
using test::pumpFor;
using test::pumpUntil;

namespace {

const QByteArray kDrawOn = "DRAW\r\n1\r\n\r\n";
const QByteArray kDrawOff = "DRAW\r\n0\r\n\r\n";
const QByteArray kClear = "CLEAR\r\ntrue\r\n\r\n";

// ---- Rules ------------------------------------------------------------------------------------------

TEST(AnnotationRulesTest, CanvasPointsMapToTheReceiversScreenUnrounded) {
    struct Case {
        QPointF p;
        double w, h;
        std::optional<QPointF> expected;
    };
    const std::vector<Case> cases = {
        {{320, 180}, 640, 360, QPointF(640, 360)},    // centre
        {{0, 360}, 640, 360, QPointF(0, 720)},        // bottom-left corner
        {{640, 0}, 640, 360, QPointF(1280, 0)},       // top-right corner
        {{202.5, 360}, 405, 720, QPointF(640, 360)},  // the portrait canvas maps to 1280 x 720 too
        {{405, 720}, 405, 720, QPointF(1280, 720)},
        {{1, 1}, 960, 540, QPointF(4.0 / 3.0, 4.0 / 3.0)},  // not rounded
        {{-3, 600}, 960, 540, QPointF(-4, 800)},            // a drag outside is still handed on
        {{1, 1}, 0, 540, std::nullopt},
    };
    for (const Case& c : cases) {
        const std::optional<QPointF> got = annotation::mapToReceiver(c.p, c.w, c.h);
        ASSERT_EQ(got.has_value(), c.expected.has_value()) << c.p.x() << "," << c.p.y();
        if (got) {
            EXPECT_DOUBLE_EQ(got->x(), c.expected->x()) << c.p.x() << " in " << c.w;
            EXPECT_DOUBLE_EQ(got->y(), c.expected->y()) << c.p.y() << " in " << c.h;
        }
    }
    // A stroke as it goes out: the default pen, then the points as floats with six decimals.
    EXPECT_EQ(
        ControlCommand::setAnnotationColor(annotation::kDefaultColor, annotation::kDefaultLineSize)
            .bytes,
        "PEN_STYLE\r\n-65536\r\n3\r\n\r\n");
    const QPointF p = *annotation::mapToReceiver({1, 1}, 960, 540);
    EXPECT_EQ(ControlCommand::sendMsgAction(0, float(p.x()), float(p.y())).bytes,
              "PAINT_MSG\r\n0 1.333333 1.333333\r\n\r\n");
}

TEST(AnnotationRulesTest, PenColoursStrokeWidths) {
    struct Case {
        const char* identifier;
        int32_t signedValue;
    };
    const std::vector<Case> table = {
        {"black", -16777216}, {"yellow", -256},    {"white", -1},        {"red", -65536},
        {"orang", -23296},    {"blue", -16776961}, {"green", -16744448}, {"purple", -7912539},
        {"gray", -9404272},   {"brown", -7650029},
    };
    ASSERT_EQ(annotation::penColors().size(), table.size());
    for (size_t i = 0; i < table.size(); ++i) {
        const QString id = QString::fromLatin1(table[i].identifier);
        EXPECT_EQ(QLatin1String(annotation::penColors()[i].identifier), id);
        EXPECT_EQ(annotation::argbForIdentifier(id), table[i].signedValue) << table[i].identifier;
        EXPECT_EQ(annotation::knownIdentifier(id), id);
        EXPECT_EQ(annotation::localColor(table[i].signedValue), table[i].signedValue);
        EXPECT_FALSE(namedImage(id).isNull()) << "swatch " << table[i].identifier;
    }
    // Outside the table: identifiers count as red, values draw red.
    EXPECT_EQ(annotation::argbForIdentifier(QStringLiteral("orange")), -65536);
    EXPECT_EQ(annotation::knownIdentifier(QString()), QStringLiteral("red"));
    EXPECT_EQ(annotation::localColor(0x12345678), -65536);
    EXPECT_EQ(annotation::localColor(int32_t(0x80FF0000)), -65536);  // red, half transparent

    EXPECT_DOUBLE_EQ(annotation::localStrokeWidth(3, false), 1.6);
    EXPECT_DOUBLE_EQ(annotation::localStrokeWidth(3, true), 2.6);
    EXPECT_DOUBLE_EQ(annotation::localStrokeWidth(1, false), 0);  // never negative
}

// ---- The window against a fake receiver -------------------------------------------------------------

class PreviewAnnotationTest : public test::PreviewWindowFixture {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(PreviewWindowFixture::SetUp());
        // Numbers keep their dot whatever the user's locale.
        QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
    }
    void TearDown() override {
        PreviewWindowFixture::TearDown();
        QLocale::setDefault(QLocale::c());
    }

    void penOn() {
        window_->btnTVPen()->trigger();
        ASSERT_TRUE(canvas()->isVisible());
        ASSERT_TRUE(received(kDrawOn));
        ASSERT_TRUE(pumpUntil([&] { return window_->session().isAnnotation(); }, kTimeoutMs));
    }
    drawView* canvas() const { return window_->annotationView(); }
    // Mouse input through the window, as the window system delivers it: to whatever lies under
    // the point. `at` is in the canvas's coordinates.
    QPoint inWindow(QPointF at) const { return canvas()->mapTo(window_.get(), at.toPoint()); }
    void press(QPointF at) {
        QTest::mousePress(window_->windowHandle(), Qt::LeftButton, {}, inWindow(at));
    }
    void drag(QPointF at) { QTest::mouseMove(window_->windowHandle(), inWindow(at)); }
    void release(QPointF at) {
        QTest::mouseRelease(window_->windowHandle(), Qt::LeftButton, {}, inWindow(at));
    }
};

TEST_F(PreviewAnnotationTest, WithPenOnADragBecomesPaintCommandsAndNoTouches) {
    open();
    window_->resize(960, window_->height());
    EXPECT_FALSE(canvas()->isVisible());
    penOn();
    EXPECT_TRUE(KelvraGlobal::getIsAnnotation());
    const double w = canvas()->width(), h = canvas()->height();
    ASSERT_GT(w, 100);
    ASSERT_GT(h, 100);
    // Sizes divisible by 4 keep the expected points exact.
    ASSERT_EQ(int(w) % 4, 0);
    ASSERT_EQ(int(h) % 4, 0);

    press({w / 2, h / 2});
    drag({w / 4, h / 4});
    drag({w / 4 + 4, h / 4});  // every drag is sent, however close
    release({w / 4 + 4, h / 4});
    const QByteArray x2 = QByteArray::number(double(float((w / 4 + 4) * 1280 / w)), 'f', 6);
    EXPECT_TRUE(received("PAINT_MSG\r\n1 " + x2 + " 180.000000\r\n\r\n")) << bytes().toStdString();
    const QByteArray want =
        "PEN_STYLE\r\n-65536\r\n3\r\n\r\nPAINT_MSG\r\n0 640.000000 360.000000\r\n\r\n"
        "PAINT_MSG\r\n2 320.000000 180.000000\r\n\r\nPAINT_MSG\r\n2 " +
        x2 + " 180.000000\r\n\r\n";
    EXPECT_TRUE(bytes().contains(want)) << bytes().toStdString();
    EXPECT_FALSE(bytes().contains("MIRRORTOUCHEVENT"));
    ASSERT_EQ(canvas()->lines().size(), 1u);
    EXPECT_EQ(canvas()->lines()[0].size(), 4);

    // Delete clears the receiver's annotation and leaves the local stroke to its timer.
    window_->btnTVDelete()->trigger();
    EXPECT_TRUE(received(kClear));
    EXPECT_EQ(canvas()->lines().size(), 1u);
    // A second stroke before the first one's erase goes with it.
    press({10, 10});
    release({10, 10});
    EXPECT_EQ(canvas()->lines().size(), 2u);
    EXPECT_TRUE(pumpUntil([&] { return canvas()->lines().empty(); }, kTimeoutMs));
    EXPECT_TRUE(received("PAINT_MSG\r\n0 ", 2));
    EXPECT_TRUE(received("PEN_STYLE\r\n", 2));

    // Pen again: annotation off, and the mouse works the receiver.
    window_->btnTVPen()->trigger();
    EXPECT_TRUE(received(kDrawOff));
    EXPECT_FALSE(window_->session().isAnnotation());
    EXPECT_FALSE(KelvraGlobal::getIsAnnotation());
    EXPECT_FALSE(canvas()->isVisible());
    press({w / 2, h / 2});
    release({w / 2, h / 2});
    EXPECT_TRUE(received("MIRRORTOUCHEVENT\r\n1\r\n{640,360}\r\n"));
    EXPECT_EQ(bytes().count("PAINT_MSG"), 6);
}

TEST_F(PreviewAnnotationTest, AnnotationEndsOnPenUnderViewOnlyTheViewOnlySwitchAndTheClose) {
    open(true);  // the portrait window behaves alike
    ASSERT_TRUE(qobject_cast<verticalDrawView*>(canvas()));
    penOn();
    // View only under master control: Pen still switches annotation off.
    KelvraGlobal::setIsSupportMasterCon(true);
    KelvraGlobal::setMirrorMode(2);
    window_->btnTVPen()->trigger();
    EXPECT_TRUE(received(kDrawOff));
    EXPECT_FALSE(window_->session().isAnnotation());
    EXPECT_FALSE(canvas()->isVisible());
    // ... and on again is refused with the pen's notice.
    window_->btnTVPen()->trigger();
    auto* warn = MasterControlWarnWindowController::sharedInteractionTipWindow();
    EXPECT_TRUE(warn->isVisible());
    EXPECT_EQ(warn->masterConWarn_button()->identifier(), QStringLiteral("TVPen_forbid"));
    warn->close();

    // The view-only switch ends annotation.
    KelvraGlobal::setMirrorMode(1);
    penOn();
    NotificationCenter::defaultCenter().post(QStringLiteral("mirrorModeBecomeOnlyView"));
    EXPECT_TRUE(received(kDrawOff, 2));
    EXPECT_FALSE(window_->session().isAnnotation());
    EXPECT_FALSE(canvas()->isVisible());
    EXPECT_EQ(warn->masterConWarn_button()->identifier(), QStringLiteral("TVPen_forbid"));
    warn->close();

    // Closing while annotating: the mirror stop, then "DRAW" 0.
    penOn();
    window_->close();
    EXPECT_TRUE(received("TVMirrorStop\r\n0\r\n" + kDrawOff));
    EXPECT_FALSE(KelvraGlobal::getIsAnnotation());
}

class RecordingToolBoxDelegate : public ToolBoxDelegate {
public:
    void setPenColor(int32_t argb) override { calls << QStringLiteral("color %1").arg(argb); }
    void setLineSize(int32_t size) override { calls << QStringLiteral("size %1").arg(size); }
    void cursorSwitch(bool on) override { calls << QStringLiteral("cursor %1").arg(on); }
    void penSwitch(bool on) override { calls << QStringLiteral("pen %1").arg(on); }
    void clearAnnotation() override { calls << QStringLiteral("clear"); }
    QStringList calls;
};

TEST_F(PreviewAnnotationTest, TheToolBoxDrivesACanvas) {
    // The tool box on its own: every control reaches the delegate.
    {
        DrawToolBoxWindowController box;
        RecordingToolBoxDelegate delegate;
        box.setToolBoxDelegate(&delegate);
        box.show();
        EXPECT_EQ(box.lineSize()->text(), QStringLiteral("3"));
        for (const annotation::PenColor& c : annotation::penColors())
            ASSERT_TRUE(box.colorButton(QLatin1String(c.identifier))) << c.identifier;
        QTest::mouseClick(box.colorButton(QStringLiteral("purple")), Qt::LeftButton);
        EXPECT_EQ(box.chosenColor(), QStringLiteral("purple"));
        box.sizeSlider()->setValue(7);
        EXPECT_EQ(box.lineSize()->text(), QStringLiteral("7"));
        QTest::mouseClick(box.penBtn(), Qt::LeftButton);
        QTest::mouseClick(box.clearAnnotationBtn(), Qt::LeftButton);
        EXPECT_EQ(delegate.calls, QStringList({"color -7912539", "size 7", "pen 1", "clear"}));
        // A button whose identifier is not in the table picks red.
        QPushButton odd;
        odd.setProperty("identifier", QStringLiteral("pink"));
        box.handleChooseColor(&odd);
        EXPECT_EQ(box.chosenColor(), QStringLiteral("red"));
        EXPECT_EQ(delegate.calls.last(), QStringLiteral("color -65536"));
    }

    // Driving the window's canvas: its pen goes out with the next stroke.
    open();
    DrawToolBoxWindowController box;
    box.setToolBoxDelegate(canvas());
    QTest::mouseClick(box.penBtn(), Qt::LeftButton);  // the canvas's drawOperator: on at once
    EXPECT_TRUE(window_->session().isAnnotation());
    EXPECT_TRUE(canvas()->isVisible());
    EXPECT_TRUE(received(kDrawOn));
    QTest::mouseClick(box.colorButton(QStringLiteral("blue")), Qt::LeftButton);
    box.sizeSlider()->setValue(7);
    press({5, 5});
    release({5, 5});
    EXPECT_TRUE(received("PEN_STYLE\r\n-16776961\r\n7\r\n\r\nPAINT_MSG\r\n0 "));
    EXPECT_EQ(canvas()->localPenColor(), QColor(0, 0, 255));
    // A colour outside the table is sent as it is and drawn red.
    canvas()->setPenColor(0x12345678);
    EXPECT_EQ(canvas()->localPenColor(), QColor(255, 0, 0));
    press({6, 6});
    EXPECT_TRUE(received("PEN_STYLE\r\n305419896\r\n7\r\n\r\n"));
    release({6, 6});
    QTest::mouseClick(box.clearAnnotationBtn(), Qt::LeftButton);
    EXPECT_TRUE(received(kClear));
    // The cursor switch (nothing in the tool box sends it): strokes gone, annotation off.
    canvas()->cursorSwitch(true);
    EXPECT_TRUE(canvas()->lines().empty());
    EXPECT_FALSE(canvas()->isVisible());
    EXPECT_FALSE(window_->session().isAnnotation());
    EXPECT_TRUE(received(kDrawOff));
}

// Runs in a child process on a private display (see below): a stroke across the landscape window.
TEST_F(PreviewAnnotationTest, StrokeGrabOnDisplay) {
    const QString dir = qEnvironmentVariable("KELVRA_ANNOTATION_GRAB_DIR");
    if (dir.isEmpty()) GTEST_SKIP() << "runs only as the child of AStrokeShowsAtScaleOneAndTwo";
    open();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window_.get()));
    penOn();
    const double w = canvas()->width(), h = canvas()->height();
    press({w / 8, h / 2});
    for (int i = 2; i <= 7; ++i) drag({w * i / 8, h / 2});
    // Before the stroke's erase; with where the canvas lies in the grab (x, y, width, height).
    const QImage shot = window_->grab().toImage();
    ASSERT_TRUE(shot.save(dir + "/stroke.png"));
    const qreal ratio = shot.devicePixelRatio();
    const QRect area(canvas()->mapTo(window_.get(), QPoint(0, 0)), canvas()->size());
    QFile where(dir + "/canvas.txt");
    ASSERT_TRUE(where.open(QIODevice::WriteOnly));
    where.write(QStringLiteral("%1 %2 %3 %4")
                    .arg(int(area.x() * ratio))
                    .arg(int(area.y() * ratio))
                    .arg(int(area.width() * ratio))
                    .arg(int(area.height() * ratio))
                    .toUtf8());
    release({w * 7 / 8, h / 2});
}

TEST(PreviewAnnotationOnX, AStrokeShowsAtScaleOneAndTwo) {
    test::PrivateXvfb xvfb;
    if (!xvfb.start(1920, 1080)) GTEST_SKIP() << "no Xvfb: " << xvfb.errorString();
    for (const char* scale : {"1", "2"}) {
        QString dir;
        ASSERT_NO_FATAL_FAILURE(test::runOnPrivateDisplay(
            xvfb.display(), scale, "PreviewAnnotationTest.StrokeGrabOnDisplay",
            "KELVRA_ANNOTATION_GRAB_DIR", dir));
        QImage shot(dir + "/stroke.png");
        ASSERT_FALSE(shot.isNull()) << "scale " << scale;
        if (const QString keep = qEnvironmentVariable("KELVRA_KEEP_GRABS"); !keep.isEmpty())
            shot.save(keep + "/annotation_stroke_x" + scale + ".png");
        // The stroke runs across the canvas's middle, from an eighth to seven eighths of its
        // width. Look for red in a narrow band around that line.
        QFile where(dir + "/canvas.txt");
        ASSERT_TRUE(where.open(QIODevice::ReadOnly));
        const QList<QByteArray> f = where.readAll().split(' ');
        ASSERT_EQ(f.size(), 4);
        const QRect area(f[0].toInt(), f[1].toInt(), f[2].toInt(), f[3].toInt());
        const int lineY = area.y() + area.height() / 2;
        auto redNear = [&](int x) {
            for (int y = lineY - 6; y <= lineY + 6; ++y) {
                const QColor c = shot.pixelColor(x, y);
                if (c.red() > 200 && c.green() < 60 && c.blue() < 60) return true;
            }
            return false;
        };
        for (int k = 2; k <= 6; ++k)
            EXPECT_TRUE(redNear(area.x() + area.width() * k / 8 + 3))
                << "scale " << scale << " at " << k;
        EXPECT_FALSE(redNear(area.x() + area.width() / 16)) << "scale " << scale;  // before it
    }
}

}  // namespace
