// The application's shell, offscreen: the menu bar and the status menu with their marks, the
// settings pop-up of the four main views, the quit and close paths, the sender-name rules and
// dialog, and Escape on the small windows.
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QTest>

#include "CastView/CastViewController.h"
#include "CastView/KeyboardReqWindow.h"
#include "ConnectSucceedView/ConnectSucceedViewController.h"
#include "ConnectSucceedView/ReconnectingWindowController.h"
#include "Discovery/DevicesManager.h"
#include "Global/RuntimeConfig.h"
#include "DiscoveryWindows/ConnectTipWindowController.h"
#include "DiscoveryWindows/EnterPinWindowController.h"
#include "DiscoveryWindows/PinOrIpFailWindowController.h"
#include "DiscoveryWindows/PinOrIpTimeoutWindowController.h"
#include "Global/KelvraGlobal.h"
#include "Global/settings.h"
#include "Kelvra/AppMenus.h"
#include "Kelvra/MainWindow.h"
#include "MasterControlWarnWindow/MasterControlWarnWindowController.h"
#include "ModifyDeviceName/ModifyDeviceNameWindowController.h"
#include "ModifyDeviceName/SenderNameRules.h"
#include "Others/FlatButton.h"
#include "Others/OtherTipWindowController.h"
#include "Others/QDCustomBtn.h"
#include "Others/TextFieldExpand/ButtonExpand.h"
#include "Others/TextFieldExpand/TextFieldExpand.h"
#include "Platform/NotificationCenter.h"
#include "Platform/Resources.h"
#include "Platform/Settings.h"
#include "SearchDevicesView/SearchDeviceViewController.h"
#include "SettingsMenu/SettingsMenu.h"
#include "ShowDevicesView/ShowDeviceViewController.h"
#include "support/FakeMasterControl.h"
#include "support/TestUtil.h"
#include "support/UncontactedReceiver.h"

namespace kelvra {
namespace {

using test::pumpUntil;

// Counts the notifications posted under the given names.
class Posted {
public:
    // Counting begins here, so what was posted during earlier set-up is not included. The
    // observers capture `this`: a Posted has to stay at the address where it was built and must
    // not be copied or moved.
    explicit Posted(std::initializer_list<const char*> names) {
        for (const char* n : names)
            tokens_.push_back(NotificationCenter::defaultCenter().observe(
                QString::fromLatin1(n), [this](const Notification& note) { ++count_[note.name]; }));
    }
    // Looks the name up without inserting it, so the method can be const. A name that was not
    // passed to the constructor also reads 0, so a check for 0 proves something only for a name
    // that is observed.
    int operator[](const char* name) const {
        auto it = count_.find(QString::fromLatin1(name));
        return it == count_.end() ? 0 : it->second;
    }

private:
    std::vector<NotificationCenter::Token> tokens_;
    std::map<QString, int> count_;
};

// Leaves separators out, so the tests compare the wording and order of the items and do not notice
// a separator that is added or moved.
QStringList titles(const QMenu* menu) {
    QStringList out;
    for (QAction* a : menu->actions())
        if (!a->isSeparator()) out << a->text();
    return out;
}

// Finds an item by its displayed text, so the menu and this lookup must use the same language;
// SetUp() fixes it to English. The first match wins, and null means that no item has the text.
// Several callers use the result directly, so a missing item there ends the test run instead of
// failing one check.
QAction* item(const QMenu* menu, const char* key) {
    for (QAction* a : menu->actions())
        if (a->text() == KLocalized(key)) return a;
    return nullptr;
}

// The common ground of the shell tests: a settings file in a temporary home, one main window, and
// menus whose callbacks count instead of acting. The menus are not built by SetUp(), so that a
// test can store settings first and then call makeMenus().
class AppShell : public ::testing::Test {
protected:
    // The order matters: global state is cleared and the settings file is switched before the
    // window is built, so the window cannot pick up values from an earlier test or from the user's
    // own settings.
    void SetUp() override {
        KelvraGlobal::resetForTesting();
        Settings::reopenStandard(home_.path() + "/kelvra.ini");
        setLocalizationLanguage("en");
        window_ = std::make_unique<MainWindow>();
        KelvraGlobal::setOnlyWindow(window_.get());
    }
    // An open pop-up is closed first, while the window and menus it may belong to still exist. The
    // sender-name dialog is shared by the whole process, so it is hidden rather than destroyed.
    // The menus go before the window because they were given a bare pointer to it, and the
    // settings leave the temporary file before home_ is removed.
    void TearDown() override {
        if (QWidget* popup = QApplication::activePopupWidget()) popup->close();
        ModifyDeviceNameWindowController::sharedInteractionTipWindow()->hide();
        menus_.reset();
        window_.reset();
        KelvraGlobal::resetForTesting();
        Settings::reopenStandard();
    }
    // The callbacks just raise counters, so triggering Quit leaves the test process running and
    // can be checked as a number. `tray` is the answer the menus get when they ask whether a tray
    // is available.
    void makeMenus(bool tray = false) {
        AppMenus::Actions actions;
        actions.showWindow = [this] { ++shown_; };
        actions.quit = [this] { ++quits_; };
        actions.about = [this] { ++abouts_; };
        actions.trayAvailable = [tray] { return tray; };
        menus_ = std::make_unique<AppMenus>(window_.get(), std::move(actions));
        menus_->initMenus();
        menus_->initStatusMenu();
        menus_->addListen();
    }
    // The pop-up that is open now.
    static QMenu* openPopUp() {
        QMenu* menu = nullptr;
        // Keeps the event loop running until a pop-up is active, since it may appear a little
        // after the click. The result stays null when the wait gives up, or when the active pop-up
        // is not a QMenu.
        pumpUntil([&] {
            menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
            return menu != nullptr;
        });
        return menu;
    }

