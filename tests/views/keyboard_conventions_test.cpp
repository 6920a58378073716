// The keyboard as the desktop's conventions have it, through the real windows on a private desktop
// (openbox) at scale 1 and 2, with real key events (XTEST), each waited for by what it does:
// - at start the address field has the focus: typing goes there;
// - the keypad's Enter is Return in the address field, the password field, the re-enter window
//   and the notice;
// - Return and Enter press a focused button of the main views (the platform's, the flat and the
//   hand-drawn ones) as Space does;
// - a view that becomes the content gives the keyboard its first control (Cast, Pause, or the
//   address field), so that after Stop or Disconnect by the keyboard a second Return does
//   something;
// - in the history view Tab reaches each row's Connect button, and Return there connects that row;
// - Return presses the highlighted default button of the receive-file window, the invitation and
//   the one-button tips, and a text field that answers Return keeps it;
// - the View screen window closes on Escape and on Ctrl+W, as by its close button.
// KELVRA_GRAB_OUT keeps grabs of the history view with the focus on a row and of the View screen
// window.
#include <gtest/gtest.h>

#include <QApplication>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QPushButton>
#include <QTest>

#include <xcb/xcb.h>

#include <array>
#include <functional>

#include "CastView/CastViewController.h"
#include "ConnectSucceedView/CastClient.h"
#include "ConnectSucceedView/ConnectSucceedViewController.h"
#include "ConnectSucceedView/ReconnectingWindowController.h"
#include "DiscoveryWindows/DiscoveryWindows.h"
#include "DiscoveryWindows/EnterPinWindowController.h"
#include "DiscoveryWindows/PinOrIpFailWindowController.h"
#include "DiscoveryWindows/PinOrIpTimeoutWindowController.h"
#include "FileTransfer/ReceiveFileWindowController.h"
#include "Global/KelvraGlobal.h"
#include "HistoryDeviceView/HistoryDeviceViewController.h"
#include "HostPreview/HostPreviewWindowController.h"
#include "Kelvra/AppMenus.h"
#include "Kelvra/MainWindow.h"
#include "MasterControlRequestWindow/MasterControlRequestWindowController.h"
#include "MasterControlWarnWindow/MasterControlWarnWindowController.h"
#include "ModifyDeviceName/ModifyDeviceNameWindowController.h"
#include "Others/DeviceInformationCellView.h"
#include "Others/FlatButton.h"
#include "Others/MainWindowContent.h"
#include "Others/OtherTipWindowController.h"
#include "Others/QDCustomBtn.h"
#include "Others/TextFieldExpand/TextFieldExpand.h"
#include "Platform/NotificationCenter.h"
#include "Platform/Resources.h"
#include "Platform/Settings.h"
#include "Platform/XTestInjector.h"
#include "SearchDevicesView/SearchDeviceViewController.h"
#include "SettingsMenu/SettingsMenu.h"
#include "ShowDevicesView/ShowDeviceViewController.h"
#include "support/PrivateDesktop.h"
#include "support/QuietCast.h"
#include "support/TestUtil.h"
#include "support/XcbKeys.h"

using namespace kelvra;
using test::pumpUntil;

