// The main window fits the view it shows: the connected, casting and history views, inside the real main
// window with its menu bar; the receive-file and invitation windows and the cast's tips fit their
// texts; the screen view of a silent receiver opens over the main window and says so; under a window manager on a private X server of 1366 x 768 logical
// pixels, at scale factors 1 and 2. Every visible control lies inside the window, the window lies
// on the screen, and grabs of both are written (KELVRA_GRAB_OUT keeps them).
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDialog>
#include <QDir>
#include <QFileDialog>
#include <QImage>
#include <QLabel>
#include <QProgressBar>
#include <QProcess>
#include <QScreen>
#include <QTemporaryDir>
#include <QTest>
#include <QWindow>

#include "CastView/CastViewController.h"
#include "ConnectSucceedView/ConnectSucceedViewController.h"
#include "FileTransfer/ReceiveFileWindowController.h"
#include "MasterControlRequestWindow/MasterControlRequestWindowController.h"
#include "Discovery/DevicesManager.h"
#include "Global/KelvraGlobal.h"
#include "Global/RuntimeConfig.h"
#include "HistoryDeviceView/HistoryDeviceViewController.h"
#include "Kelvra/AppMenus.h"
#include "Kelvra/MainWindow.h"
#include "HostPreview/HostPreviewWindowController.h"
#include "Others/FlatButton.h"
#include "Others/OtherTipWindowController.h"
#include "Platform/Resources.h"
#include "Platform/Settings.h"
#include "support/PrivateDesktop.h"
#include "support/TestUtil.h"
#include "support/TinyHttpServer.h"
#include "support/UncontactedReceiver.h"
#include "support/WidgetsOutside.h"

using namespace kelvra;
using test::pumpUntil;

namespace {

using test::widgetsOutside;

}  // namespace

