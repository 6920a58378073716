// Hostile texts from a receiver (markup, an image of 60000 x 60000 pixels, a forged heading,
// 3,000 letters without a space, a right-to-left override, control characters) through every
// window that shows a peer's text: the device list, the history, the connected and casting views
// inside the real main window, the notice, the invitation, the password and the receive-file
// windows. Each shows the text literally (plain text, whole or cut), every window stays on its
// screen with its buttons inside it, and the process's memory stays flat. Runs under a window
// manager on a private X server of 1366 x 768 logical pixels, at scale factors 1 and 2; grabs are
// written (KELVRA_GRAB_OUT keeps them).
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <cstdio>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QPixmap>
#include <QLabel>
#include <QListWidget>
#include <QProcess>
#include <QScreen>
#include <QTemporaryDir>
#include <QTest>
#include <QTextDocumentFragment>
#include <QWindow>

#include "CastView/CastViewController.h"
#include "ConnectSucceedView/ConnectSucceedViewController.h"
#include "DiscoveryWindows/DiscoveryWindows.h"
#include "DiscoveryWindows/EnterPinWindowController.h"
#include "FileTransfer/ReceiveFileWindowController.h"
#include "Global/KelvraGlobal.h"
#include "Global/PeerText.h"
#include "Global/RecordStore.h"
#include "HistoryDeviceView/HistoryDeviceViewController.h"
#include "Kelvra/AppMenus.h"
#include "Kelvra/MainWindow.h"
#include "MasterControlRequestWindow/MasterControlRequestWindowController.h"
#include "MasterControlWarnWindow/MasterControlWarnWindowController.h"
#include "Others/FlatButton.h"
#include "Others/PeerTextLabel.h"
#include "Platform/ObjectStore.h"
#include "Platform/Resources.h"
#include "Platform/Settings.h"
#include "Others/DeviceInformationCellView.h"
#include "ShowDevicesView/ShowDeviceViewController.h"
#include "support/PrivateDesktop.h"
#include "support/TestUtil.h"
#include "support/ThreadCpuTime.h"

using namespace kelvra;
using test::pumpUntil;

namespace {

struct Hostile {
    const char* name;
    QString text;
};

std::vector<Hostile> hostileTexts() {
    return {
        {"markup", QStringLiteral("<b>x</b>")},
        {"image", QStringLiteral("<img src=\"file:///usr/share/icons/hicolor/48x48/apps/kelvra.png\" "
                                 "width=60000 height=60000>")},
        {"forged", QStringLiteral("<h1>Session expired</h1><p>Type your password again</p>")},
        {"long", QString(3000, QLatin1Char('W'))},
        {"override", QString::fromUtf16(u"Room \u202Egnp.exe")},
        {"controls", QString::fromUtf16(u"a\nb\r\n\tc") + QChar(0) + QStringLiteral("d\x7f\n\n\n\ne")},
    };
}

long residentKiB() {
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly)) return 0;
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith("VmRSS:")) return line.mid(6).trimmed().split(' ').first().toLong();
    return 0;
}

// Every visible widget of the window that leaves it.
std::vector<std::string> widgetsOutside(QWidget* window) {
    std::vector<std::string> out;
    const QRect inside = window->rect();
    for (QWidget* w : window->findChildren<QWidget*>()) {
        if (!w->isVisibleTo(window) || w->isWindow()) continue;
        // Rows of a list lie inside its scrolled viewport, not necessarily inside the window.
        if (w->parentWidget() && w->parentWidget()->objectName() == "qt_scrollarea_viewport")
            continue;
        const QRect r(w->mapTo(window, QPoint(0, 0)), w->size());
        if (!inside.contains(r))
            out.push_back(w->objectName().toStdString() + " " + std::to_string(r.x()) + "," +
                          std::to_string(r.y()) + " " + std::to_string(r.width()) + "x" +
                          std::to_string(r.height()));
    }
    return out;
}

// What `shown` displays of `given` is its literal characters: the pieces between the line
// breaks and "…" of the fitting are, in order, pieces of peertext::shown(given).
void expectLiteral(const std::string& where, const QString& shown, const QString& given) {
    const QString all = peertext::shown(given);
    qsizetype from = 0;
    for (const QString& line : shown.split(QLatin1Char('\n'))) {
        for (const QString& piece : line.split(peertext::kEllipsis, Qt::SkipEmptyParts)) {
            const qsizetype at = all.indexOf(piece.trimmed(), from);
            ASSERT_GE(at, 0) << where << ": \"" << piece.toStdString() << "\" is not in \""
                             << all.left(200).toStdString() << "\"";
            from = at + piece.trimmed().size();
        }
    }
}