namespace {

// Keys typed as a user types them: through the X server, to whichever window has its focus.
class Keyboard {
public:
    // Two links to the X server: `conn_` answers questions (keymap, input focus) and `injector_`
    // sends the events. The null arguments take the display from the DISPLAY variable. xcb_connect
    // hands back an object even when it fails, so the error state is asked for, and the injector
    // is opened only after that check has passed.
    bool open() {
        conn_ = xcb_connect(nullptr, nullptr);
        return !xcb_connection_has_error(conn_) && injector_.open();
    }
    ~Keyboard() {
        // `conn_` is null when open() was not called. A connection that failed to open still has
        // to be released this way.
        if (conn_) xcb_disconnect(conn_);
    }
    // Keysyms: Return 0xff0d, KP_Enter 0xff8d, Escape 0xff1b, Tab 0xff09, Control_L 0xffe3.
    void press(std::initializer_list<uint32_t> chord) {
        // Keys go down in the order given and come up in reverse, so a modifier is held around the
        // key after it: {kControl, kW} gives Control down, W down, W up, Control up.
        for (uint32_t sym : chord) injector_.key(code(sym), true);
        for (auto it = std::rbegin(chord); it != std::rend(chord); ++it)
            injector_.key(code(*it), false);
        injector_.flush();
    }
    // True when the X server sends the keys to `window` (the window manager may still be giving
    // it the focus while Qt already calls it active).
    bool sendsTo(QWidget* window) {
        // A round trip to the server, so the answer is its state at this moment and not what Qt
        // last heard. The reply is null if the connection broke, which counts as no focus; the
        // caller owns the reply and releases it with free, which accepts null too.
        auto* r = xcb_get_input_focus_reply(conn_, xcb_get_input_focus(conn_), nullptr);
        const bool to = r && r->focus == xcb_window_t(window->winId());
        free(r);
        return to;
    }
    void type(const QString& text) {
        // The loop goes by UTF-16 unit, so a character outside the basic plane would be sent as
        // two units.
        for (QChar c : text) injector_.typeUnit(c.unicode());
        injector_.flush();
    }

private:
    uint8_t code(uint32_t sym) {
        const uint8_t found = test::keycodeFor(conn_, sym);
        // X keycodes start at 8, so 0 can stand for "not on this keyboard". EXPECT rather than
        // ASSERT, because a fatal assertion returns without a value and this function has to
        // return one.
        EXPECT_NE(found, 0) << "no key gives keysym " << std::hex << sym;
        return found;
    }
    xcb_connection_t* conn_ = nullptr;
    XTestInjector injector_;
};

// The keysym of a Latin letter is its character code: 0x77 is a lower-case w, so the Ctrl+W chord
// needs no Shift.
constexpr uint32_t kReturn = 0xff0d, kKeypadEnter = 0xff8d, kEscape = 0xff1b, kTab = 0xff09,
                   kControl = 0xffe3, kW = 0x77;

// Counts the notifications posted under a name.
struct Posted {
    // The observer captures `this`, so the object must stay where it was built while the
    // observation lasts; create it before the key press whose notification it is to count.
    explicit Posted(const char* name)
        : token(NotificationCenter::defaultCenter().observe(
              QString::fromLatin1(name), [this](const Notification&) { ++count; })) {}
    int count = 0;
    // Declared after `count`, so that the counter is set to 0 before observing begins and the
    // token is destroyed before the counter.
    NotificationCenter::Token token;
};

// Activation is a request that the window manager carries out later, hence the wait. It also wants
// some widget to hold the focus, since an active window without one has no control for the keys to
// reach. False after ten seconds without both.
bool activeAndFocused(QWidget* window) {
    window->activateWindow();
    return pumpUntil([&] { return window->isActiveWindow() && QApplication::focusWidget(); },
                     10000);
}

// Keeps a grab of `w` where KELVRA_GRAB_OUT names a folder.
void grab(QWidget* w, const char* name) {
    const QString dir = qEnvironmentVariable("KELVRA_GRAB_OUT");
    if (dir.isEmpty()) return;
    // With KELVRA_GRAB_OUT=/tmp/g, QT_SCALE_FACTOR=2 and the name view_screen this writes
    // /tmp/g/view_screen_scale2.png. The result of save is not checked, so a grab that cannot be
    // written does not fail the test.
    w->grab().save(QStringLiteral("%1/%2_scale%3.png")
                       .arg(dir, name, qEnvironmentVariable("QT_SCALE_FACTOR")));
}

using test::QuietCast;

// For failure messages: "nothing" means no widget has the focus, while an empty text means that
// the focused widget has no object name.
QString focusName() {
    QWidget* w = QApplication::focusWidget();
    return w ? w->objectName() : QStringLiteral("nothing");
}

// Stands in for the device list: it notes the address of the receiver asked for, in order of the
// clicks, and connects nothing.
struct ConnectRecorder : HistoryDeviceOperator {
    void connectOperator(const Device& device, DevicesManager*) override {
        chosen << device.mHostIp();
    }
    QStringList chosen;
};

}  // namespace

