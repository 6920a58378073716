/*
 * Gives top-level windows their placement and their keyboard behaviour. makeDialogOfMainWindow
 * sets the flags and title once and installs a DialogPlacement, an event filter that lives as the
 * window's child and works at each show: it places the window, names the controls, orders the tabs
 * and focuses the default button. The same filter turns Return into a click on that button. The
 * closing keys are shortcuts instead, made by addCloseKeys for dialogs and for independent windows
 * alike.
 */
#include "Others/DialogWindow.h"

#include <QAbstractButton>
#include <QEvent>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QShortcut>
#include <QWidget>
#include <QWindow>

#include <algorithm>

#include "Global/KelvraGlobal.h"
#include "Others/AccessibleNames.h"
#include "Others/TabOrder.h"
#include "Others/QDCustomBtn.h"
#include "Platform/Resources.h"

namespace kelvra {

namespace {

// The window's default button that is shown and can be pressed, or null.
QPushButton* shownDefaultButton(QWidget* window) {
    // isVisibleTo leaves the window's own visibility out of account, so this works while the
    // window is still being shown, yet passes over a button hidden inside it.
    for (QPushButton* button : window->findChildren<QPushButton*>())
        if (button->isDefault() && button->isVisibleTo(window) && button->isEnabled())
            return button;
    return nullptr;
}

// Before each show: the main window becomes the transient parent, and the window is centred on it;
// the default button takes the focus. Return and Enter that reach the window press that button.
class DialogPlacement : public QObject {
public:
    explicit DialogPlacement(QWidget* window) : QObject(window), window_(window) {}

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched != window_) return QObject::eventFilter(watched, event);
        switch (event->type()) {
        case QEvent::Show:
            place();
            nameControlsForScreenReaders(window_);
            orderTabByPosition(window_);
            focusDefaultButton();
            break;
        case QEvent::Hide:
            // Forgets a Return still held while the window hides; otherwise its release after the
            // next show would press the button.
            returnDown_ = false;
            break;
        case QEvent::KeyPress:
        case QEvent::KeyRelease:
            return returnKey(static_cast<QKeyEvent*>(event));
        default:
            break;
        }
        return QObject::eventFilter(watched, event);
    }

private:
    void place() {
        const bool onMainWindow = centreOnMainWindow(window_);
        QWidget* owner = KelvraGlobal::getOnlyWindow();
        // owner is not null when onMainWindow is true, since centreOnMainWindow returns true only
        // with a visible main window. In the other case an earlier transient parent is cleared.
        if (QWindow* handle = window_->windowHandle())
            handle->setTransientParent(onMainWindow ? owner->windowHandle() : nullptr);
    }

    void focusDefaultButton() {
        QPushButton* button = shownDefaultButton(window_);
        if (!button || qobject_cast<QLineEdit*>(window_->focusWidget())) return;
        button->setFocus(Qt::OtherFocusReason);
    }

    // The window sees Return only when its focused control left the key to it.
    bool returnKey(QKeyEvent* key) {
        // Enter on the number pad carries KeypadModifier, so that one is ignored; Shift+Return,
        // for example, is left alone.
        const Qt::KeyboardModifiers others = key->modifiers() & ~Qt::KeypadModifier;
        if ((key->key() != Qt::Key_Return && key->key() != Qt::Key_Enter) || others) return false;
        QPushButton* button = shownDefaultButton(window_);
        if (!button) return false;
        if (key->type() == QEvent::KeyPress) {
            // Holding Return gives one click: the first press sets the flag, the repeated presses
            // and releases are swallowed, and the final release clicks.
            if (!key->isAutoRepeat()) returnDown_ = true;
            return true;
        }
        if (key->isAutoRepeat()) return true;
        if (!returnDown_) return false;  // the key went down before the window had the focus
        returnDown_ = false;
        button->click();
        return true;
    }

    QWidget* window_;
    bool returnDown_ = false;
};

void addCloseKeys(QWidget* window, std::function<void()> onClose, bool withCtrlW) {
    auto action = [window, onClose = std::move(onClose)] {
        if (onClose)
            onClose();
        else
            window->close();
    };
    QList<QKeySequence> keys{QKeySequence(Qt::Key_Escape)};
    if (withCtrlW) keys << QKeySequence(Qt::CTRL | Qt::Key_W);
    for (const QKeySequence& keySequence : keys) {
        auto* shortcut = new QShortcut(keySequence, window);
        // Works whichever control of the window has the focus, as long as the window is active.
        shortcut->setContext(Qt::WindowShortcut);
        QObject::connect(shortcut, &QShortcut::activated, window, action);
    }
}

}  // namespace

bool centreOnMainWindow(QWidget* window, bool keepOnScreen) {
    QWidget* owner = KelvraGlobal::getOnlyWindow();
    // The main window cannot be centred on itself; it goes to the middle of the primary screen.
    if (owner == window) owner = nullptr;
    const bool onMainWindow = owner && owner->isVisible() && !owner->isMinimized();
    QScreen* screen = owner ? owner->screen() : QGuiApplication::primaryScreen();
    const QRect available = screen ? screen->availableGeometry() : QRect();
    const QRect area = onMainWindow ? owner->frameGeometry() : available;
    if (area.isEmpty()) return false;
    QRect frame = window->frameGeometry();
    frame.moveCenter(area.center());
    // A window larger than the main window stays on the screen.
    if (keepOnScreen && !available.isEmpty()) {
        // Right and bottom come first so that left and top win when the window does not fit. On an
        // available width of 0 to 1919, a window 2200 wide and centred there is first moved to
        // left -280, then to left 0, and its title bar stays in reach.
        frame.moveRight(std::min(frame.right(), available.right()));
        frame.moveBottom(std::min(frame.bottom(), available.bottom()));
        frame.moveLeft(std::max(frame.left(), available.left()));
        frame.moveTop(std::max(frame.top(), available.top()));
    }
    window->move(frame.topLeft());
    return onMainWindow;
}

void makeDialogOfMainWindow(QWidget* window, std::function<void()> onEscape) {
    if (!window) return;
    // CustomizeWindowHint drops the default title bar buttons, so just the hints listed here
    // remain. setWindowFlags hides a window that is already showing, so this has to come before
    // the first show.
    window->setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                           Qt::WindowCloseButtonHint);
    window->setWindowTitle(KLocalized("app_name"));
    window->installEventFilter(new DialogPlacement(window));
    makeButtonsReachableByTab(window);
    addCloseKeys(window, std::move(onEscape), false);
}

void closeByKeyboard(QWidget* window, std::function<void()> onClose) {
    if (window) addCloseKeys(window, std::move(onClose), true);
}

}  // namespace kelvra