    // Declared first and therefore destroyed last: the folder that holds the settings file
    // outlives the window and the menus.
    test::ScopedHome home_;
    std::unique_ptr<MainWindow> window_;
    std::unique_ptr<AppMenus> menus_;
    int shown_ = 0, quits_ = 0, abouts_ = 0;
};

// ---- Menu bar and status menu ---------------------------------------------------------------------

TEST_F(AppShell, MenusHoldTheirItemsAndAFirstLaunchStoresAutoAccept) {
    makeMenus();
    // The test stores nothing itself, so this value comes from building the shell. It is the text
    // "true", not a boolean, and the global flag has to agree with it.
    EXPECT_EQ(Settings::standard().stringForKey(defaults_key::MacClientAutoAccept), "true");
    EXPECT_TRUE(KelvraGlobal::getIsCastAutoAccept());

    const QStringList app = titles(menus_->applicationMenu());
    const QStringList expected = {KLocalized("KelvraMenuItem_About"),
                                  KLocalized("KelvraMenuItem_DeviceName"),
                                  KLocalized("KelvraMenuItem_CastRequest"),
                                  KLocalized("KelvraMenuItem_AllowBackControl"),
                                  KLocalized("KelvraMenuItem_MaintainAspectRatio"),
                                  KLocalized("KelvraMenuItem_Log"),
                                  KLocalized("KelvraMenuItem_CloseWindow"),
                                  "Quit irbo cast"};
    EXPECT_EQ(app, expected);
    EXPECT_EQ(titles(menus_->castRequest_subMenu()),
              QStringList({KLocalized("KelvraMenuSubItem_AutoAccept"),
                           KLocalized("KelvraMenuSubItem_NeedAuth")}));
    EXPECT_EQ(titles(menus_->helpMenu()), QStringList({KLocalized("KelvraMenuItem_Help"),
                                                       KLocalized("KelvraMenuItem_ReportIssue")}));
    EXPECT_TRUE(menus_->castRequest_subMenuAutoAccept()->isChecked());
    EXPECT_FALSE(menus_->castRequest_subMenuNeedAuth()->isChecked());
    // kKeepScreenRatioKey absent reads 0: keep.
    EXPECT_TRUE(menus_->maintainAspectRatioItem()->isChecked());
    EXPECT_EQ(menus_->quit()->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_Q));
    EXPECT_EQ(menus_->closeWindow()->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_W));

    // The status menu: the disabled title line, Show, Quit.
    const QMenu* status = menus_->statusMenu();
    // Stops the test before the indexing below could run past the end. Unlike titles(), this count
    // includes separators, so the three entries follow each other directly.
    ASSERT_EQ(status->actions().size(), 3);
    EXPECT_EQ(status->actions()[0]->text(),
              QString("Kelvra:v%1").arg(QCoreApplication::applicationVersion()));
    EXPECT_FALSE(status->actions()[0]->isEnabled());
    // Triggering the action takes the same path as a click but needs no visible tray. Each counter
    // is still 0 before its action, so a value of 1 also rules out a callback that runs twice.
    status->actions()[1]->trigger();
    EXPECT_EQ(shown_, 1);
    status->actions()[2]->trigger();
    EXPECT_EQ(quits_, 1);
    menus_->about()->trigger();
    EXPECT_EQ(abouts_, 1);
}