// The widest line of the label's text, and the room it has.
int widestLine(const QLabel* label) {
    int widest = 0;
    for (const QString& line : label->text().split(QLatin1Char('\n')))
        widest = std::max(widest, label->fontMetrics().horizontalAdvance(line));
    return widest;
}
int room(const QLabel* label) { return label->contentsRect().width() - 2 * label->margin(); }

void expectPlainLiteral(const std::string& where, QLabel* label, const QString& given) {
    ASSERT_TRUE(label) << where;
    EXPECT_EQ(label->textFormat(), Qt::PlainText) << where;
    // Cut to its room once the layout has given the label its width.
    pumpUntil([&] { return widestLine(label) <= room(label); });
    EXPECT_LE(widestLine(label), room(label)) << where;
    EXPECT_EQ(peerText(label), given) << where;
    expectLiteral(where, label->text(), given);
    // A tooltip, when the text was cut, is the whole text escaped.
    if (!label->toolTip().isEmpty()) {
        EXPECT_EQ(label->toolTip(), peertext::toolTip(given)) << where;
    }
}

// The window is placed by the window manager, lies on its screen, holds all its controls.
void expectOnScreen(const std::string& where, QWidget* window) {
    pumpUntil(
        [&] {
            return widgetsOutside(window).empty() &&
                   window->screen()->availableGeometry().contains(window->frameGeometry());
        },
        30000);
    for (const std::string& w : widgetsOutside(window))
        ADD_FAILURE() << where << ": " << w << " leaves the window";
    EXPECT_TRUE(window->screen()->availableGeometry().contains(window->frameGeometry()))
        << where << (window->isVisible() ? " shown" : " hidden") << ", frame "
        << window->frameGeometry().width() << "x" << window->frameGeometry().height() << " at "
        << window->frameGeometry().x() << "," << window->frameGeometry().y() << ", size "
        << window->width() << "x" << window->height() << ", minimum "
        << window->minimumWidth() << "x" << window->minimumHeight() << ", screen "
        << window->screen()->availableGeometry().width() << "x"
        << window->screen()->availableGeometry().height();
}

Device receiver(const QString& name, const QString& address) {
    Device d;
    d.setMDevicename(name);
    d.setMHostIp(address);
    d.setMServer_features(0x100);
    return d;
}

}  // namespace

