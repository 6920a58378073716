// The expanding text field and button: the delegate operation chosen by identifier, Return and
// keypad Enter alike, focus reports, the delayed report of a focusing click, the shared click flags and
// the weak delegate.
#include <QtTest>

#include <QEnterEvent>
#include <QKeyEvent>
#include <QLineEdit>
#include <QSignalSpy>
#include <QVBoxLayout>

#include "Others/TextFieldExpand/ButtonExpand.h"
#include "Others/TextFieldExpand/TextFieldExpand.h"

using kelvra::ButtonExpand;
using kelvra::ButtonExpandOperator;
using kelvra::TextFieldExpand;
using kelvra::TextFieldExpandOperator;

namespace {

// Writes down every call it gets, as "operation" or "operation:argument".
class Recorder : public QObject, public TextFieldExpandOperator, public ButtonExpandOperator {
public:
    // Both interfaces write into this one list, so its order is the order of the calls, and an
    // empty list shows that no operation was called.
    QStringList calls;

    // The key code is written in decimal; the tests expect 36 for Return.
    void show_EnterKeyIsUpOperator(quint16 k) override {
        calls << QStringLiteral("show_EnterKeyIsUp:%1").arg(k);
    }
    void show_becomeFirstResponderOperator() override { calls << QStringLiteral("show_become"); }
    void show_resignFirstResponderOperator() override { calls << QStringLiteral("show_resign"); }
    // The position is kept in the text because this report arrives late: the test can then see
    // that it still carries the point of the click.
    void show_TextFieldMouseDownOperator(const QMouseEvent& e) override {
        calls << QStringLiteral("show_mouseDown:%1,%2").arg(e.position().x()).arg(e.position().y());
    }
    void search_EnterKeyIsUpOperator(quint16 k) override {
        calls << QStringLiteral("search_EnterKeyIsUp:%1").arg(k);
    }
    void search_becomeFirstResponderOperator() override {
        calls << QStringLiteral("search_become");
    }
    void search_resignFirstResponderOperator() override {
        calls << QStringLiteral("search_resign");
    }
    // Leaves the position out, so a test of this operation checks only that it was chosen.
    void search_TextFieldMouseDownOperator(const QMouseEvent&) override {
        calls << QStringLiteral("search_mouseDown");
    }
    void modifyDeviceName_EnterKeyIsUpOperator(quint16 k) override {
        calls << QStringLiteral("modifyDeviceName_EnterKeyIsUp:%1").arg(k);
    }
    void enterPin_EnterKeyIsUpOperator(quint16 k) override {
        calls << QStringLiteral("enterPin_EnterKeyIsUp:%1").arg(k);
    }

    // The four button operations write down only their view, since the tests ask which one the
    // identifier selected.
    void searchView_buttonExpand_mouseDownOperator(const QMouseEvent&) override {
        calls << QStringLiteral("searchView");
    }
    void showView_buttonExpand_mouseDownOperator(const QMouseEvent&) override {
        calls << QStringLiteral("showView");
    }
    void connectView_buttonExpand_mouseDownOperator(const QMouseEvent&) override {
        calls << QStringLiteral("connectView");
    }
    void castView_buttonExpand_mouseDownOperator(const QMouseEvent&) override {
        calls << QStringLiteral("castView");
    }
};

// A window with a field and a second line edit to move the focus to.
struct FieldWindow {
    // Declared first, because the initialisers of the field and the other edit use it as their
    // parent. It also deletes both. The recorder, declared last, is gone by then, and the weak
    // delegate keeps the field from calling it.
    QWidget window;
    TextFieldExpand* field = new TextFieldExpand(&window);
    QLineEdit* other = new QLineEdit(&window);
    Recorder recorder;

    explicit FieldWindow(const QString& identifier) {
        auto* layout = new QVBoxLayout(&window);
        layout->addWidget(field);
        layout->addWidget(other);
        field->setIdentifier(identifier);
        field->setTextFieldExpandDelegate(&recorder);
        // The focus starts in the other edit, so the field gets it only when a test moves it
        // there.
        other->setFocus();
        window.show();
        window.activateWindow();
    }
    // To be checked before a test relies on the focus: a widget has no focus while its window is
    // inactive. The wait comes first, so the focus is looked at only in an active window.
    bool ready() { return QTest::qWaitForWindowActive(&window) && other->hasFocus(); }
};

// A press without a release, for tests in which the press alone decides.
void press(QWidget* w) { QTest::mousePress(w, Qt::LeftButton, {}, QPoint(3, 3)); }

// The event goes straight to the widget and is handled before the call returns. The real pointer
// does not move, so the test does not depend on where it is.
void enter(QWidget* w) {
    QEnterEvent e(QPointF(1, 1), QPointF(1, 1), QPointF(1, 1));
    QCoreApplication::sendEvent(w, &e);
}

// The counterpart of enter, sent in the same direct way.
void leave(QWidget* w) {
    QEvent e(QEvent::Leave);
    QCoreApplication::sendEvent(w, &e);
}

}  // namespace

