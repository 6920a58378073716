// The application on a desktop, the way a user meets it: the main views inside the real main window
// and the dialogs, on a private X server under a window manager, at scale factors 1 and 2, under a
// light and a dark application palette.
// - Every visible label, button, icon and menu item stands out from what lies behind it: in the
//   grab, the dominant foreground of its rectangle has a contrast of at least 3:1 against the
//   rectangle's background; the menu bar and the pop-up menus share the views' background, and
//   every text field is as light (or dark) as the window it lies in.
// - Every icon-only control has an accessible name (its tool tip), every control a name at all.
// - The spinning indicators move while they are shown.
// - Tab walks the controls of the address view and of the dialogs in the order they are seen
//   (rows from top to bottom, left to right in a row), every stop showing its focus.
// Grabs are written to a temporary folder (KELVRA_GRAB_OUT keeps them).
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QAccessible>
#include <QApplication>
#include <QDir>
#include <QHash>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QPainter>
#include <QProcess>
#include <QProgressBar>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QSystemTrayIcon>
#include <QTest>

#include <xcb/xcb.h>

#include <algorithm>
#include <functional>
#include <cmath>
#include <vector>

#include "CastView/CastViewController.h"
#include "ConnectSucceedView/ConnectSucceedViewController.h"
#include "ConnectSucceedView/ReconnectingWindowController.h"
#include "DiscoveryWindows/ConnectTipWindowController.h"
#include "DiscoveryWindows/DiscoveryWindows.h"
#include "DiscoveryWindows/EnterPinWindowController.h"
#include "DiscoveryWindows/PinOrIpFailWindowController.h"
#include "DiscoveryWindows/PinOrIpTimeoutWindowController.h"
#include "FileTransfer/ReceiveFileWindowController.h"
#include "Global/KelvraGlobal.h"
#include "HistoryDeviceView/HistoryDeviceViewController.h"
#include "Kelvra/AppMenus.h"
#include "Kelvra/MainWindow.h"
#include "Others/MainWindowContent.h"
#include "MasterControlRequestWindow/MasterControlRequestWindowController.h"
#include "MasterControlWarnWindow/MasterControlWarnWindowController.h"
#include "ModifyDeviceName/ModifyDeviceNameWindowController.h"
#include "Others/FlatButton.h"
#include "Others/OtherTipWindowController.h"
#include "Others/QDCustomBtn.h"
#include "Platform/Resources.h"
#include "Platform/Settings.h"
#include "SearchDevicesView/SearchDeviceViewController.h"
#include "SettingsMenu/SettingsMenu.h"
#include "ShowDevicesView/ShowDeviceViewController.h"
#include "UpdateMain/AboutWindowController.h"
#include "UpdateMain/UpdateDetailDialog.h"
#include "UpdateMain/UpdatingTipsWindowController.h"
#include "support/FakeBusService.h"
#include "support/PrivateDesktop.h"
#include "support/PrivateXvfb.h"
#include "support/TestUtil.h"
#include "support/UncontactedReceiver.h"

using namespace kelvra;
using test::pumpUntil;