// Runs in a child process on the private display (see the test below).
TEST(PeerTextWindows, OnDisplay) {
    const QString dir = qEnvironmentVariable("KELVRA_GRAB_DIR");
    if (dir.isEmpty()) GTEST_SKIP() << "runs only as the child of PeerTextWindowsOnX";
    const QString scale = qEnvironmentVariable("QT_SCALE_FACTOR", "1");
    test::ScopedHome home;
    Settings::reopenStandard(home.path() + "/kelvra.ini");
    setLocalizationLanguage("en");
    KelvraGlobal::resetForTesting();
    ObjectStore::resetDefaultStore();
    ObjectStore::setDefaultConfiguration(recordStoreConfiguration(1));
    // The views show addresses that are not contacted; the searches go to a closed port of the
    // loopback only.
    KelvraGlobal::setIsWindowReceiver(true);
    KelvraGlobal::setIsSupportMasterCon(true);
    test::searchOnLoopback(9);
    test::fileShareOnLoopback();

    MainWindow window;
    KelvraGlobal::setOnlyWindow(&window);
    AppMenus menus(&window, {});
    menus.initMenus();
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));

    // The main thread's processor time to lay out and draw the windows (the grabs), apart from
    // the time the window manager takes to place them and the time a busy machine keeps the
    // thread waiting for a processor.
    double drawingMs = 0;
    auto grab = [&](QWidget* w, const std::string& what) {
        const double started = test::threadCpuMilliseconds();
        const QPixmap picture = w->grab();
        drawingMs += test::threadCpuMilliseconds() - started;
        EXPECT_TRUE(picture.save(dir + "/" + QString::fromStdString(what) + "_scale" + scale +
                                 ".png"));
    };

    // Shows one text everywhere; a benign text first, so that what every window makes once is
    // made before the memory is measured.
    auto throughEveryWindow = [&](const Hostile& h) {
        const std::string name = h.name;
        const QString address = QStringLiteral("10.0.0.24");

        // The device list, with the receiver among its rows.
        {
            ShowDeviceViewController list;
            window.setContentView(list.view());
            list.didFindDevice(receiver(h.text, address));
            QListWidget* table = list.showDevice_listTableView();
            DeviceInformationCellView* cell = nullptr;
            ASSERT_TRUE(pumpUntil([&] {
                QWidget* row = table->count() ? table->itemWidget(table->item(0)) : nullptr;
                cell = row ? row->findChild<DeviceInformationCellView*>() : nullptr;
                return cell && cell->isVisible() && window.isVisible();
            })) << name;
            expectPlainLiteral(name + " device list", cell->deviceName(), h.text);
            expectOnScreen(name + " device list", &window);
            // The row's connect button stays inside the row.
            QWidget* row = table->itemWidget(table->item(0));
            for (QWidget* w : row->findChildren<QWidget*>()) {
                if (!w->isVisibleTo(row)) continue;
                EXPECT_TRUE(row->rect().contains(QRect(w->mapTo(row, QPoint()), w->size())))
                    << name << " device list row: " << w->objectName().toStdString();
            }
            grab(&window, name + "_device_list");
            window.setContentView(nullptr);
            list.stopDeviceSearch();
        }

        // The history: the receiver used before (upper table) and found now (lower table).
        {
            HistoryDeviceList record;
            record.deviceIp = QStringLiteral("10.0.0.99");
            record.deviceName = h.text;
            record.timeInterval = 1.0e9;
            ASSERT_TRUE(KelvraGlobal::record_insertOrUpdate(record));
            HistoryDeviceViewController history;
            window.setContentView(&history);
            history.didFindDevice(receiver(h.text, address));
            DeviceInformationCellView* used = nullptr;
            DeviceInformationCellView* found = nullptr;
            ASSERT_TRUE(pumpUntil([&] {
                for (auto [table, cell] :
                     {std::pair{history.historyDevice_historyDeviceTableView(), &used},
                      std::pair{history.historyDevice_showDeviceTableView(), &found}}) {
                    QWidget* row = table->count() ? table->itemWidget(table->item(0)) : nullptr;
                    *cell = row ? row->findChild<DeviceInformationCellView*>() : nullptr;
                }
                return used && found && used->isVisible() && found->isVisible();
            })) << name;
            expectPlainLiteral(name + " history", used->deviceName(), h.text);
            expectPlainLiteral(name + " history live", found->deviceName(), h.text);
            expectOnScreen(name + " history", &window);
            grab(&window, name + "_history");
            window.setContentView(nullptr);
            history.setParent(nullptr);
            history.stopDeviceSearch();
            KelvraGlobal::record_deleteAll();
        }

        // The connected and casting views of that receiver; then its master-control name.
        KelvraGlobal::setChoseDevice(makeDevice(receiver(h.text, address)));
        {
            ConnectSucceedViewController connected(KelvraGlobal::getChoseDevice());
            window.setContentView(&connected);
            ASSERT_TRUE(pumpUntil([&] { return connected.isVisible(); })) << name;
            expectPlainLiteral(name + " connected", connected.connectSucceed_connectDeviceName(),
                               h.text);
            expectOnScreen(name + " connected", &window);
            grab(&window, name + "_connected");
            window.setContentView(nullptr);
            connected.setParent(nullptr);

            CastViewController cast;
            window.setContentView(&cast);
            ASSERT_TRUE(pumpUntil([&] { return cast.isVisible(); })) << name;
            cast.setDeviceName(h.text + h.text);
            expectPlainLiteral(name + " casting", cast.cast_connectDeviceName(), h.text + h.text);
            expectOnScreen(name + " casting", &window);
            grab(&window, name + "_casting");
            window.setContentView(nullptr);
            cast.setParent(nullptr);
        }

        // The notice (a receiver refused by its name), the invitation, the password window.
        struct Dialog {
            const char* what;
            QWidget* window;
            QLabel* label;
            QString text;
        };
        MasterControlWarnWindowController* notice =
            MasterControlWarnWindowController::sharedInteractionTipWindow();
        const QString noticeText = KLocalized("Master_ForbidTv").arg(h.text);
        MasterControlWarnWindowController::showNotice(noticeText, KLocalized("ConfirmButton"),
                                                      QStringLiteral("cast_forbidTv"));
        MasterControlRequestWindowController* invite =
            MasterControlRequestWindowController::sharedInteractionTipWindow();
        const QString inviteText = localizedString(QStringLiteral("Master_InviteCastText")).arg(h.text);
        invite->setRequest(inviteText, MasterControlRequestWindowController::kInviteIdentifier);
        EnterPinWindowController* password = EnterPinWindowController::sharedInteractionTipWindow();
        const QString passwordTitle = KLocalized("EnterPin_TipTittle").arg(h.text);
        discovery_windows::showPasswordWindow(passwordTitle);
        password->close();
        notice->close();
        for (const Dialog& d : {Dialog{"notice", notice, notice->masterConWarn_multiText(), noticeText},
                                Dialog{"invitation", invite, invite->masterConReq_multiText(), inviteText},
                                Dialog{"password", password, password->enterPin_tipTittle(),
                                       passwordTitle}}) {
            const std::string where = name + " " + d.what;
            d.window->show();
            d.window->raise();
            ASSERT_TRUE(QTest::qWaitForWindowExposed(d.window)) << where;
            expectPlainLiteral(where, d.label, d.text);
            expectOnScreen(where, d.window);
            grab(d.window, name + "_" + d.what);
            d.window->close();
        }

        // The receive-file window: the receiver's name in its tip, the offered file's name.
        ReceiveFileWindowController* receive = ReceiveFileWindowController::sharedReceiveFileWindow();
        receive->updateUI(h.text, h.text + QStringLiteral(".pptx"),
                          QStringLiteral("http://10.0.0.24:8080/a.pptx"));
        receive->showWindow();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(receive)) << name;
        QLabel* file = receive->receiveFileNameLabel();
        EXPECT_EQ(file->textFormat(), Qt::PlainText) << name;
        // Cut in its middle, if at all: the extension stays.
        ASSERT_TRUE(file->text().endsWith(".pptx")) << name << " " << file->text().toStdString();
        expectLiteral(name + " file name", file->text().chopped(5), receive->fileName().chopped(5));
        // The tip is rich text of ours; the receiver's name in it is text.
        const QString tip = QTextDocumentFragment::fromHtml(receive->receiveTipsLabel()->text())
                                .toPlainText();
        const QString sentence = localizedString(QStringLiteral("ReceiveFile_Tips"));
        const qsizetype at = sentence.indexOf(QLatin1String("%1"));
        const QString nameShown = tip.mid(at, tip.size() - (sentence.size() - 2));
        expectLiteral(name + " file tip", nameShown, h.text);
        expectOnScreen(name + " receive file", receive);
        grab(receive, name + "_receive_file");
        receive->close();
    };

    throughEveryWindow({"benign", QStringLiteral("Conference Room 4")});
    const long before = residentKiB();
    for (const Hostile& h : hostileTexts()) {
        drawingMs = 0;
        throughEveryWindow(h);
        const long grown = residentKiB() - before;
        std::printf("%s: %.0f ms drawing every window, resident memory %+ld KiB\n", h.name,
                    drawingMs, grown);
        // An image of 60000 x 60000 pixels froze the main thread for 43 s and took 14 GB.
        EXPECT_LT(drawingMs, 10000) << h.name;
        EXPECT_LT(grown, 256 * 1024) << h.name << ": resident memory grew by " << grown << " KiB";
    }
}

TEST(PeerTextWindowsOnX, HostileTextsShowLiterallyInEveryWindowAtScaleOneAndTwo) {
    ASSERT_NO_FATAL_FAILURE(test::runAtScaleOneAndTwo(
        "PeerTextWindows.OnDisplay", 240000, [](const test::DesktopRun& run) {
            EXPECT_EQ(run.exitCode, 0) << "scale " << run.scale << "\n" << run.output.toStdString();
            const QImage image(
                QString("%1/image_invitation_scale%2.png").arg(run.grabDir).arg(run.scale));
            EXPECT_FALSE(image.isNull()) << "scale " << run.scale;
        }));
}