TEST_F(AppShell, CastRequestMarksAtStartFollowTheStoredValue) {
    struct Case {
        const char* stored;
        bool accept, ask;
    };
    // "maybe" stands for a value that is neither of the two known ones: both marks stay off. It
    // must also survive unchanged, which shows that the default is stored for an absent value and
    // does not replace an unknown one.
    for (const Case& c :
         {Case{"true", true, false}, Case{"false", false, true}, Case{"maybe", false, false}}) {
        Settings::standard().setString(c.stored, defaults_key::MacClientAutoAccept);
        makeMenus();
        EXPECT_EQ(menus_->castRequest_subMenuAutoAccept()->isChecked(), c.accept) << c.stored;
        EXPECT_EQ(menus_->castRequest_subMenuNeedAuth()->isChecked(), c.ask) << c.stored;
        EXPECT_EQ(Settings::standard().stringForKey(defaults_key::MacClientAutoAccept), c.stored);
        // The menus hold a pointer to the window, so they are released before it is replaced. The
        // new window gives the next round's menus one that no earlier menus were attached to.
        menus_.reset();
        window_ = std::make_unique<MainWindow>();
    }
}

TEST_F(AppShell, MenuBarChoicesStoreAndMarkAndKeepAspectTellsARunningCast) {
    // Any value other than 0 means that the ratio is not kept, and 5 checks that the code does not
    // compare with 1. The first trigger turns 5 into 0 (marked), the second turns 0 into 1
    // (unmarked).
    Settings::standard().setInteger(5, defaults_key::kKeepScreenRatioKey);
    makeMenus();
    Posted posted(
        {"castRequestSetChange", "maintainAspectRatioSetChange", "changeAspectAtCasting"});
    EXPECT_FALSE(menus_->maintainAspectRatioItem()->isChecked());

    menus_->castRequest_subMenuNeedAuth()->trigger();
    EXPECT_EQ(Settings::standard().stringForKey(defaults_key::MacClientAutoAccept), "false");
    EXPECT_FALSE(menus_->castRequest_subMenuAutoAccept()->isChecked());
    EXPECT_TRUE(menus_->castRequest_subMenuNeedAuth()->isChecked());
    EXPECT_FALSE(KelvraGlobal::getIsCastAutoAccept());

    menus_->maintainAspectRatioItem()->trigger();  // not casting: nothing is posted
    EXPECT_EQ(settings::getKeepAspectValue(), 0);
    EXPECT_TRUE(menus_->maintainAspectRatioItem()->isChecked());
    // The two triggers differ in this flag, so the single "changeAspectAtCasting" counted below
    // belongs to the second one.
    KelvraGlobal::setIsCasting(true);
    menus_->maintainAspectRatioItem()->trigger();
    EXPECT_EQ(settings::getKeepAspectValue(), 1);
    EXPECT_FALSE(menus_->maintainAspectRatioItem()->isChecked());
    EXPECT_EQ(posted["changeAspectAtCasting"], 1);
    // Choices made in the menu bar store and mark directly. The two "SetChange" notifications are
    // what the settings pop-up posts to make the menu bar follow, so they must stay at 0 here.
    EXPECT_EQ(posted["castRequestSetChange"], 0);
    EXPECT_EQ(posted["maintainAspectRatioSetChange"], 0);
}

// ---- Quit and close -------------------------------------------------------------------------------

TEST_F(AppShell, CtrlQQuitsAndCtrlWClosesTheWindowWhichQuitsOnlyWithoutATray) {
    for (bool tray : {false, true}) {
        quits_ = 0;
        // Each round needs its own window, because the round without a tray ends with the window
        // closed. The global pointer is renewed with it, as assigning window_ destroys the window
        // it pointed to.
        window_ = std::make_unique<MainWindow>();
        KelvraGlobal::setOnlyWindow(window_.get());
        makeMenus(tray);
        window_->show();
        window_->activateWindow();
        // Qt delivers shortcuts to the active window, so without this wait the key presses could
        // be lost and the test would fail now and then.
        ASSERT_TRUE(QTest::qWaitForWindowActive(window_.get()));
        QTest::keyClick(window_.get(), Qt::Key_Q, Qt::ControlModifier);
        // The quit callback only counts, so the window is still there for Ctrl+W. Without a tray
        // the count then goes from 1 to 2; with a tray it must remain 1.
        EXPECT_TRUE(pumpUntil([&] { return quits_ == 1; })) << tray;

        QTest::keyClick(window_.get(), Qt::Key_W, Qt::ControlModifier);
        if (tray) {
            // With a tray the window only hides; the status menu's Show brings it back.
            EXPECT_TRUE(pumpUntil([&] { return !window_->isVisible(); }));
            // A missing event cannot be waited for, so the loop runs a little longer to give a
            // late quit the chance to show up before the count is checked.
            test::pumpFor(50);
            EXPECT_EQ(quits_, 1);
        } else {
            EXPECT_TRUE(pumpUntil([&] { return quits_ == 2; }));
        }
        menus_.reset();
    }
}