namespace {

double luminance(QRgb c) {
    auto channel = [](int v) {
        const double s = v / 255.0;
        return s <= 0.04045 ? s / 12.92 : std::pow((s + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * channel(qRed(c)) + 0.7152 * channel(qGreen(c)) + 0.0722 * channel(qBlue(c));
}

double contrast(double a, double b) {
    if (a < b) std::swap(a, b);
    return (a + 0.05) / (b + 0.05);
}

struct Measure {
    QRgb background = 0;
    double contrast = 0;  // 0: nothing drawn on the background
};

// The rectangle's background is what most of it shows: the colour of most pixels (reported) and
// the median luminance (measured against, so that a gradient counts as one background). Its
// foreground is what differs from that. Text and icons are edged by blended pixels, so the
// contrast reported is the one that the strongest sixth of the foreground pixels reaches (the
// core of the strokes).
Measure measure(const QImage& image, QRect r) {
    r &= image.rect();
    QHash<QRgb, int> counts;
    for (int y = r.top(); y <= r.bottom(); ++y)
        for (int x = r.left(); x <= r.right(); ++x) ++counts[image.pixel(x, y) | 0xff000000u];
    Measure m;
    int most = 0;
    for (auto it = counts.cbegin(); it != counts.cend(); ++it)
        if (it.value() > most) most = it.value(), m.background = it.key();
    std::vector<std::pair<double, int>> byLuminance;
    for (auto it = counts.cbegin(); it != counts.cend(); ++it)
        byLuminance.push_back({luminance(it.key()), it.value()});
    std::sort(byLuminance.begin(), byLuminance.end());
    const int pixels = r.width() * r.height();
    double bl = 0;
    for (int seen = 0; auto& [l, n] : byLuminance) {
        seen += n;
        if (seen * 2 >= pixels) {
            bl = l;
            break;
        }
    }
    std::vector<std::pair<double, int>> fg;
    int total = 0;
    for (auto it = counts.cbegin(); it != counts.cend(); ++it) {
        const double k = contrast(luminance(it.key()), bl);
        if (k < 1.15) continue;
        fg.push_back({k, it.value()});
        total += it.value();
    }
    if (total < 4) return m;
    std::sort(fg.begin(), fg.end(), [](auto& a, auto& b) { return a.first > b.first; });
    int seen = 0;
    for (auto& [k, n] : fg) {
        seen += n;
        if (seen * 6 >= total) {
            m.contrast = k;
            break;
        }
    }
    return m;
}

QString nameOf(QWidget* w) {
    return w->objectName().isEmpty() ? QString::fromLatin1(w->metaObject()->className())
                                     : w->objectName();
}

QString accessibleName(QWidget* w) {
    QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(w);
    return iface ? iface->text(QAccessible::Name) : QString();
}

bool shown(QWidget* w, QWidget* top) {
    return w->isVisibleTo(top) && !w->visibleRegion().isEmpty() && w->width() > 2 &&
           w->height() > 2;
}

bool isIconOnly(QWidget* w) {
    if (auto* b = qobject_cast<QAbstractButton*>(w)) return b->text().trimmed().isEmpty();
    if (auto* c = qobject_cast<QDCustomBtn*>(w)) return c->defaultTitle().trimmed().isEmpty();
    return false;
}

// The labels, buttons and icons of `top` that draw something, each measured in the grab; and its
// text fields, each light or dark as the window around it is.
void checkReadable(QWidget* top, const QImage& grab, const QString& where) {
    const qreal dpr = grab.devicePixelRatio();
    const bool lightWindow = luminance(measure(grab, grab.rect()).background) > 0.4;
    for (QWidget* w : top->findChildren<QWidget*>()) {
        if (!shown(w, top) || w->window() != top) continue;
        if (qobject_cast<QLineEdit*>(w)) {
            const QRect r(w->mapTo(top, QPoint(0, 0)) * dpr, w->size() * dpr);
            const QRgb field = measure(grab, r).background;
            EXPECT_EQ(luminance(field) > 0.4, lightWindow)
                << where.toStdString() << ": the field " << nameOf(w).toStdString() << " is #"
                << std::hex << (field & 0xffffff) << std::dec << " in a "
                << (lightWindow ? "light" : "dark") << " window";
        }
        bool drawsSomething = false;
        if (auto* l = qobject_cast<QLabel*>(w))
            drawsSomething = !l->text().trimmed().isEmpty() || !l->pixmap().isNull();
        else if (qobject_cast<QAbstractButton*>(w) || qobject_cast<QDCustomBtn*>(w))
            drawsSomething = true;
        if (!drawsSomething) continue;
        if (auto* l = qobject_cast<QLabel*>(w); l && l->wordWrap()) {
            EXPECT_LE(l->heightForWidth(l->width()), l->height())
                << where.toStdString() << ": " << nameOf(w).toStdString() << " is cut off";
        }
        const QRect r(w->mapTo(top, QPoint(0, 0)) * dpr, w->size() * dpr);
        const Measure m = measure(grab, r);
        if (m.contrast == 0 && qobject_cast<QLabel*>(w) && !qobject_cast<QLabel*>(w)->pixmap().isNull())
            continue;  // an image that fills its frame: nothing lies behind it
        EXPECT_GE(m.contrast, 3.0) << where.toStdString() << ": " << nameOf(w).toStdString()
                                   << " contrast " << m.contrast << " on #" << std::hex
                                   << (m.background & 0xffffff) << std::dec;
    }
}

// Every control can be named by a screen reader; an icon-only one by its tool tip's text.
void checkNamed(QWidget* top, const QString& where) {
    for (QWidget* w : top->findChildren<QWidget*>()) {
        if (!shown(w, top) || w->window() != top) continue;
        const bool control = qobject_cast<QAbstractButton*>(w) || qobject_cast<QDCustomBtn*>(w) ||
                             qobject_cast<QLineEdit*>(w);
        if (!control) continue;
        const QString name = accessibleName(w);
        EXPECT_FALSE(name.trimmed().isEmpty())
            << where.toStdString() << ": " << nameOf(w).toStdString() << " has no name";
        if (isIconOnly(w)) {
            EXPECT_FALSE(w->toolTip().isEmpty())
                << where.toStdString() << ": " << nameOf(w).toStdString() << " has no tool tip";
            EXPECT_EQ(name, w->toolTip()) << where.toStdString() << ": " << nameOf(w).toStdString();
        }
    }
}

// The items of a menu (a menu bar or a pop-up) against the menu's own background, and that
// background against the views' (both light or both dark).
void checkMenu(QWidget* menu, const QList<QAction*>& actions,
               const std::function<QRect(QAction*)>& geometry, double viewLuminance,
               const QString& where) {
    const QImage grab = menu->grab().toImage();
    const qreal dpr = grab.devicePixelRatio();
    const Measure whole = measure(grab, grab.rect());
    EXPECT_EQ(luminance(whole.background) > 0.4, viewLuminance > 0.4)
        << where.toStdString() << ": background #" << std::hex << (whole.background & 0xffffff)
        << " beside the views'";
    for (QAction* a : actions) {
        if (a->isSeparator() || !a->isVisible()) continue;
        const QRect g = geometry(a);
        const Measure m = measure(grab, QRect(g.topLeft() * dpr, g.size() * dpr));
        EXPECT_GE(m.contrast, 3.0) << where.toStdString() << ": item " << a->text().toStdString()
                                   << " contrast " << m.contrast;
    }
}

// A palette as dark desktop themes give it.
QPalette darkPalette() {
    QPalette p;
    const QColor window(45, 45, 48), base(30, 30, 32), text(235, 235, 235), button(58, 58, 62);
    p.setColor(QPalette::Window, window);
    p.setColor(QPalette::WindowText, text);
    p.setColor(QPalette::Base, base);
    p.setColor(QPalette::AlternateBase, window);
    p.setColor(QPalette::Text, text);
    p.setColor(QPalette::PlaceholderText, QColor(150, 150, 150));
    p.setColor(QPalette::Button, button);
    p.setColor(QPalette::ButtonText, text);
    p.setColor(QPalette::BrightText, Qt::white);
    p.setColor(QPalette::Light, QColor(80, 80, 84));
    p.setColor(QPalette::Midlight, QColor(70, 70, 74));
    p.setColor(QPalette::Mid, QColor(40, 40, 42));
    p.setColor(QPalette::Dark, QColor(25, 25, 27));
    p.setColor(QPalette::Shadow, Qt::black);
    p.setColor(QPalette::Highlight, QColor(42, 130, 218));
    p.setColor(QPalette::HighlightedText, Qt::white);
    p.setColor(QPalette::ToolTipBase, base);
    p.setColor(QPalette::ToolTipText, text);
    p.setColor(QPalette::Disabled, QPalette::WindowText, QColor(130, 130, 130));
    p.setColor(QPalette::Disabled, QPalette::Text, QColor(130, 130, 130));
    p.setColor(QPalette::Disabled, QPalette::ButtonText, QColor(130, 130, 130));
    return p;
}

// The controls Tab must reach in `top` (every button and text field, and whatever else takes the
// focus by Tab), in the order a reader sees them: rows from top to bottom (controls whose vertical
// middles lie within half a control's height share a row), left to right within a row.
std::vector<QWidget*> visualOrder(QWidget* top) {
    std::vector<QWidget*> out;
    for (QWidget* w : top->findChildren<QWidget*>()) {
        const bool control = qobject_cast<QAbstractButton*>(w) || qobject_cast<QDCustomBtn*>(w) ||
                             qobject_cast<QLineEdit*>(w) || (w->focusPolicy() & Qt::TabFocus);
        if (control && shown(w, top) && w->window() == top && w->isEnabled() && !w->focusProxy())
            out.push_back(w);
    }
    auto middle = [top](QWidget* w) { return w->mapTo(top, w->rect().center()); };
    std::stable_sort(out.begin(), out.end(), [&](QWidget* a, QWidget* b) {
        const QPoint pa = middle(a), pb = middle(b);
        const int tolerance = std::min(a->height(), b->height()) / 2;
        if (std::abs(pa.y() - pb.y()) > tolerance) return pa.y() < pb.y();
        return pa.x() < pb.x();
    });
    return out;
}

QStringList names(const std::vector<QWidget*>& ws) {
    QStringList out;
    for (QWidget* w : ws) out << nameOf(w);
    return out;
}

// Tab from the first control in visual order around the window: the stops come in visual order,
// every control is one, and each stop looks different while it has the focus.
void walkByKeyboard(QWidget* top, const QString& where) {
    const std::vector<QWidget*> expected = visualOrder(top);
    if (expected.empty()) return;  // a tip without controls
    top->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(top)) << where.toStdString();
    expected.front()->setFocus(Qt::TabFocusReason);
    ASSERT_TRUE(
        pumpUntil([&] { return QApplication::focusWidget() == expected.front(); }, 30000))
        << where.toStdString();
    std::vector<QWidget*> stops;
    std::vector<QImage> focused;
    for (size_t i = 0; i < expected.size() + 1; ++i) {
        QWidget* now = QApplication::focusWidget();
        if (!now || (i > 0 && now == stops.front())) break;
        stops.push_back(now);
        focused.push_back(now->grab().toImage());
        QTest::keyClick(top, Qt::Key_Tab);
        pumpUntil([&] { return QApplication::focusWidget() != now; }, 2000);
    }
    EXPECT_EQ(names(stops).join(", ").toStdString(), names(expected).join(", ").toStdString())
        << where.toStdString();
    // Each stop, grabbed again now that the focus is elsewhere, differs from its focused grab.
    if (stops.size() < 2) return;
    stops.front()->setFocus(Qt::TabFocusReason);
    for (size_t i = 0; i < stops.size(); ++i) {
        QWidget* other = stops[(i + 1) % stops.size()];
        other->setFocus(Qt::TabFocusReason);
        pumpUntil([&] { return QApplication::focusWidget() == other; }, 2000);
        EXPECT_NE(stops[i]->grab().toImage(), focused[i])
            << where.toStdString() << ": " << nameOf(stops[i]).toStdString()
            << " shows no focus";
    }
}

// A tray host as panels have one, at its smallest: it owns the X tray selection of screen 0,
// announces itself with the MANAGER message, and records the icon windows that ask to dock. (It
// does not embed them: that the application asks is what is checked.)
class XembedTrayHost {
public:
    ~XembedTrayHost() { stop(); }
    bool start() {
        int screenNumber = 0;
        conn_ = xcb_connect(nullptr, &screenNumber);
        if (xcb_connection_has_error(conn_)) return false;
        xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(conn_));
        for (int i = 0; i < screenNumber; ++i) xcb_screen_next(&it);
        const xcb_window_t root = it.data->root;
        selection_ = atom(QStringLiteral("_NET_SYSTEM_TRAY_S%1").arg(screenNumber));
        opcode_ = atom(QStringLiteral("_NET_SYSTEM_TRAY_OPCODE"));
        window_ = xcb_generate_id(conn_);
        xcb_create_window(conn_, XCB_COPY_FROM_PARENT, window_, root, 0, 0, 1, 1, 0,
                          XCB_WINDOW_CLASS_INPUT_OUTPUT, it.data->root_visual, 0, nullptr);
        xcb_set_selection_owner(conn_, window_, selection_, XCB_CURRENT_TIME);
        xcb_client_message_event_t manager{};
        manager.response_type = XCB_CLIENT_MESSAGE;
        manager.format = 32;
        manager.window = root;
        manager.type = atom(QStringLiteral("MANAGER"));
        manager.data.data32[0] = XCB_CURRENT_TIME;
        manager.data.data32[1] = selection_;
        manager.data.data32[2] = window_;
        xcb_send_event(conn_, 0, root, XCB_EVENT_MASK_STRUCTURE_NOTIFY,
                       reinterpret_cast<const char*>(&manager));
        xcb_flush(conn_);
        return true;
    }
    // The icon windows that asked to dock so far.
    const std::vector<uint32_t>& docked() {
        while (xcb_generic_event_t* e = xcb_poll_for_event(conn_)) {
            if ((e->response_type & 0x7f) == XCB_CLIENT_MESSAGE) {
                auto* m = reinterpret_cast<xcb_client_message_event_t*>(e);
                if (m->type == opcode_ && m->data.data32[1] == 0)  // SYSTEM_TRAY_REQUEST_DOCK
                    docked_.push_back(m->data.data32[2]);
            }
            free(e);
        }
        return docked_;
    }
    // The host goes away, as a panel that quits: its window and selection with it.
    void stop() {
        if (!conn_) return;
        xcb_destroy_window(conn_, window_);
        xcb_flush(conn_);
        xcb_disconnect(conn_);
        conn_ = nullptr;
    }

private:
    xcb_atom_t atom(const QString& name) {
        const QByteArray n = name.toLatin1();
        xcb_intern_atom_reply_t* r =
            xcb_intern_atom_reply(conn_, xcb_intern_atom(conn_, 0, n.size(), n.constData()), nullptr);
        const xcb_atom_t a = r ? r->atom : xcb_atom_t(XCB_ATOM_NONE);
        free(r);
        return a;
    }
    xcb_connection_t* conn_ = nullptr;
    xcb_window_t window_ = 0;
    xcb_atom_t selection_ = 0, opcode_ = 0;
    std::vector<uint32_t> docked_;
};

// Consecutive grabs of a shown indicator differ (it turns), within a generous limit.
bool indicatorMoves(QWidget* indicator) {
    const QImage first = indicator->grab().toImage();
    return pumpUntil([&] { return indicator->grab().toImage() != first; }, 5000);
}

}  // namespace

// Runs in a child process on the private display (see the test below).
TEST(DesktopLook, OnDisplay) {
    const QString dir = qEnvironmentVariable("KELVRA_GRAB_DIR");
    if (dir.isEmpty()) GTEST_SKIP() << "runs only as the child of DesktopLookOnX";
    const bool dark = qEnvironmentVariable("KELVRA_LOOK_PALETTE") == QLatin1String("dark");
    if (dark) QApplication::setPalette(darkPalette());
    const QString tag = QStringLiteral("%1_scale%2")
                            .arg(dark ? "dark" : "light", qEnvironmentVariable("QT_SCALE_FACTOR"));
    test::ScopedHome home;
    Settings::reopenStandard(home.path() + "/kelvra.ini");
    setLocalizationLanguage("en");
    KelvraGlobal::resetForTesting();
    test::searchOnLoopback(9);
    test::fileShareOnLoopback();
    test::chooseUncontactedReceiver(QStringLiteral("Conference Room 4"));
    KelvraGlobal::setIsSupportMasterCon(true);

    MainWindow window;
    KelvraGlobal::setOnlyWindow(&window);
    AppMenus menus(&window, {});
    menus.initMenus();
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));

    auto* list = new ShowDeviceViewController(&window);
    auto* search = new SearchDeviceViewController(&window);
    list->setSearchDeviceViewController(search);
    KelvraGlobal::setSearchView(search);
    // The views are looked at without a search: the list's periodic compare would find no receiver
    // and bring the address view back in the middle of another view's checks (on a busy machine
    // they last longer than its period).
    list->stopDeviceSearch();
    ConnectSucceedViewController connected(KelvraGlobal::getChoseDevice());
    CastViewController cast;
    HistoryDeviceViewController history;
    struct View {
        const char* name;
        QWidget* view;
    };
    double viewLuminance = 1;
    for (const View& v : {View{"device_list", list->view()}, View{"address", search},
                          View{"connected", &connected}, View{"casting", &cast},
                          View{"history", &history}}) {
        setMainContentView(v.view);
        ASSERT_TRUE(pumpUntil([&] { return window.centralWidget() == v.view && v.view->isVisible(); }));
        ASSERT_TRUE(pumpUntil([&] {
            return window.centralWidget()->size() == window.centralWidget()->size().expandedTo(
                                                         v.view->minimumSize());
        }));
        const QString where = QStringLiteral("%1 %2").arg(v.name, tag);
        const QImage grab = window.grab().toImage();
        ASSERT_TRUE(grab.save(QStringLiteral("%1/%2_%3.png").arg(dir, v.name, tag)));
        checkReadable(&window, grab, where);
        checkNamed(&window, where);
        viewLuminance = luminance(measure(grab, grab.rect()).background);
        QMenuBar* bar = window.menuBar();
        checkMenu(bar, bar->actions(), [bar](QAction* a) { return bar->actionGeometry(a); },
                  viewLuminance, where + " menu bar");
        // The view's settings pop-up.
        const QList<QWidget*> setButtons =
            v.view->findChildren<QWidget*>(QRegularExpression("_setButton$"));
        if (QWidget* set = setButtons.isEmpty() ? nullptr : setButtons.first()) {
            QMenu* popup = SettingsMenu::popUp(SettingsMenu::Source::DeviceList, set);
            ASSERT_TRUE(QTest::qWaitForWindowExposed(popup));
            checkMenu(popup, popup->actions(), [popup](QAction* a) { return popup->actionGeometry(a); },
                      viewLuminance, where + " settings menu");
            popup->grab().save(QStringLiteral("%1/%2_menu_%3.png").arg(dir, v.name, tag));
            popup->close();
        }
        if (!dark) walkByKeyboard(&window, where);
        // "View screen" without the mirror receiver's key says at once what is missing.
        if (v.view == &connected && !dark) {
            // A receiver that mirrors its screen back (the feature that needs the key).
            KelvraGlobal::setIsSupportHostPreviewV2(0x200000);
            connected.connectSucceed_ifpButton()->click();
            auto* warn = MasterControlWarnWindowController::sharedInteractionTipWindow();
            ASSERT_TRUE(pumpUntil([&] { return warn->isVisible(); })) << where.toStdString();
            const QString text = warn->masterConWarn_multiText()->text();
            EXPECT_TRUE(text.contains("MirrorReceiverPrivateKey")) << text.toStdString();
            // (The notice breaks a long path where it must: the text is compared without breaks.)
            EXPECT_TRUE(QString(text).remove(QLatin1Char('\n')).contains(Settings::standard().filePath()))
                << text.toStdString();
            ASSERT_TRUE(QTest::qWaitForWindowExposed(warn));
            // The window manager applies the taller size the long notice asked for.
            QLabel* notice = warn->masterConWarn_multiText();
            pumpUntil([&] { return notice->heightForWidth(notice->width()) <= notice->height(); });
            const QImage noticeGrab = warn->grab().toImage();
            noticeGrab.save(QStringLiteral("%1/preview_needs_key_%2.png").arg(dir, tag));
            checkReadable(warn, noticeGrab, where + " key notice");
            warn->masterConWarn_button()->click();
            ASSERT_TRUE(pumpUntil([&] { return !warn->isVisible(); }));
        }
    }
    // "Show log files" without a file manager shows the folder's path.
    if (!dark) {
        QTemporaryDir noPrograms;
        const QByteArray path = qgetenv("PATH");
        qputenv("PATH", noPrograms.path().toUtf8());
        SettingsMenu::revealLogFolder();
        qputenv("PATH", path);
        auto* tip = OtherTipWindowController::sharedOtherTipWindow();
        ASSERT_TRUE(pumpUntil([&] { return tip->isVisible(); }));
        EXPECT_TRUE(tip->otherTipWindow_textLabel()->text().contains(KelvraGlobal::appCachePath()))
            << tip->otherTipWindow_textLabel()->text().toStdString();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(tip));
        const QImage tipGrab = tip->grab().toImage();
        tipGrab.save(QStringLiteral("%1/log_folder_%2.png").arg(dir, tag));
        checkReadable(tip, tipGrab, tag + " log folder");
        tip->close();
        ASSERT_TRUE(pumpUntil([&] { return !tip->isVisible(); }));
    }
    setMainContentView(nullptr);
    history.setParent(nullptr);
    cast.setParent(nullptr);
    connected.setParent(nullptr);

    // The dialogs, each as its caller shows it.
    struct Dialog {
        const char* name;
        std::function<QWidget*()> show;
        QWidget* spinner = nullptr;
    };
    UpdateDetailDialog update(&window);
    std::vector<Dialog> dialogs = {
        {"sender_name",
         [] {
             SettingsMenu::openSenderNameDialog();
             return static_cast<QWidget*>(ModifyDeviceNameWindowController::sharedInteractionTipWindow());
         }},
        {"about", [] { return static_cast<QWidget*>(AboutWindowController::showAboutWindow()); }},
        {"update_offer",
         [&] {
             update.showWindow(1);
             return static_cast<QWidget*>(&update);
         }},
        {"updating",
         [] {
             auto* tip = UpdatingTipsWindowController::sharedUpdatingTipsWindow();
             tip->show();
             tip->startAnimation();
             return static_cast<QWidget*>(tip);
         },
         UpdatingTipsWindowController::sharedUpdatingTipsWindow()->updatingTips_tipsCircularIndicator()},
        {"connect_tip",
         [] {
             discovery_windows::showConnectTip(KLocalized("ConnectTip_TipLabel"),
                                               KLocalized("CancelButton"), QStringLiteral("cancel"),
                                               nullptr);
             return static_cast<QWidget*>(ConnectTipWindowController::sharedConnectTipWindow());
         },
         ConnectTipWindowController::sharedConnectTipWindow()->connectTip_tipCircularIndicator()},
        {"password",
         [] {
             discovery_windows::showPasswordWindow(KLocalized("EnterPin_TipTittle").arg("Conference Room 4"));
             return static_cast<QWidget*>(EnterPinWindowController::sharedInteractionTipWindow());
         }},
        {"pin_fail",
         [] {
             discovery_windows::showFailWindow(QStringLiteral("ipOrPinConnect"));
             return static_cast<QWidget*>(PinOrIpFailWindowController::sharedInteractionTipWindow());
         }},
        {"pin_timeout",
         [] {
             discovery_windows::showTimeoutWindow();
             return static_cast<QWidget*>(
                 PinOrIpTimeoutWindowController::sharedInteractionTipWindow());
         }},
        {"other_tip",
         [] {
             auto* tip = OtherTipWindowController::sharedOtherTipWindow();
             tip->otherTipWindow_textLabel()->setText(KLocalized("Master_Update"));
             tip->otherTipWindow_button()->setText(KLocalized("ConfirmButton"));
             tip->show();
             return static_cast<QWidget*>(tip);
         }},
        {"notice",
         [] {
             auto* warn = MasterControlWarnWindowController::sharedInteractionTipWindow();
             warn->setNotice(KLocalized("Master_Timeout"), KLocalized("ConfirmButton"),
                             QStringLiteral("ok"));
             warn->show();
             return static_cast<QWidget*>(warn);
         }},
        {"invitation",
         [] {
             auto* invite = MasterControlRequestWindowController::sharedInteractionTipWindow();
             invite->setRequest(localizedString(QStringLiteral("Master_InviteCastText"))
                                    .arg(QStringLiteral("Conference Room 4")),
                                MasterControlRequestWindowController::kInviteIdentifier);
             invite->show();
             return static_cast<QWidget*>(invite);
         }},
        {"receive_file",
         [] {
             auto* receive = ReceiveFileWindowController::sharedReceiveFileWindow();
             receive->updateUI(QStringLiteral("Conference Room 4"), QStringLiteral("Results.pptx"),
                               QStringLiteral("http://192.168.10.24:8080/a.pptx"));
             receive->showWindow();
             return static_cast<QWidget*>(receive);
         }},
        {"reconnecting",
         [&] {
             connected.creatReconnectingWindow(2, 5);
             return static_cast<QWidget*>(ReconnectingWindowController::sharedReconnectingWindow());
         }},
    };
    for (const Dialog& dlg : dialogs) {
        QWidget* w = dlg.show();
        const QString where = QStringLiteral("%1 %2").arg(dlg.name, tag);
        ASSERT_TRUE(QTest::qWaitForWindowExposed(w)) << where.toStdString();
        // The window manager places it, and its layout settles.
        pumpUntil([&] { return w->isActiveWindow(); }, 3000);
        const QImage grab = w->grab().toImage();
        ASSERT_TRUE(grab.save(QStringLiteral("%1/%2_%3.png").arg(dir, dlg.name, tag)));
        checkReadable(w, grab, where);
        checkNamed(w, where);
        EXPECT_EQ(luminance(measure(grab, grab.rect()).background) > 0.4, viewLuminance > 0.4)
            << where.toStdString() << ": background unlike the views'";
        if (dlg.spinner) {
            EXPECT_TRUE(indicatorMoves(dlg.spinner)) << where.toStdString() << " stands still";
        }
        if (!dark) walkByKeyboard(w, where);
        w->close();
        pumpUntil([&] { return !w->isVisible(); });
    }
}