// QtTest runs a slot once for each row that the slot of the same name ending in _data has filled
// in. The shared click flags are static and outlive a button, so the button tests set the flags
// they depend on themselves instead of relying on the order of the slots.
class ExpandTest : public QObject {
    Q_OBJECT

private slots:
    void returnKeyUpByIdentifier_data();
    void returnKeyUpByIdentifier();
    void typingStillEditsTheField();
    void focusReports_data();
    void focusReports();
    void focusingClickIsReportedAfterTheFocus();
    void delegateIsWeak();
    void firstButtonPressIsAlwaysTaken();
    void buttonOperationByIdentifier_data();
    void buttonOperationByIdentifier();
    void pressAfterLeavingIsIgnoredUntilEntering();
};

// The identifier alone selects the operation. An empty expectation means that no operation may be
// called, for an unknown identifier as well as for none.
void ExpandTest::returnKeyUpByIdentifier_data() {
    QTest::addColumn<QString>("identifier");
    QTest::addColumn<QString>("expected");
    QTest::newRow("device list") << "showDeviceIpOrPinEdit"
                                 << "show_EnterKeyIsUp:36";
    QTest::newRow("address or PIN") << "searchDeviceIpOrPinEdit"
                                    << "search_EnterKeyIsUp:36";
    QTest::newRow("sender name") << "modifyDeviceNameEdit"
                                 << "modifyDeviceName_EnterKeyIsUp:36";
    QTest::newRow("password") << "enterIpNameEdit"
                              << "enterPin_EnterKeyIsUp:36";
    QTest::newRow("unknown") << "someOtherEdit"
                             << "";
    QTest::newRow("none") << ""
                          << "";
}

// Uses a field without a window, since the key events are delivered to it directly and the report
// does not need the focus.
void ExpandTest::returnKeyUpByIdentifier() {
    QFETCH(QString, identifier);
    QFETCH(QString, expected);
    TextFieldExpand field;
    Recorder r;
    field.setIdentifier(identifier);
    field.setTextFieldExpandDelegate(&r);

    // Return: one report, at the release only.
    QTest::keyPress(&field, Qt::Key_Return);
    // The press alone must report nothing; otherwise a full key stroke would report twice.
    QCOMPARE(r.calls, QStringList());
    QTest::keyRelease(&field, Qt::Key_Return);
    QCOMPARE(r.calls, expected.isEmpty() ? QStringList() : QStringList{expected});

    // The keypad's Enter is Return: one report each.
    r.calls.clear();
    // Enter and Return are sent one after the other, and only the number of reports is compared:
    // two for a known identifier.
    QTest::keyClick(&field, Qt::Key_Enter, Qt::KeypadModifier);
    QTest::keyClick(&field, Qt::Key_Return, Qt::KeypadModifier);
    QCOMPARE(r.calls.size(), expected.isEmpty() ? 0 : 2);

    // Other keys and the repeats of a held Return count for nothing.
    r.calls.clear();
    QTest::keyClick(&field, Qt::Key_A);
    QTest::keyClick(&field, Qt::Key_Tab);
    // Built by hand because the last argument marks the release as an auto-repeat, which keyClick
    // does not do.
    QKeyEvent repeat(QEvent::KeyRelease, Qt::Key_Return, Qt::NoModifier, QString(), true);
    QCoreApplication::sendEvent(&field, &repeat);
    QCOMPARE(r.calls, QStringList());

    // Shift+Return is still the Return key.
    QTest::keyClick(&field, Qt::Key_Return, Qt::ShiftModifier);
    QCOMPARE(r.calls.size(), expected.isEmpty() ? 0 : 1);
}

// The field watches the keys for Return, but the other keys must still reach the line edit's own
// handling. No delegate is set here, so editing does not depend on one.
void ExpandTest::typingStillEditsTheField() {
    TextFieldExpand field;
    field.setIdentifier(QStringLiteral("showDeviceIpOrPinEdit"));
    QTest::keyClicks(&field, QStringLiteral("192.168.1.10"));
    QCOMPARE(field.text(), QStringLiteral("192.168.1.10"));
    QTest::keyClick(&field, Qt::Key_Backspace);
    QCOMPARE(field.text(), QStringLiteral("192.168.1.1"));
}