// ---- Settings pop-up ------------------------------------------------------------------------------

class SettingsPopUp : public AppShell {
protected:
    // The base set-up comes first because it resets KelvraGlobal, which also holds the chosen
    // receiver. Choosing the receiver earlier would lose it, and the tests build the connected
    // view from getChoseDevice().
    void SetUp() override {
        AppShell::SetUp();
        test::searchOnLoopback(9);
        test::fileShareOnLoopback();
        // The connected view shows an address that is not contacted.
        test::chooseUncontactedReceiver(QStringLiteral("Room"));
    }
    // The search is stopped while the window and its views still exist. The runtime configuration
    // is process-wide, so it is put back to its default for the tests that follow.
    void TearDown() override {
        DevicesManager::defaultManager()->StopSearch();
        AppShell::TearDown();
        setRuntimeConfig({});
    }
    // Presses the view's settings button and returns the pop-up it opened.
    QMenu* press(QWidget* view, const char* buttonName) {
        window_->setContentView(view);
        window_->show();
        auto* button = view->findChild<ButtonExpand*>(buttonName);
        EXPECT_NE(button, nullptr) << buttonName;
        // A GoogleTest ASSERT can be used only in a function returning void, so the failure is
        // recorded by EXPECT and the method leaves with null. Callers check the result with
        // ASSERT_NE.
        if (!button) return nullptr;
        EXPECT_TRUE(pumpUntil([&] { return button->isVisible(); }));
        // The menu has to open without blocking: a nested exec() would keep this click from
        // returning, and openPopUp() would not be reached while the menu is open.
        QTest::mouseClick(button, Qt::LeftButton);
        QMenu* menu = openPopUp();
        EXPECT_NE(menu, nullptr) << buttonName;
        return menu;
    }
};

TEST_F(SettingsPopUp, EveryViewOpensTheSameMenuWithTheStoredMarks) {
    makeMenus();
    // Stored after the menu bar took its mark from an absent value, which reads as 0 and is
    // checked. The unchecked mark expected in each pop-up must therefore come from the settings,
    // not from the menu bar's state.
    Settings::standard().setInteger(3, defaults_key::kKeepScreenRatioKey);
    auto* show = new ShowDeviceViewController(window_.get());
    auto* search = new SearchDeviceViewController(window_.get());
    show->setSearchDeviceViewController(search);
    QWidget* showView = show->view();
    auto* connected = new ConnectSucceedViewController(KelvraGlobal::getChoseDevice(), window_.get());
    auto* cast = new CastViewController(window_.get());
    struct Case {
        QWidget* view;
        const char* button;
    };
    for (const Case& c :
         {Case{showView, "showDevice_setButton"}, Case{search, "searchDev_setButton"},
          Case{connected, "connectSucceed_setButton"}, Case{cast, "cast_setButton"}}) {
        QMenu* menu = press(c.view, c.button);
        ASSERT_NE(menu, nullptr);
        EXPECT_EQ(menu->title(), "setButtonMenu");
        EXPECT_EQ(titles(menu), QStringList({KLocalized("KelvraMenuItem_About"),
                                             KLocalized("KelvraMenuItem_DeviceName"),
                                             KLocalized("KelvraMenuItem_CastRequest"),
                                             KLocalized("KelvraMenuItem_AllowBackControl"),
                                             KLocalized("KelvraMenuItem_MaintainAspectRatio"),
                                             KLocalized("KelvraMenuItem_Log")}))
            << c.button;
        QMenu* sub = item(menu, "KelvraMenuItem_CastRequest")->menu();
        ASSERT_NE(sub, nullptr);
        EXPECT_EQ(sub->title(), KLocalized("KelvraMenuItem_CastRequest"));
        EXPECT_TRUE(item(sub, "KelvraMenuSubItem_AutoAccept")->isChecked()) << c.button;
        EXPECT_FALSE(item(sub, "KelvraMenuSubItem_NeedAuth")->isChecked()) << c.button;
        EXPECT_FALSE(item(menu, "KelvraMenuItem_MaintainAspectRatio")->isChecked()) << c.button;
        // The menu opens under the button that was pressed.
        auto* button = c.view->findChild<QWidget*>(c.button);
        // Compares the menu's top with the button's lower edge in screen coordinates, allowing 2
        // pixels for frames. With a button at y 100 that is 30 high, the menu may start from 128
        // to 132.
        EXPECT_LE(std::abs(menu->pos().y() - button->mapToGlobal(QPoint(0, button->height())).y()),
                  2)
            << c.button;
        // The next round takes whatever pop-up is active, so this one must be gone first or it
        // would be mistaken for the next view's menu.
        menu->close();
        ASSERT_TRUE(pumpUntil([] { return QApplication::activePopupWidget() == nullptr; }));
    }
    window_->setContentView(nullptr);
}