// Runs in a child process on the private desktop (see the test below).
TEST(KeyboardConventions, OnDisplay) {
    // This test is registered in the same program as its parent, so an ordinary run would start it
    // on the user's own display and type there. The variable, set by the parent test, lets it
    // through.
    if (qEnvironmentVariable("KELVRA_KEYBOARD_CHILD") != QLatin1String("1"))
        GTEST_SKIP() << "runs only as the child of KeyboardConventionsOnDesktop";
    // Settings move to a file in a temporary home before the windows are built, so the name saved
    // near the end stays out of the user's own settings. The fixed language keeps the localized
    // texts the same on any machine.
    test::ScopedHome home;
    Settings::reopenStandard(home.path() + "/kelvra.ini");
    setLocalizationLanguage("en");
    KelvraGlobal::resetForTesting();
    // No fake receiver is started in this test; the rows of the history view are put in by hand
    // through didFindDevice.
    test::searchOnLoopback(9);
    test::fileShareOnLoopback();
    KelvraGlobal::setIsWindowReceiver(true);
    Device room;
    room.setMDevicename("Conference Room 4");
    room.setMHostIp("192.168.10.24");
    // The connected view built further down for the cast-source button takes its receiver from
    // here.
    KelvraGlobal::setChoseDevice(makeDevice(room));
    Keyboard keys;
    ASSERT_TRUE(keys.open());

    // Start-up as the application does it: the device list, then the address-or-PIN view.
    MainWindow window;
    KelvraGlobal::setOnlyWindow(&window);
    AppMenus menus(&window, {});
    menus.initMenus();
    auto* list = new ShowDeviceViewController(&window);
    auto* search = new SearchDeviceViewController(&window);
    list->setSearchDeviceViewController(search);
    KelvraGlobal::setSearchView(search);
    window.setContentView(list->view());
    // Replaces the device list as the content at once, so the address view is the one on screen
    // when the window first shows.
    window.setContentView(search);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    {
        SCOPED_TRACE("the address field at start");
        auto* field = search->findChild<QLineEdit*>("searchDev_ipOrPinEdit");
        ASSERT_TRUE(field);
        // Nothing has set the focus or clicked so far: the text arrives only if the view itself
        // gave its address field the keyboard.
        keys.type("10.0.0.7");
        EXPECT_TRUE(pumpUntil([&] { return field->text() == "10.0.0.7"; }))
            << "typed into "
            << (QApplication::focusWidget()
                    ? QApplication::focusWidget()->objectName().toStdString()
                    : std::string("nothing"));
        // A later step types into this same field and compares its whole text, so nothing may be
        // left in it.
        field->clear();
    }
    {
        SCOPED_TRACE("Enter on the settings button (a platform button)");
        auto* gear = search->findChild<QPushButton*>("searchDev_setButton");
        ASSERT_TRUE(gear);
        // Set directly, with the reason that Tab would give, so that this step does not depend on
        // the tab order.
        gear->setFocus(Qt::TabFocusReason);
        keys.press({kKeypadEnter});
        EXPECT_TRUE(pumpUntil([] { return QApplication::activePopupWidget() != nullptr; }));
        // An open popup takes the keyboard, so the menu has to be gone before the next step types.
        if (QWidget* popup = QApplication::activePopupWidget()) popup->close();
        pumpUntil([] { return !QApplication::activePopupWidget(); });
    }

    // The window is active for Qt and the X server sends it the keys (after a window comes back,
    // the window manager may give it the focus a moment later).
    auto keysGoTo = [&](QWidget* w) {
        // Qt's focus widget decides which control gets a key, the server's focus decides which
        // window. Both must be right before a key is sent, and the server is polled only once Qt's
        // half holds, so a failure can take up to twenty seconds.
        return activeAndFocused(w) && pumpUntil([&] { return keys.sendsTo(w); }, 10000);
    };
    {
        SCOPED_TRACE("keypad Enter in the address field connects, and closes the re-enter window");
        auto* field = search->findChild<QLineEdit*>("searchDev_ipOrPinEdit");
        field->setFocus(Qt::OtherFocusReason);
        ASSERT_TRUE(keysGoTo(&window));
        keys.type("12345");  // neither an address nor a PIN
        // Waiting for the text first tells a typing failure from a failure of Enter.
        ASSERT_TRUE(pumpUntil([&] { return field->text() == "12345"; }))
            << field->text().toStdString() << " in " << focusName().toStdString();
        keys.press({kKeypadEnter});
        auto* fail = PinOrIpFailWindowController::sharedInteractionTipWindow();
        EXPECT_TRUE(pumpUntil([&] { return fail->isVisible(); })) << "the typed text was not tried";
        // Fatal on purpose: without the focus here, the next Enter would go to some other window
        // and the wait after it would say nothing about this one.
        ASSERT_TRUE(keysGoTo(fail));
        keys.press({kKeypadEnter});
        EXPECT_TRUE(pumpUntil([&] { return !fail->isVisible(); }));
        field->clear();
    }
    {
        SCOPED_TRACE("keypad Enter in the password field confirms");
        discovery_windows::showPasswordWindow("Conference Room 4");
        auto* password = EnterPinWindowController::sharedInteractionTipWindow();
        ASSERT_TRUE(keysGoTo(password));
        // Compared without any setFocus: the window has to open with the keyboard in its password
        // field.
        ASSERT_EQ(QApplication::focusWidget(), static_cast<QWidget*>(password->enterPin_pinTextField()));
        keys.press({kKeypadEnter});
        // Nothing typed: the window says so and stays.
        EXPECT_TRUE(pumpUntil([&] { return password->enterPin_inputEmptyTip()->isVisible(); }));
        EXPECT_TRUE(password->isVisible());
        // An Enter on an empty field leaves the window open, so it is ended by its cancel action
        // to free the keyboard for the next step.
        password->enterPin_cancelButtonClickAction();
    }
    {
        SCOPED_TRACE("keypad Enter in the notice: its button");
        auto* warn = MasterControlWarnWindowController::sharedInteractionTipWindow();
        warn->setNotice(KLocalized("Master_Timeout"), KLocalized("ConfirmButton"), "ok");
        warn->show();
        ASSERT_TRUE(keysGoTo(warn));
        keys.press({kKeypadEnter});
        EXPECT_TRUE(pumpUntil([&] { return !warn->isVisible(); }));
    }
    ASSERT_TRUE(keysGoTo(&window));

    {
        SCOPED_TRACE("Return on Cast, Stop by the keyboard, and Return again");
        Device desk;
        desk.setMDevicename("Desk Receiver");
        desk.setMHostIp("127.0.0.1");
        // One entry for each cast client the view asks for, so the size tells how many casts have
        // begun. The factory holds this vector by reference, so it is declared before the options
        // and the view and outlives them.
        std::vector<std::shared_ptr<QuietCast>> casts;
        ConnectedSession::Options options;
        // A bus address with no socket behind it, which keeps the cast off the real session bus.
        options.displaySleepBus = "unix:path=/nonexistent";
        options.castClientFactory = [&casts](const DeviceRef&) {
            casts.push_back(std::make_shared<QuietCast>());
            return casts.back();
        };
        // Inside this block `room` is the connected view and hides the Device of the same name
        // above.
        ConnectSucceedViewController room(makeDevice(desk), nullptr, options);
        KelvraGlobal::setIsConnecting(true);
        setMainContentView(&room);
        ASSERT_TRUE(keysGoTo(&window));
        EXPECT_EQ(QApplication::focusWidget(), static_cast<QWidget*>(room.connectSucceed_castButton()))
            << focusName().toStdString();
        keys.press({kReturn});
        // The client factory has run once: Return really pressed Cast.
        ASSERT_TRUE(pumpUntil([&] { return casts.size() == 1; }));
        CastViewController* casting = room.castViewController();
        ASSERT_TRUE(casting);
        ASSERT_TRUE(pumpUntil([&] { return mainContentView() == casting; }));
        // The cast put the window out of the way; it comes back with the keyboard on Pause.
        window.showNormal();
        ASSERT_TRUE(keysGoTo(&window));
        EXPECT_EQ(QApplication::focusWidget(), static_cast<QWidget*>(casting->cast_pauseButton()))
            << focusName().toStdString();
        casting->cast_stopButton()->setFocus(Qt::TabFocusReason);
        // hasFocus is true only while the window is active too, so Return is not sent before Stop
        // can receive it.
        ASSERT_TRUE(pumpUntil([&] { return casting->cast_stopButton()->hasFocus(); }));
        keys.press({kReturn});
        ASSERT_TRUE(pumpUntil([&] { return mainContentView() == &room; }))
            << "focus " << focusName().toStdString() << ", active "
            << (QApplication::activeWindow() ? QApplication::activeWindow()->objectName().toStdString() : "none");
        ASSERT_TRUE(keysGoTo(&window));
        EXPECT_EQ(QApplication::focusWidget(), static_cast<QWidget*>(room.connectSucceed_castButton()))
            << focusName().toStdString();
        // A second Return casts again.
        ASSERT_TRUE(keysGoTo(&window));
        keys.press({kReturn});
        // The vector keeps the first client, so the second cast takes the count from 1 to 2. Had
        // the focus been lost with the cast view, this Return would have done nothing.
        EXPECT_TRUE(pumpUntil([&] { return casts.size() == 2; }));
        // Puts things back in order: end the second cast, bring the window back, make another view
        // the content, and only then detach this one. It is a local object, so no parent may be
        // left that could delete it as well.
        room.cast_stopCastOperator();
        window.showNormal();
        setMainContentView(search);
        ASSERT_TRUE(keysGoTo(&window));
        KelvraGlobal::setIsConnecting(false);
        room.setParent(nullptr);
    }
    {
        SCOPED_TRACE("Disconnect by the keyboard leaves the keyboard in the view that comes");
        Device desk;
        desk.setMDevicename("Desk Receiver");
        desk.setMHostIp("127.0.0.1");
        // Here the connected view is reached through the device list instead of being built by the
        // test, so that Disconnect goes the way it does in the application.
        list->presentConnectedView(makeDevice(desk));
        ConnectSucceedViewController* room = list->connectSucceedViewController();
        ASSERT_TRUE(room);
        ASSERT_TRUE(keysGoTo(&window));
        EXPECT_EQ(QApplication::focusWidget(), static_cast<QWidget*>(room->connectSucceed_castButton()))
            << focusName().toStdString();
        room->connectSucceed_disconnectButton()->setFocus(Qt::TabFocusReason);
        ASSERT_TRUE(pumpUntil([&] { return room->connectSucceed_disconnectButton()->hasFocus(); }));
        ASSERT_TRUE(keysGoTo(&window));
        keys.press({kReturn});
        // Which view comes next is left open; it just has to be a different one. From here on
        // `room` is compared, not used.
        ASSERT_TRUE(pumpUntil([&] { return mainContentView() != room; }));
        ASSERT_TRUE(keysGoTo(&window));
        QWidget* now = QApplication::focusWidget();
        ASSERT_TRUE(now) << "no control has the keyboard";
        // Fails if the focus stayed behind on the old view's button or went to a control outside
        // the new content.
        EXPECT_TRUE(mainContentView()->isAncestorOf(now)) << focusName().toStdString();
        EXPECT_TRUE(now->isVisible()) << focusName().toStdString();
        // Where the view shows its address field, the keyboard is there.
        const QList<QLineEdit*> fields = mainContentView()->findChildren<QLineEdit*>();
        // Hidden fields are passed over, and a view that shows no address field adds no check
        // here.
        for (QLineEdit* field : fields)
            if (field->isVisible() && field->objectName().endsWith("ipOrPinEdit")) {
                EXPECT_EQ(now, static_cast<QWidget*>(field)) << focusName().toStdString();
            }
        list->stopDeviceSearch();
    }

    // Declared outside the block because it remains the main content until the history view takes
    // its place.
    ConnectSucceedViewController connected(KelvraGlobal::getChoseDevice());
    {
        SCOPED_TRACE("Return on the cast-source button (a hand-drawn button)");
        setMainContentView(&connected);
        ASSERT_TRUE(pumpUntil([&] { return connected.isVisible(); }));
        QDCustomBtn* source = connected.connectSucceed_castSourceButton();
        source->setFocus(Qt::TabFocusReason);
        ASSERT_TRUE(pumpUntil([&] { return source->hasFocus(); }));
        keys.press({kReturn});
        EXPECT_TRUE(pumpUntil([] { return QApplication::activePopupWidget() != nullptr; }));
        if (QWidget* popup = QApplication::activePopupWidget()) popup->close();
        pumpUntil([] { return !QApplication::activePopupWidget(); });
    }

    HistoryDeviceViewController history;
    ConnectRecorder recorder;
    history.setHistoryDeviceDelegate(&recorder);
    {
        SCOPED_TRACE("Tab to each row's Connect button in the history view");
        setMainContentView(&history);
        ASSERT_TRUE(pumpUntil([&] { return history.isVisible(); }));
        for (const char* address : {"127.0.0.21", "127.0.0.22"}) {
            Device d;
            d.setMDevicename(QStringLiteral("Room %1").arg(address));
            d.setMHostIp(address);
            history.didFindDevice(d);
        }
        QListWidget* live = history.historyDevice_showDeviceTableView();
        ASSERT_TRUE(pumpUntil([&] { return live->count() == 2; }));
        QPushButton* back = history.historyDevice_historyListAboveButton();
        // A known starting point, so the number of Tabs needed does not depend on what had the
        // focus before.
        back->setFocus(Qt::TabFocusReason);
        ASSERT_TRUE(keysGoTo(&window));
        std::vector<QWidget*> connectButtons;
        // At most ten Tabs, ending early once both buttons are found. Other controls on the way
        // are passed over. Should a Tab not move the focus, the same button could be collected
        // twice, but the strict comparison of positions below would then fail.
        for (int i = 0; i < 10 && connectButtons.size() < 2; ++i) {
            QWidget* before = QApplication::focusWidget();
            keys.press({kTab});
            pumpUntil([&] { return QApplication::focusWidget() != before; }, 3000);
            auto* flat = qobject_cast<FlatButton*>(QApplication::focusWidget());
            if (flat && flat->identifier() == "connectButton") connectButtons.push_back(flat);
        }
        ASSERT_EQ(connectButtons.size(), 2u) << "Tab never reached both rows' Connect buttons";
        // Top row first, as they are seen.
        auto shownAt = [&](QWidget* w) { return w->mapTo(&window, QPoint(0, 0)).y(); };
        // Each position is mapped to the window, since the buttons sit in different rows and their
        // own coordinates could be equal.
        EXPECT_LT(shownAt(connectButtons[0]), shownAt(connectButtons[1]));
        auto rowAddress = [](QWidget* button) {
            // Climbs from the button to the nearest ancestor that contains a device cell. Stopping
            // at the first one matters: higher up, the table holds both rows, and the search could
            // return the other row's cell.
            QWidget* row = button;
            while (row && !row->findChild<DeviceInformationCellView*>()) row = row->parentWidget();
            return row ? row->findChild<DeviceInformationCellView*>()->shownAddress() : QString();
        };
        // Read from the row itself, so the test does not assume which of the two receivers is
        // listed second.
        const QString secondRow = rowAddress(connectButtons[1]);
        grab(&window, "history_rows_focus");
        EXPECT_FALSE(secondRow.isEmpty());
        // A reply that changes nothing keeps the focus where it is.
        Device again;
        again.setMDevicename("Room 127.0.0.22");
        again.setMHostIp("127.0.0.22");
        history.didFindDevice(again);
        // Compares the widget itself, so a table that rebuilt its rows and focused a new button in
        // the same place would fail too.
        EXPECT_EQ(QApplication::focusWidget(), connectButtons[1]);
        keys.press({kReturn});
        EXPECT_TRUE(pumpUntil([&] { return recorder.chosen.size() == 1; }));
        // value(0) gives an empty string for an empty list, so a missed click is reported as a
        // mismatch and does not crash.
        EXPECT_EQ(recorder.chosen.value(0), secondRow);
        Posted back2("backToShowDeviceView");
        back->setFocus(Qt::TabFocusReason);
        keys.press({kKeypadEnter});
        EXPECT_TRUE(pumpUntil([&] { return back2.count == 1; }));
        // The condition is never true, so this just runs the event loop for 200 ms, time for a
        // second notification to arrive if one Enter pressed the button twice.
        pumpUntil([] { return false; }, 200);
        EXPECT_EQ(back2.count, 1) << "one Enter, one press";
    }
    // Both views are local objects: they stop being the content first and are then detached, so
    // that their scope alone destroys them.
    setMainContentView(nullptr);
    history.setParent(nullptr);
    connected.setParent(nullptr);

    {
        SCOPED_TRACE("Return in the receive-file window: Save");
        auto* receive = ReceiveFileWindowController::sharedReceiveFileWindow();
        receive->updateUI("Conference Room 4", "Results.pptx", "http://127.0.0.1:9/a.pptx");
        receive->showWindow();
        ASSERT_TRUE(keysGoTo(receive));
        EXPECT_EQ(QApplication::focusWidget(), receive->saveBtn());
        keys.press({kReturn});
        // The panel may not exist until Save is pressed, hence the null check ahead of the
        // visibility.
        EXPECT_TRUE(
            pumpUntil([&] { return receive->savePanel() && receive->savePanel()->isVisible(); }));
        // Dismissed without choosing a file, so nothing is saved.
        if (QFileDialog* panel = receive->savePanel()) panel->reject();
        pumpUntil([&] { return !receive->isVisible(); });
        receive->close();
    }
    {
        SCOPED_TRACE("Return in the invitation: Accept");
        Posted accepted("confirmInviteCast"), refused("cancelInviteCast");
        auto* invite = MasterControlRequestWindowController::sharedInteractionTipWindow();
        invite->setRequest("Conference Room 4 invites you to cast",
                           MasterControlRequestWindowController::kInviteIdentifier);
        invite->show();
        ASSERT_TRUE(keysGoTo(invite));
        keys.press({kReturn});
        EXPECT_TRUE(pumpUntil([&] { return accepted.count == 1 && !invite->isVisible(); }));
        // Checked after the window has closed, so that a refusal sent by the closing itself would
        // show up as well.
        EXPECT_EQ(refused.count, 0);
    }
    struct Tip {
        const char* name;
        // Shows the tip and returns its window, as the tips are opened in different ways but
        // checked by the same loop.
        std::function<QWidget*()> show;
    };
    const Tip tips[] = {
        {"other tip",
         [] {
             auto* tip = OtherTipWindowController::sharedOtherTipWindow();
             tip->otherTipWindow_textLabel()->setText(KLocalized("Master_Update"));
             tip->otherTipWindow_button()->setText(KLocalized("ConfirmButton"));
             tip->show();
             return static_cast<QWidget*>(tip);
         }},
        {"time-out tip",
         [] {
             discovery_windows::showTimeoutWindow();
             return static_cast<QWidget*>(
                 PinOrIpTimeoutWindowController::sharedInteractionTipWindow());
         }},
    };
    for (const Tip& tip : tips) {
        SCOPED_TRACE(tip.name);
        QWidget* w = tip.show();
        ASSERT_TRUE(keysGoTo(w));
        keys.press({kReturn});
        // The tip has to be hidden before the next one opens, or the two would compete for the
        // keyboard.
        EXPECT_TRUE(pumpUntil([&] { return !w->isVisible(); }));
    }
    {
        SCOPED_TRACE("Return in the sender-name field saves once, through the field");
        SettingsMenu::openSenderNameDialog();
        auto* dialog = ModifyDeviceNameWindowController::sharedInteractionTipWindow();
        ASSERT_TRUE(keysGoTo(dialog));
        // The dialog has to open with the keyboard in a text field, since the name is typed
        // without a click.
        ASSERT_TRUE(qobject_cast<QLineEdit*>(QApplication::focusWidget()));
        keys.type("Desk 7");
        keys.press({kReturn});
        EXPECT_TRUE(pumpUntil([&] { return !dialog->isVisible(); }))
            << "focus " << focusName().toStdString() << ", active "
            << (QApplication::activeWindow() ? QApplication::activeWindow()->objectName().toStdString() : "none")
            << ", text " << qobject_cast<QLineEdit*>(QApplication::focusWidget())->text().toStdString();
        // An exact match, so it also shows that no earlier name was left in front of or behind the
        // typed one.
        EXPECT_EQ(Settings::standard().stringForKey("MacClientName"), "Desk 7");
    }
    {
        SCOPED_TRACE("the View screen window closes on Escape and on Ctrl+W");
        for (const std::initializer_list<uint32_t>& chord :
             {std::initializer_list<uint32_t>{kEscape},
              std::initializer_list<uint32_t>{kControl, kW}}) {
            // A new counter and a new window for each chord, so both rounds expect exactly 1. The
            // counter is declared first and outlives the window it listens for.
            Posted closed("ifpWindowWillClose");
            HostPreviewWindowController preview;
            preview.show();
            ASSERT_TRUE(keysGoTo(&preview));
            // Both rounds use the same name, so the second grab replaces the first.
            grab(&preview, "view_screen");
            keys.press(chord);
            EXPECT_TRUE(pumpUntil([&] { return !preview.isVisible(); }));
            // As by the title bar's close button.
            EXPECT_TRUE(pumpUntil([&] { return closed.count == 1; }));
        }
        // The main window stays.
        EXPECT_TRUE(window.isVisible());
    }
}

