#include "Others/DialogWindow.h"

#include <QAbstractButton>
#include <QEvent>
#include <QGuiApplication>
#include <QPointer>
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

// Before each show: the main window becomes the transient parent, and the window is centred on it.
class DialogPlacement : public QObject {
public:
    explicit DialogPlacement(QWidget* window) : QObject(window), window_(window) {}

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched == window_ && event->type() == QEvent::Show) {
            place();
            nameControlsForScreenReaders(window_);
            orderTabByPosition(window_);
        }
        return QObject::eventFilter(watched, event);
    }

private:
    void place() {
        const bool onMainWindow = centreOnMainWindow(window_);
        QWidget* owner = KelvraGlobal::getOnlyWindow();
        if (QWindow* handle = window_->windowHandle())
            handle->setTransientParent(onMainWindow ? owner->windowHandle() : nullptr);
    }

    QWidget* window_;
};

}  // namespace

bool centreOnMainWindow(QWidget* window, bool keepOnScreen) {
    QWidget* owner = KelvraGlobal::getOnlyWindow();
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
    window->setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                           Qt::WindowCloseButtonHint);
    window->setWindowTitle(KLocalized("app_name"));
    window->installEventFilter(new DialogPlacement(window));
    makeButtonsReachableByTab(window);
    auto* escape = new QShortcut(QKeySequence(Qt::Key_Escape), window);
    escape->setContext(Qt::WindowShortcut);
    QObject::connect(escape, &QShortcut::activated, window,
                     [window, onEscape = std::move(onEscape)] {
                         if (onEscape)
                             onEscape();
                         else
                             window->close();
                     });
}

}  // namespace kelvra