// Runs in a child process on the private display (see the test below).
TEST(WindowFit, OnDisplay) {
    const QString dir = qEnvironmentVariable("KELVRA_GRAB_DIR");
    if (dir.isEmpty()) GTEST_SKIP() << "runs only as the child of WindowFitOnX";
    test::ScopedHome home;
    Settings::reopenStandard(home.path() + "/kelvra.ini");
    setLocalizationLanguage("en");
    KelvraGlobal::resetForTesting();
    // The views show an address that is not contacted (see the session view tests).
    test::chooseUncontactedReceiver(QStringLiteral("Conference Room 4"));
    KelvraGlobal::setIsSupportMasterCon(true);

    MainWindow window;
    KelvraGlobal::setOnlyWindow(&window);
    AppMenus menus(&window, {});
    menus.initMenus();
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    const QString scale = qEnvironmentVariable("QT_SCALE_FACTOR", "1");

    // The history view's search goes to a closed port of the loopback only.
    test::searchOnLoopback(9);
    test::fileShareOnLoopback();
    ConnectSucceedViewController connected(KelvraGlobal::getChoseDevice());
    CastViewController cast;
    HistoryDeviceViewController history;
    struct Case {
        const char* name;
        QWidget* view;
    };
    for (const Case& c :
         {Case{"connected", &connected}, Case{"casting", &cast}, Case{"history", &history}}) {
        window.setContentView(c.view);
        // The window manager applies the new size.
        ASSERT_TRUE(pumpUntil([&] {
            return window.centralWidget()->size() == c.view->minimumSize();
        })) << c.name
            << " content " << window.centralWidget()->width() << "x"
            << window.centralWidget()->height();
        // The window manager places the resized window (a moment later on a busy machine).
        pumpUntil(
            [&] {
                return widgetsOutside(&window).empty() &&
                       window.screen()->availableGeometry().contains(window.frameGeometry());
            },
            10000);
        for (const std::string& w : widgetsOutside(&window))
            ADD_FAILURE() << c.name << ": " << w << " leaves the window";
        const QRect screen = window.screen()->availableGeometry();
        EXPECT_TRUE(screen.contains(window.frameGeometry()))
            << c.name << " frame " << window.frameGeometry().width() << "x"
            << window.frameGeometry().height();
        ASSERT_TRUE(window.grab().save(dir + "/" + c.name + "_scale" + scale + ".png"));
    }

    // The tips of a cast (no sound output; the receiver could not be reached) over the main
    // window, their whole text in the window.
    OtherTipWindowController* tip = OtherTipWindowController::sharedOtherTipWindow();
    for (const auto& [name, text] :
         {std::pair{"tip_no_sound", KLocalized("CastWithoutSound").arg("VoriReruv")},
          std::pair{"tip_unreachable", KLocalized("CastEndedUnreachable")}}) {
        connected.showTip(text);
        ASSERT_TRUE(QTest::qWaitForWindowExposed(tip)) << name;
        EXPECT_EQ(tip->otherTipWindow_textLabel()->text(), text);
        QLabel* label = tip->otherTipWindow_textLabel();
        pumpUntil(
            [&] {
                return widgetsOutside(tip).empty() &&
                       label->height() >= label->heightForWidth(label->width()) &&
                       window.frameGeometry().contains(tip->frameGeometry().center());
            },
            10000);
        for (const std::string& w : widgetsOutside(tip))
            ADD_FAILURE() << name << ": " << w << " leaves the window";
        EXPECT_GE(label->height(), label->heightForWidth(label->width())) << name;
        EXPECT_TRUE(window.frameGeometry().contains(tip->frameGeometry().center())) << name;
        ASSERT_TRUE(
            tip->screen()->grabWindow(0).save(dir + "/" + name + "_screen_scale" + scale + ".png"));
        tip->close();
    }

    // The screen view of a receiver that sends no picture (nothing answers on the loopback): it
    // opens over the main window, says that it waits for the picture, then that the receiver did
    // not answer.
    const RuntimeConfig before = runtimeConfig();
    test::changeConfig([](RuntimeConfig& c) { c.previewPictureLimitMs = 1500; });
    KelvraGlobal::setIsSupportHostPreviewV2(0);
    connected.openPreviewWindow(false, QStringLiteral("127.0.0.1"));
    HostPreviewWindowController* preview = connected.hostPreviewWindowController();
    ASSERT_TRUE(preview);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(preview));
    QLabel* waiting = preview->loadingTipTextField();
    EXPECT_TRUE(waiting->isVisible());
    EXPECT_EQ(waiting->text(), KLocalized("LoadPreviewV2Tips"));
    pumpUntil(
        [&] {
            return (preview->frameGeometry().center() - window.frameGeometry().center())
                       .manhattanLength() < 40;
        },
        10000);
    EXPECT_LT(
        (preview->frameGeometry().center() - window.frameGeometry().center()).manhattanLength(), 40)
        << "preview at " << preview->frameGeometry().x() << "," << preview->frameGeometry().y();
    ASSERT_TRUE(preview->screen()->grabWindow(0).save(dir + "/preview_waiting_screen_scale" +
                                                      scale + ".png"));
    ASSERT_TRUE(pumpUntil([&] { return waiting->text() == KLocalized("PreviewNoAnswer"); }));
    EXPECT_TRUE(waiting->isVisible());
    EXPECT_LE(QFontMetrics(waiting->font()).horizontalAdvance(waiting->text()), waiting->width());
    ASSERT_TRUE(preview->screen()->grabWindow(0).save(dir + "/preview_no_answer_screen_scale" +
                                                      scale + ".png"));
    connected.closePreviewWindows();
    setRuntimeConfig(before);

    window.setContentView(nullptr);
    history.setParent(nullptr);
    cast.setParent(nullptr);
    connected.setParent(nullptr);

    // The windows of a receiver's file offer and of its invitation.
    ReceiveFileWindowController* receive = ReceiveFileWindowController::sharedReceiveFileWindow();
    receive->updateUI(QStringLiteral("Conference Room 4"),
                      QStringLiteral("Quarterly results 2026, final version for the board.pptx"),
                      QStringLiteral("http://192.168.10.24:8080/a.pptx"));
    receive->showWindow();
    MasterControlRequestWindowController* invite =
        MasterControlRequestWindowController::sharedInteractionTipWindow();
    invite->setRequest(localizedString(QStringLiteral("Master_InviteCastText"))
                           .arg(QStringLiteral("Conference Room 4")),
                       MasterControlRequestWindowController::kInviteIdentifier);
    invite->show();
    for (const Case& c : {Case{"receive_file", receive}, Case{"invitation", invite}}) {
        ASSERT_TRUE(QTest::qWaitForWindowExposed(c.view)) << c.name;
        // The window manager decorates and places the window (a moment later on a busy machine).
        pumpUntil(
            [&] {
                return widgetsOutside(c.view).empty() &&
                       c.view->screen()->availableGeometry().contains(c.view->frameGeometry());
            },
            10000);
        for (const std::string& w : widgetsOutside(c.view))
            ADD_FAILURE() << c.name << ": " << w << " leaves the window";
        EXPECT_TRUE(c.view->screen()->availableGeometry().contains(c.view->frameGeometry()))
            << c.name;
        ASSERT_TRUE(c.view->grab().save(dir + "/" + c.name + "_scale" + scale + ".png"));
    }
    invite->close();

    // The receive-file window after a failed download (nothing listens on the loopback port), and
    // after one that stopped before it filled the disk (a small tmpfs; mounting it needs root): the
    // outcome and the button that closes the window, the save dialog in the main window first.
    QTemporaryDir saveTo;
    test::ScopedTmpfs small(4 * 1024 * 1024);
    test::TinyHttpServer endless{QByteArray()};
    endless.setBehaviour({0, true, -1, false, -1, 64ll * 1024 * 1024});
    const QString diskFull = localizedString(QStringLiteral("ReceiveFile_DiskFull"));
    struct End {
        const char* name;
        QString url, dest, textStart;
    };
    std::vector<End> ends = {{"receive_file_failed", QStringLiteral("http://127.0.0.1:1/a.pptx"),
                              saveTo.filePath(QStringLiteral("a.pptx")),
                              KLocalized("ReceiveFile_Failed")}};
    if (small.mounted())
        ends.push_back({"receive_file_disk_full", endless.url(),
                        small.filePath(QStringLiteral("a.pptx")),
                        diskFull.left(diskFull.indexOf(QLatin1String("%1")))});
    for (const End& e : ends) {
        receive->updateUI(
            QStringLiteral("Conference Room 4"),
            QStringLiteral("Quarterly results 2026, final version for the board.pptx"), e.url);
        receive->showWindow();
        receive->saveBtn()->click();
        ASSERT_TRUE(
            pumpUntil([&] { return receive->savePanel() && receive->savePanel()->isVisible(); }));
        receive->savePanel()->selectFile(e.dest);
        static_cast<QDialog*>(receive->savePanel())->accept();
        ASSERT_TRUE(pumpUntil([&] { return receive->closeBtn()->isVisible(); }, 20000)) << e.name;
        ASSERT_TRUE(QTest::qWaitForWindowExposed(receive));
        pumpUntil(
            [&] {
                return widgetsOutside(receive).empty() &&
                       receive->screen()->availableGeometry().contains(receive->frameGeometry());
            },
            10000);
        for (const std::string& w : widgetsOutside(receive))
            ADD_FAILURE() << e.name << ": " << w << " leaves the window";
        EXPECT_FALSE(receive->receiveProgressBar()->isVisible());
        EXPECT_TRUE(receive->receiveProgressLabel()->text().startsWith(e.textStart)) << e.name;
        // The whole label: as many lines as its text needs.
        QLabel* label = receive->receiveProgressLabel();
        EXPECT_GE(label->height(), label->heightForWidth(label->width())) << e.name;
        // The whole screen: the window over the main window, as the user sees it.
        const QString name = QString::fromLatin1(e.name);
        ASSERT_TRUE(receive->screen()->grabWindow(0).save(dir + "/" + name + "_screen_scale" +
                                                          scale + ".png"));
        ASSERT_TRUE(receive->grab().save(dir + "/" + name + "_scale" + scale + ".png"));
        receive->closeBtn()->click();
        EXPECT_FALSE(receive->isVisible());
    }
}

TEST(WindowFitOnX, ConnectedAndCastingViewsAreUnclippedAtScaleOneAndTwo) {
    ASSERT_NO_FATAL_FAILURE(
        test::runAtScaleOneAndTwo("WindowFit.OnDisplay", 120000, [](const test::DesktopRun& run) {
            EXPECT_EQ(run.exitCode, 0) << "scale " << run.scale << "\n" << run.output.toStdString();
            for (const char* name : {"connected", "casting", "history"}) {
                QImage image(QString("%1/%2_scale%3.png").arg(run.grabDir, name).arg(run.scale));
                ASSERT_FALSE(image.isNull()) << name << " scale " << run.scale;
                // The grab holds the menu bar above the 860 pixels wide view, in device pixels.
                EXPECT_EQ(image.width(), 860 * run.scale) << name;
                EXPECT_GT(image.height(), 540 * run.scale) << name;
            }
        }));
}