TEST_F(SettingsPopUp, ChoicesPostTheirNotificationsAndTheMenuBarFollows) {
    makeMenus();
    auto* connected = new ConnectSucceedViewController(KelvraGlobal::getChoseDevice(), window_.get());
    auto* cast = new CastViewController(window_.get());
    Posted posted(
        {"castRequestSetChange", "maintainAspectRatioSetChange", "changeAspectAtCasting"});

    // Need approval from the connected view: stored, and the menu bar's marks switch at once.
    QMenu* menu = press(connected, "connectSucceed_setButton");
    ASSERT_NE(menu, nullptr);
    // The approval choice sits one level down, so the lookup goes through the cast-request item's
    // submenu. No events are processed between this trigger and the checks, so storing, posting
    // and marking must all happen within the call.
    item(item(menu, "KelvraMenuItem_CastRequest")->menu(), "KelvraMenuSubItem_NeedAuth")->trigger();
    EXPECT_EQ(Settings::standard().stringForKey(defaults_key::MacClientAutoAccept), "false");
    EXPECT_EQ(posted["castRequestSetChange"], 1);
    EXPECT_TRUE(menus_->castRequest_subMenuNeedAuth()->isChecked());
    EXPECT_FALSE(menus_->castRequest_subMenuAutoAccept()->isChecked());
    menu->close();
    ASSERT_TRUE(pumpUntil([] { return QApplication::activePopupWidget() == nullptr; }));

    // Keep aspect from the connected view: only the menu bar hears of it.
    menu = press(connected, "connectSucceed_setButton");
    ASSERT_NE(menu, nullptr);
    EXPECT_TRUE(item(item(menu, "KelvraMenuItem_CastRequest")->menu(), "KelvraMenuSubItem_NeedAuth")
                    ->isChecked());
    // The test stored no ratio, so it starts at 0, and this first toggle makes it 1 and clears the
    // mark. The toggle from the casting view further down brings it back to 0.
    item(menu, "KelvraMenuItem_MaintainAspectRatio")->trigger();
    EXPECT_EQ(settings::getKeepAspectValue(), 1);
    EXPECT_FALSE(menus_->maintainAspectRatioItem()->isChecked());
    EXPECT_EQ(posted["maintainAspectRatioSetChange"], 1);
    EXPECT_EQ(posted["changeAspectAtCasting"], 0);
    menu->close();
    ASSERT_TRUE(pumpUntil([] { return QApplication::activePopupWidget() == nullptr; }));

    // Keep aspect from the casting view: the running cast is told too.
    menu = press(cast, "cast_setButton");
    ASSERT_NE(menu, nullptr);
    EXPECT_FALSE(item(menu, "KelvraMenuItem_MaintainAspectRatio")->isChecked());
    item(menu, "KelvraMenuItem_MaintainAspectRatio")->trigger();
    EXPECT_EQ(settings::getKeepAspectValue(), 0);
    EXPECT_TRUE(menus_->maintainAspectRatioItem()->isChecked());
    // The counts run on from the connected view's choice: the second toggle makes this one 2,
    // while "changeAspectAtCasting" goes from 0 to 1. The test does not set the casting flag
    // itself; what differs is the view whose menu was used.
    EXPECT_EQ(posted["maintainAspectRatioSetChange"], 2);
    EXPECT_EQ(posted["changeAspectAtCasting"], 1);
    menu->close();
    window_->setContentView(nullptr);
}