TEST(KeyboardConventionsOnDesktop, ReturnEnterTabEscapeAndCtrlWAtScaleOneAndTwo) {
    for (int scale : {1, 2}) {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // The child inherits the user's environment except for these two: without them the
        // desktop's theme plug-in is not asked for and the user's session bus is not named to it.
        env.remove("QT_QPA_PLATFORMTHEME");
        env.remove("DBUS_SESSION_BUS_ADDRESS");
        env.insert("KELVRA_KEYBOARD_CHILD", "1");
        QByteArray out;
        // Starts as a failure, so a run that sets no exit code cannot pass for a good one.
        int exitCode = -1;
        // A fatal failure inside the helper returns from the helper alone; this wrapper ends the
        // test as well.
        ASSERT_NO_FATAL_FAILURE(test::runOnPrivateDesktop(scale, "KeyboardConventions.OnDisplay",
                                                          env, 240000, &out, &exitCode));
        // A skip inside the helper likewise returns from the helper alone, so it is looked for
        // here before the results are judged.
        if (IsSkipped()) return;
        EXPECT_EQ(exitCode, 0) << "scale " << scale << "\n" << out.toStdString();
        // An exit code of 0 is not enough: a child that skipped its test, or whose filter matched
        // none, also ends with 0 but reports 0 tests passed.
        EXPECT_TRUE(out.contains("[  PASSED  ] 1 test")) << out.toStdString();
    }
}