TEST(DesktopLookOnX, ViewsAndDialogsReadableAndReachableInLightAndDarkAtScaleOneAndTwo) {
    QString dir = qEnvironmentVariable("KELVRA_GRAB_OUT");
    QTemporaryDir tmp;
    if (dir.isEmpty()) dir = tmp.path();
    QDir().mkpath(dir);
    for (int scale : {1, 2}) {
        for (const char* palette : {"light", "dark"}) {
            QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
            env.remove("QT_QPA_PLATFORMTHEME");
            env.insert("KELVRA_GRAB_DIR", dir);
            env.insert("KELVRA_LOOK_PALETTE", palette);
            QByteArray out;
            int exitCode = -1;
            ASSERT_NO_FATAL_FAILURE(test::runOnPrivateDesktop(scale, "DesktopLook.OnDisplay", env,
                                                              240000, &out, &exitCode));
            if (IsSkipped()) return;
            EXPECT_EQ(exitCode, 0) << palette << " scale " << scale << "\n" << out.toStdString();
            EXPECT_TRUE(out.contains("[  PASSED  ] 1 test")) << out.toStdString();
        }
    }
}

// Runs in a child process on the private display (see the test below). Without a notification
// service, the desktop notifications show as the tray's message.
TEST(TrayLate, OnDisplay) {
    if (qEnvironmentVariable("KELVRA_TRAY_CHILD") != QLatin1String("1"))
        GTEST_SKIP() << "runs only as the child of TrayAppearingLate";
    test::ScopedHome home;
    Settings::reopenStandard(home.path() + "/kelvra.ini");
    setLocalizationLanguage("en");
    KelvraGlobal::resetForTesting();
    // As the application sets up its window, menus and status item.
    MainWindow window;
    KelvraGlobal::setOnlyWindow(&window);
    bool quitAsked = false;
    AppMenus::Actions actions;
    actions.quit = [&] { quitAsked = true; };
    AppMenus menus(&window, actions);
    menus.initMenus();
    KelvraGlobal::initStatusItem(menus.initStatusMenu());
    QSystemTrayIcon* item = KelvraGlobal::statusItem();
    ASSERT_TRUE(item);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    ASSERT_FALSE(QSystemTrayIcon::isSystemTrayAvailable());

    // The icon: named "Kelvra", readable on a light and on a dark panel.
    EXPECT_EQ(item->toolTip(), "Kelvra");
    for (QColor panel : {QColor(240, 240, 240), QColor(32, 32, 32)}) {
        for (int side : {22, 44}) {
            QImage shown(side, side, QImage::Format_ARGB32);
            shown.fill(panel);
            QPainter painter(&shown);
            item->icon().paint(&painter, shown.rect());
            painter.end();
            EXPECT_GE(measure(shown, shown.rect()).contrast, 3.0)
                << "on " << panel.name().toStdString() << " at " << side;
        }
    }

    // A panel starts after the application: it gets the icon.
    XembedTrayHost tray;
    ASSERT_TRUE(tray.start());
    ASSERT_TRUE(pumpUntil([&] { return !tray.docked().empty(); }, 20000))
        << "the icon never asked the late tray to dock";
    EXPECT_TRUE(QSystemTrayIcon::isSystemTrayAvailable());
    if (test::PrivateBus bus; !bus.address().isEmpty()) {  // a bus without a notification service
        SCOPED_TRACE("no notification service: the tray's message says it");
        test::fileShareOnLoopback();
        KelvraGlobal::setIsWindowReceiver(true);
        Device desk;
        desk.setMDevicename("Desk Receiver");
        desk.setMHostIp("127.0.0.1");
        ConnectedSession::Options options;
        options.displaySleepBus = "unix:path=/nonexistent";
        options.notificationBus = bus.address();
        ConnectSucceedViewController connected(makeDevice(desk), nullptr, options);
        connected.notifyOutsideTheWindow("Casting without sound", "The sound server has no output.");
        auto message = []() -> QWidget* {
            for (QWidget* w : QApplication::topLevelWidgets())
                if (w->inherits("QBalloonTip") && w->isVisible()) return w;
            return nullptr;
        };
        ASSERT_TRUE(pumpUntil([&] { return message() != nullptr; }, 20000));
        QStringList texts;
        for (QLabel* label : message()->findChildren<QLabel*>()) texts << label->text();
        EXPECT_TRUE(texts.contains("Casting without sound")) << texts.join('|').toStdString();
        EXPECT_TRUE(texts.contains("The sound server has no output.")) << texts.join('|').toStdString();
        message()->close();
    }
    // With the tray there, closing the window leaves the application running.
    window.close();
    ASSERT_TRUE(pumpUntil([&] { return !window.isVisible(); }));
    QCoreApplication::processEvents();  // the queued quit, had one been asked
    EXPECT_FALSE(quitAsked);

    // The panel quits: closing the window now quits, as nothing could bring it back.
    tray.stop();
    ASSERT_TRUE(pumpUntil([] { return !QSystemTrayIcon::isSystemTrayAvailable(); }, 20000));
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    window.close();
    EXPECT_TRUE(pumpUntil([&] { return quitAsked; }));
}

TEST(TrayAppearingLate, GetsTheIconAndClosingQuitsOnlyWithoutATray) {
    test::PrivateXvfb xvfb;
    if (!xvfb.start(1024, 768)) GTEST_SKIP() << "no Xvfb: " << xvfb.errorString();
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("DISPLAY", QString::fromStdString(xvfb.display()));
    env.insert("QT_QPA_PLATFORM", "xcb");
    env.remove("QT_QPA_PLATFORMTHEME");
    // The X tray alone: no session bus whose tray could answer instead.
    env.remove("DBUS_SESSION_BUS_ADDRESS");
    env.insert("KELVRA_TRAY_CHILD", "1");
    QProcess child;
    child.setProcessEnvironment(env);
    child.setProcessChannelMode(QProcess::MergedChannels);
    child.start(QCoreApplication::applicationFilePath(), {"--gtest_filter=TrayLate.OnDisplay"});
    ASSERT_TRUE(child.waitForFinished(120000));
    const QByteArray out = child.readAll();
    EXPECT_EQ(child.exitCode(), 0) << out.toStdString();
    EXPECT_TRUE(out.contains("[  PASSED  ] 1 test")) << out.toStdString();
}