// ---- Sender name ----------------------------------------------------------------------------------

TEST(SenderNameRules, CutAndTrim) {
    struct Case {
        QString typed, kept, saved;
    };
    const QString pair = QString::fromUtf8("\xF0\x9F\x98\x80");  // one character, two code units
    // The limit is 13 UTF-16 units. Twelve letters and the pair make 14, and a cut at 13 would
    // split the pair, so 12 units remain. Eleven letters and the pair make exactly 13, so the pair
    // stays and the Z goes.
    const Case cases[] = {
        {"Meeting Mac", "Meeting Mac", "Meeting Mac"},
        {"ABCDEFGHIJKLMNOPQRST", "ABCDEFGHIJKLM", "ABCDEFGHIJKLM"},
        {"ABCDEFGHIJKLM", "ABCDEFGHIJKLM", "ABCDEFGHIJKLM"},
        {"  Lab  ", "  Lab  ", "Lab"},
        {"  \n", "  \n", ""},
        {"", "", ""},
        // The 13th unit would be half a character: the whole character goes.
        {"ABCDEFGHIJKL" + pair, "ABCDEFGHIJKL", "ABCDEFGHIJKL"},
        {"ABCDEFGHIJK" + pair + "Z", "ABCDEFGHIJK" + pair, "ABCDEFGHIJK" + pair},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(sender_name::cutToMaximum(c.typed), c.kept) << c.typed.toStdString();
        // The cut comes before the trim, as in the dialog, so leading blanks use up part of the
        // limit: two blanks and 13 letters are cut to two blanks and 11 letters, and 11 letters
        // are saved.
        EXPECT_EQ(sender_name::nameToSave(sender_name::cutToMaximum(c.typed)), c.saved)
            << c.typed.toStdString();
    }
    // This name is stored when the first-launch dialog is cancelled, so an empty one would leave
    // the sender without a name.
    EXPECT_FALSE(sender_name::loginName().isEmpty());
}

// Works on the one dialog the process shares. Its text, hint and button identifier carry over from
// one opening to the next, so the tests also check that they are set again or cleared.
class SenderNameDialog : public AppShell {
protected:
    ModifyDeviceNameWindowController* dialog() {
        return ModifyDeviceNameWindowController::sharedInteractionTipWindow();
    }
};

TEST_F(SenderNameDialog, FirstLaunchCancelStoresTheLoginNameAndEndsTheFirstLaunch) {
    Settings::standard().setString("isFirstTimeInstall", defaults_key::ClientFirstTimeInstall);
    window_->show();
    dialog()->openForFirstLaunch();
    EXPECT_TRUE(dialog()->isVisible());
    EXPECT_EQ(dialog()->modifyDeviceName_confirmButton()->identifier(), "firstNoDeviceName");
    EXPECT_EQ(dialog()->windowTitle(), "Kelvra");
    EXPECT_TRUE(dialog()->windowFlags() & Qt::Dialog);
    EXPECT_FALSE(dialog()->windowFlags() & Qt::WindowMinMaxButtonsHint);
    EXPECT_FALSE(dialog()->windowFlags() & Qt::WindowStaysOnTopHint);
    dialog()->modifyDeviceName_cancelButton()->click();
    EXPECT_FALSE(dialog()->isVisible());
    EXPECT_EQ(Settings::standard().stringForKey(defaults_key::MacClientName),
              sender_name::loginName());
    EXPECT_EQ(Settings::standard().stringForKey(defaults_key::ClientFirstTimeInstall),
              "notFirstTimeInstall");
    // The identifier marks a first-launch opening. If it stayed set, a later ordinary cancel would
    // be taken for a first launch and overwrite the stored name, which the second half of the test
    // checks with "Mine".
    EXPECT_TRUE(dialog()->modifyDeviceName_confirmButton()->identifier().isEmpty());

    // Outside the first launch, cancelling stores nothing.
    Settings::standard().setString("Mine", defaults_key::MacClientName);
    SettingsMenu::openSenderNameDialog();
    EXPECT_EQ(dialog()->modifyDeviceName_editBox()->text(), "Mine");
    dialog()->modifyDeviceName_editBox()->setText("Other");
    dialog()->modifyDeviceName_cancelButton()->click();
    EXPECT_EQ(Settings::standard().stringForKey(defaults_key::MacClientName), "Mine");
}

