#include "Others/DialogWindow.h"

#include <QAbstractButton>
#include <QEvent>
#include <QGuiApplication>
#include <QPointer>
#include <QScreen>
#include <QShortcut>
#include <QWidget>
#include <QWindow>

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
        QWidget* owner = KelvraGlobal::getOnlyWindow();
        if (owner == window_) owner = nullptr;
        QRect area;
        if (owner && owner->isVisible() && !owner->isMinimized()) {
            if (owner->windowHandle() && window_->windowHandle())
                window_->windowHandle()->setTransientParent(owner->windowHandle());
            area = owner->frameGeometry();
        } else {
            if (window_->windowHandle()) window_->windowHandle()->setTransientParent(nullptr);
            QScreen* screen = owner ? owner->screen() : QGuiApplication::primaryScreen();
            if (screen) area = screen->availableGeometry();
        }
        if (area.isEmpty()) return;
        QRect frame = window_->frameGeometry();
        frame.moveCenter(area.center());
        window_->move(frame.topLeft());
    }

    QWidget* window_;
};

}  // namespace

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