// Only two identifiers have focus operations. The sender name field reports its Return key but not
// its focus, hence the empty list.
void ExpandTest::focusReports_data() {
    QTest::addColumn<QString>("identifier");
    QTest::addColumn<QStringList>("expected");
    QTest::newRow("device list") << "showDeviceIpOrPinEdit"
                                 << QStringList{"show_become", "show_resign"};
    QTest::newRow("address or PIN")
        << "searchDeviceIpOrPinEdit" << QStringList{"search_become", "search_resign"};
    QTest::newRow("sender name") << "modifyDeviceNameEdit" << QStringList{};
    QTest::newRow("none") << "" << QStringList{};
}

void ExpandTest::focusReports() {
    QFETCH(QString, identifier);
    QFETCH(QStringList, expected);
    FieldWindow w(identifier);
    QVERIFY(w.ready());
    // Moves the focus in and out by the Tab reason, which stands for a real focus change, unlike
    // the reasons sent further down.
    w.field->setFocus(Qt::TabFocusReason);
    QVERIFY(w.field->hasFocus());
    w.other->setFocus(Qt::TabFocusReason);
    QVERIFY(!w.field->hasFocus());
    QCOMPARE(w.recorder.calls, expected);

    // The window going inactive, or a pop-up over it, is no focus change of the field.
    w.field->setFocus(Qt::TabFocusReason);
    // Taking the focus again has just been reported, so the list is emptied before the events that
    // must add nothing.
    w.recorder.calls.clear();
    // These events are sent by hand and leave the actual focus where it is. Only their reason
    // tells the field that the window or a pop-up is behind them.
    QFocusEvent out(QEvent::FocusOut, Qt::ActiveWindowFocusReason);
    QCoreApplication::sendEvent(w.field, &out);
    QFocusEvent popup(QEvent::FocusOut, Qt::PopupFocusReason);
    QCoreApplication::sendEvent(w.field, &popup);
    QFocusEvent back(QEvent::FocusIn, Qt::ActiveWindowFocusReason);
    QCoreApplication::sendEvent(w.field, &back);
    QCOMPARE(w.recorder.calls, QStringList());
}

// One click that brings the focus makes two reports: the focus at once, the click after a delay. A
// click in a field that already has the focus makes none.
void ExpandTest::focusingClickIsReportedAfterTheFocus() {
    FieldWindow w(QStringLiteral("showDeviceIpOrPinEdit"));
    QVERIFY(w.ready());
    QTest::mouseClick(w.field, Qt::LeftButton, {}, QPoint(7, 5));
    QVERIFY(w.field->hasFocus());
    QCOMPARE(w.recorder.calls,
             QStringList{"show_become"});  // the click comes a tenth of a second later
    // Tries again until the late report has come. The 7,5 shows that the position of the click
    // survives the delay.
    QTRY_COMPARE(w.recorder.calls, (QStringList{"show_become", "show_mouseDown:7,5"}));

    // A click in the field being edited belongs to the editing: not reported.
    QTest::mouseClick(w.field, Qt::LeftButton, {}, QPoint(9, 5));
    // Waits three times the delay, so that a wrong report would have arrived before the count is
    // compared. Without the wait the check would pass too early.
    QTest::qWait(3 * TextFieldExpand::kMouseDownReportDelayMs);
    QCOMPARE(w.recorder.calls.size(), 2);

    // Nor is a click in a field that took the focus by the keyboard.
    w.other->setFocus(Qt::TabFocusReason);
    w.field->setFocus(Qt::TabFocusReason);
    // Emptied only after the focus has moved, because the move itself reports.
    w.recorder.calls.clear();
    QTest::mouseClick(w.field, Qt::LeftButton, {}, QPoint(9, 5));
    QTest::qWait(3 * TextFieldExpand::kMouseDownReportDelayMs);
    QCOMPARE(w.recorder.calls, QStringList());

    // The address-or-PIN field reports to its own operation.
    w.field->setIdentifier(QStringLiteral("searchDeviceIpOrPinEdit"));
    // Takes the focus away again, as only a click that brings it is reported. This makes a report
    // of its own, which the next line removes.
    w.other->setFocus(Qt::TabFocusReason);
    w.recorder.calls.clear();
    QTest::mouseClick(w.field, Qt::LeftButton, {}, QPoint(9, 5));
    QTRY_COMPARE(w.recorder.calls, (QStringList{"search_become", "search_mouseDown"}));
}