TEST_F(SenderNameDialog, SavingTrimsRefusesBlanksCutsAndTellsAConnectedReceiver) {
    Posted posted({"sendClientInformation"});
    window_->show();
    SettingsMenu::openSenderNameDialog();
    TextFieldExpand* edit = dialog()->modifyDeviceName_editBox();
    // Accepts that no widget has the focus at all, which can happen when the platform does not
    // activate the dialog. Focus on a different widget would still fail.
    EXPECT_TRUE(pumpUntil([&] { return edit->hasFocus() || !QApplication::focusWidget(); }));

    // Blank: refused with the hint, the dialog stays; typing hides the hint.
    edit->setText("  \n");
    dialog()->modifyDeviceName_confirmButton()->click();
    EXPECT_TRUE(dialog()->isVisible());
    EXPECT_TRUE(dialog()->modifyDeviceName_InputEmptyTip()->isVisible());
    // Asks for a stored value instead of reading the text, because an absent key and a stored
    // empty name could look the same as text.
    EXPECT_FALSE(Settings::standard().hasStoredValue(defaults_key::MacClientName));
    QTest::keyClick(edit, Qt::Key_A);
    EXPECT_FALSE(dialog()->modifyDeviceName_InputEmptyTip()->isVisible());

    // Too long: cut while typing.
    edit->setText("ABCDEFGHIJKLMNOPQRST");
    EXPECT_EQ(edit->text(), "ABCDEFGHIJKLM");

    // Saved trimmed, with Return, while not connected: nothing is posted.
    edit->setText("  Lab Mac  ");
    // The text has 11 units (two blanks, seven characters, two blanks), so the limit of 13 does
    // not touch it and the difference in the saved name is due to trimming alone.
    QTest::keyClick(edit, Qt::Key_Return);
    EXPECT_FALSE(dialog()->isVisible());
    EXPECT_EQ(Settings::standard().stringForKey(defaults_key::MacClientName), "Lab Mac");
    EXPECT_EQ(posted["sendClientInformation"], 0);

    // While connected, a new name is reported once.
    KelvraGlobal::setIsConnecting(true);
    SettingsMenu::openSenderNameDialog();
    EXPECT_EQ(edit->text(), "Lab Mac");
    edit->setText("Room Mac");
    dialog()->modifyDeviceName_confirmButton()->click();
    EXPECT_EQ(Settings::standard().stringForKey(defaults_key::MacClientName), "Room Mac");
    EXPECT_EQ(posted["sendClientInformation"], 1);
}

TEST_F(SenderNameDialog, ARenameWhileConnectedReachesTheReceiversClientReport) {
    test::FakeMasterControl receiver;
    ASSERT_TRUE(receiver.start());
    ControlPorts ports;
    ports.masterControl = receiver.port();
    // The port must be in the configuration before the connected view is built, so that the view
    // reaches the fake receiver and not the default port.
    test::changeConfig([&](RuntimeConfig& c) { c.control = ports; });
    // A receiver with master control (bit 20) and no direct-cast heartbeat (a Windows receiver).
    KelvraGlobal::setIsWindowReceiver(true);
    Device d;
    d.setMDevicename("Room");
    d.setMHostIp("127.0.0.1");
    // The shift is done in 64 bits, the width of the feature field. Bit 20 is 0x100000, so the
    // whole value is 0x100100.
    d.setMServer_features(0x100 | (int64_t(1) << 20));
    KelvraGlobal::setChoseDevice(makeDevice(d));
    // Stored before the view connects, so that the first report carries a name that can be told
    // from the later one.
    Settings::standard().setString("Old Name", defaults_key::MacClientName);
    KelvraGlobal::setIsConnecting(true);
    auto* connected = new ConnectSucceedViewController(KelvraGlobal::getChoseDevice());
    window_->setContentView(connected);
    window_->show();
    // Reads the received lines anew on each call, so the waits below see the number grow. Waiting
    // for an exact size also makes the indexing that follows valid.
    auto reports = [&] { return receiver.linesWithKey("reportClientInfo"); };
    ASSERT_TRUE(pumpUntil([&] { return reports().size() == 1; }));
    EXPECT_EQ(reports()[0].json().value("clientName").toString(), "Old Name");

    SettingsMenu::openSenderNameDialog();
    dialog()->modifyDeviceName_editBox()->setText("New Name");
    dialog()->modifyDeviceName_confirmButton()->click();
    // A rename adds a second report on the same connection instead of waiting for a new one:
    // saving posts the notification, the connected side sends the name, and the count goes from 1
    // to 2.
    ASSERT_TRUE(pumpUntil([&] { return reports().size() == 2; }));
    EXPECT_EQ(reports()[1].json().value("clientName").toString(), "New Name");
    // The view was built without a parent and belongs to the test. It leaves the window before it
    // is deleted, so the window is not left showing a destroyed widget.
    window_->setContentView(nullptr);
    delete connected;
}

TEST_F(SenderNameDialog, ClosingAnyOtherWindowHidesTheHint) {
    window_->show();
    SettingsMenu::openSenderNameDialog();
    dialog()->modifyDeviceName_editBox()->setText(" ");
    dialog()->modifyDeviceName_confirmButton()->click();
    ASSERT_TRUE(dialog()->modifyDeviceName_InputEmptyTip()->isVisible());
    // A plain widget with no tie to the dialog or the main window, so the hint must react to the
    // closing of windows in general and not to a particular one.
    QWidget other;
    other.show();
    other.close();
    EXPECT_FALSE(dialog()->modifyDeviceName_InputEmptyTip()->isVisible());
}

// ---- Small windows -------------------------------------------------------------------------------

TEST_F(AppShell, SmallWindowsAreDialogsOfTheMainWindowThatEscapeCloses) {
    // Gives the main window an off-centre place, its middle near (550, 380), so that a dialog
    // centred on something else is unlikely to pass. The check below allows 4 pixels for |dx| +
    // |dy| together: 2 and 2 pass, 3 and 2 do not.
    window_->resize(900, 600);
    window_->move(100, 80);
    window_->show();
    KeyboardReqWindow keyboard;
    struct Case {
        const char* name;
        QWidget* window;
    };
    const Case cases[] = {
        {"connect tip", ConnectTipWindowController::sharedConnectTipWindow()},
        {"re-enter", PinOrIpFailWindowController::sharedInteractionTipWindow()},
        {"time-out", PinOrIpTimeoutWindowController::sharedInteractionTipWindow()},
        {"password", EnterPinWindowController::sharedInteractionTipWindow()},
        {"reconnecting", ReconnectingWindowController::sharedReconnectingWindow()},
        {"other tip", OtherTipWindowController::sharedOtherTipWindow()},
        {"notice", MasterControlWarnWindowController::sharedInteractionTipWindow()},
        {"keyboard tip", &keyboard},
        {"sender name", ModifyDeviceNameWindowController::sharedInteractionTipWindow()},
    };
    for (const Case& c : cases) {
        QWidget* w = c.window;
        EXPECT_EQ(w->windowTitle(), "Kelvra") << c.name;
        // Qt::Dialog contains the Qt::Window bit, so a plain `&` would be true for an ordinary
        // window as well. Comparing all the type bits tells the two apart.
        EXPECT_TRUE((w->windowFlags() & Qt::WindowType_Mask) == Qt::Dialog) << c.name;
        EXPECT_FALSE(w->windowFlags() & (Qt::WindowMinimizeButtonHint |
                                         Qt::WindowMaximizeButtonHint | Qt::WindowStaysOnTopHint))
            << c.name;
        w->show();
        w->activateWindow();
        ASSERT_TRUE(pumpUntil([&] { return QApplication::activeWindow() == w; })) << c.name;
        // Centred on the main window.
        EXPECT_LE(
            (w->frameGeometry().center() - window_->frameGeometry().center()).manhattanLength(), 4)
            << c.name;
        // Tab reaches every button.
        for (QWidget* b : w->findChildren<QWidget*>()) {
            // Widgets hidden within the window, such as hints that are not due, cannot take the
            // focus now and are skipped. isVisibleTo() asks about the widget's state inside `w`,
            // whatever is above it.
            if (!b->isVisibleTo(w)) continue;
            // Both types are tried because a QDCustomBtn need not derive from QAbstractButton, and
            // would then escape the first cast.
            if (qobject_cast<QAbstractButton*>(b) || qobject_cast<QDCustomBtn*>(b)) {
                EXPECT_TRUE(b->focusPolicy() & Qt::TabFocus)
                    << c.name << " " << b->objectName().toStdString();
            }
        }
        // Escape must hide the window and not delete it: the pointer is read right after, the
        // shared windows are used again by other tests, and `keyboard` lives on the stack.
        QTest::keyClick(w, Qt::Key_Escape);
        EXPECT_TRUE(pumpUntil([&] { return !w->isVisible(); })) << c.name;
    }
}

}  // namespace
}  // namespace kelvra