// The field and the button do not own their delegate and must notice when it is deleted.
void ExpandTest::delegateIsWeak() {
    TextFieldExpand field;
    ButtonExpand button;
    field.setIdentifier(QStringLiteral("enterIpNameEdit"));
    button.setIdentifier(QStringLiteral("castViewSetButton"));
    // Made on the heap so that it can be deleted while the field and the button still live.
    auto* r = new Recorder;
    field.setTextFieldExpandDelegate(r);
    button.setButtonExpandDelegate(r);
    QCOMPARE(field.textFieldExpandDelegate(), r);
    QCOMPARE(button.buttonExpandDelegate(), r);
    delete r;
    // The getters give null by themselves after the deletion; nobody has detached the delegate.
    QCOMPARE(field.textFieldExpandDelegate(), nullptr);
    QCOMPARE(button.buttonExpandDelegate(), nullptr);
    QTest::keyClick(&field, Qt::Key_Return);  // reaches nobody, and does not crash
    // With both flags set the press is not ignored, so it gets as far as looking for a delegate.
    ButtonExpand::setSharedClickSeen(true);
    ButtonExpand::setSharedPointerInside(true);
    press(&button);

    // Detaching by hand.
    Recorder kept;
    // This delegate stays alive, so an empty list shows that setting null detached it and not that
    // it was gone.
    field.setTextFieldExpandDelegate(&kept);
    field.setTextFieldExpandDelegate(nullptr);
    QTest::keyClick(&field, Qt::Key_Return);
    QCOMPARE(kept.calls, QStringList());
}

// Before any click has been seen, a press counts even though the pointer was not reported inside.
// This covers a pointer that is already over the button when it appears.
void ExpandTest::firstButtonPressIsAlwaysTaken() {
    ButtonExpand::setSharedClickSeen(false);
    ButtonExpand::setSharedPointerInside(false);
    ButtonExpand button;
    Recorder r;
    button.setIdentifier(QStringLiteral("showViewSetButton"));
    button.setButtonExpandDelegate(&r);
    press(&button);  // no entering was ever reported
    QCOMPARE(r.calls, QStringList{"showView"});
    // The press itself sets both flags. From then on entering and leaving decide whether a press
    // counts.
    QVERIFY(ButtonExpand::sharedClickSeen());
    QVERIFY(ButtonExpand::sharedPointerInside());
}

// The four identifiers ending in ViewSetButton select one operation each; the other two rows
// select none.
void ExpandTest::buttonOperationByIdentifier_data() {
    QTest::addColumn<QString>("identifier");
    QTest::addColumn<QString>("expected");
    QTest::newRow("address-or-PIN view") << "searchViewSetButton"
                                         << "searchView";
    QTest::newRow("connected view") << "connectViewSetButton"
                                    << "connectView";
    QTest::newRow("casting view") << "castViewSetButton"
                                  << "castView";
    QTest::newRow("device-list view") << "showViewSetButton"
                                      << "showView";
    QTest::newRow("connect button") << "searchDevIpOrPinButton"
                                    << "";
    QTest::newRow("none") << ""
                          << "";
}

void ExpandTest::buttonOperationByIdentifier() {
    QFETCH(QString, identifier);
    QFETCH(QString, expected);
    // Switches off the exception for the first click, so the press counts only because of the
    // entering below.
    ButtonExpand::setSharedClickSeen(true);
    ButtonExpand button;
    Recorder r;
    button.setIdentifier(identifier);
    button.setButtonExpandDelegate(&r);
    // Watches the ordinary Qt signal, to show that the press is taken before QAbstractButton
    // handles it.
    QSignalSpy clicked(&button, &QAbstractButton::clicked);
    enter(&button);
    QTest::mouseClick(&button, Qt::LeftButton, {}, QPoint(3, 3));
    QCOMPARE(r.calls, expected.isEmpty() ? QStringList() : QStringList{expected});
    // The button's own click handling never runs.
    QCOMPARE(clicked.count(), 0);
    // A button left down would mean that the press had reached the ordinary handling after all.
    QVERIFY(!button.isDown());
}

void ExpandTest::pressAfterLeavingIsIgnoredUntilEntering() {
    // With a click already seen, only the shared pointer flag decides about the presses below.
    ButtonExpand::setSharedClickSeen(true);
    ButtonExpand first, settings;
    Recorder r;
    settings.setIdentifier(QStringLiteral("connectViewSetButton"));
    settings.setButtonExpandDelegate(&r);
    enter(&first);
    leave(&first);  // the pointer left an expanding button; the settings button never saw it enter
    press(&settings);
    QCOMPARE(r.calls, QStringList());
    // Entering the settings button sets the shared flag again, and the same press now reaches the
    // delegate. The list holds one entry, so the ignored press is not made up for later.
    enter(&settings);
    press(&settings);
    QCOMPARE(r.calls, QStringList{"connectView"});
}

QTEST_MAIN(ExpandTest)
#include "expand_test.moc"
