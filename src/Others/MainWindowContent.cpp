/*
 * Swaps the central widget of the main window and prepares each view that takes its place. The old
 * view is detached first; the new one is then installed, given tool tips, fitted with the window
 * around it, put in Tab order and, last, given the keyboard focus. The window is looked up again
 * on each call rather than remembered. A view's chosen first control is kept as a dynamic property
 * on the view itself.
 */
#include "Others/MainWindowContent.h"

#include <QLineEdit>
#include <QMainWindow>
#include <QMenuBar>
#include <QScreen>

#include <algorithm>
#include <cstdlib>

#include "Global/KelvraGlobal.h"
#include "Others/AccessibleNames.h"
#include "Others/TabOrder.h"
#include "Platform/Resources.h"

namespace kelvra {

namespace {
QMainWindow* mainWindow() { return qobject_cast<QMainWindow*>(KelvraGlobal::getOnlyWindow()); }
}  // namespace

QWidget* mainContentView() {
    QMainWindow* window = mainWindow();
    return window ? window->centralWidget() : nullptr;
}

void setMainContentView(QWidget* view) {
    QMainWindow* window = mainWindow();
    if (!window) return;
    // Setting the current view again leaves the window size and the keyboard focus as they are.
    if (window->centralWidget() == view) {
        if (view) view->show();
        return;
    }
    // Taken out before the new view goes in, because setCentralWidget would delete a view still in
    // place. As a hidden child of the window the old one can be set again later.
    if (QWidget* old = window->takeCentralWidget()) {
        old->hide();
        old->setParent(window);
    }
    if (view) {
        window->setCentralWidget(view);
        view->show();
        applyIconButtonToolTips(view);
        fitWindowToContent(window);
        readyForKeyboard(view);
        // Comes after readyForKeyboard, as canTakeFocus accepts only controls that Tab can reach.
        focusFirstControl(view);
    }
}

void readyForKeyboard(QWidget* view) {
    makeButtonsReachableByTab(view);
    orderTabByPosition(view);
}

namespace {

const char* const kFirstControlProperty = "kelvraFirstControl";

bool canTakeFocus(QWidget* control, QWidget* view) {
    // isVisibleTo ignores whether the window itself is on screen yet, so a first control is found
    // before the window is first shown. Controls in a child dialog have another window() and are
    // left out.
    return control->window() == view->window() && control->isVisibleTo(view) &&
           control->isEnabled() &&
           (control->focusPolicy() & Qt::TabFocus) && !control->focusProxy();
}

// The first of `controls` that can take the focus, as a reader sees them: rows from top to bottom
// (controls whose vertical middles lie within half the smaller one's height share a row), left to
// right within a row.
template <typename Control>
QWidget* firstSeen(const QList<Control*>& controls, QWidget* view) {
    QWidget* first = nullptr;
    for (QWidget* w : controls) {
        if (!canTakeFocus(w, view)) continue;
        if (!first) {
            first = w;
            continue;
        }
        const QPoint a = w->mapTo(view, w->rect().center());
        const QPoint b = first->mapTo(view, first->rect().center());
        const int sameRow = std::min(w->height(), first->height()) / 2;
        // With heights 30 and 20, sameRow is 10: middles at y 100 and 108 share a row and the
        // smaller x wins, while at 100 and 115 the upper control wins.
        if (std::abs(a.y() - b.y()) > sameRow ? a.y() < b.y() : a.x() < b.x()) first = w;
    }
    return first;
}

}  // namespace

void setFirstControl(QWidget* view, QWidget* control) {
    if (!view) return;
    // Kept by name, so a control deleted later leaves no stale pointer. A null or unnamed control
    // stores an empty text, which clears the choice.
    view->setProperty(kFirstControlProperty, control ? control->objectName() : QString());
}

void focusFirstControl(QWidget* view) {
    if (!view) return;
    QWidget* first = nullptr;
    const QString named = view->property(kFirstControlProperty).toString();
    if (!named.isEmpty()) {
        QWidget* control = view->findChild<QWidget*>(named);
        if (control && canTakeFocus(control, view)) first = control;
    }
    if (!first) first = firstSeen(view->findChildren<QLineEdit*>(), view);
    if (!first) first = firstSeen(view->findChildren<QWidget*>(), view);
    if (first) first->setFocus(Qt::OtherFocusReason);
}

void applyIconButtonToolTips(QWidget* view) {
    if (!view) return;
    // Icon-only buttons of the main views, by their names in the layouts.
    static const struct {
        const char* suffix;
        const char* key;
    } kTips[] = {{"_setButton", "ToolTip_Settings"},
                 {"_pauseButton", "ToolTip_Pause"},
                 {"_stopButton", "ToolTip_Stop"},
                 {"_listRefreshButton", "ToolTip_Refresh"},
                 {"_fileShareButton", "ToolTip_FileShare"},
                 {"_masterControlButton", "ToolTip_MasterControl"},
                 {"_volumeAdjustButton", "ToolTip_Volume"},
                 {"_castSourceImgButton", "ToolTip_CastSource"},
                 {"_disconnectButton", "ConnectSucceed_DisconnectLabel"}};
    for (QWidget* w : view->findChildren<QWidget*>()) {
        if (!w->toolTip().isEmpty()) continue;
        const QString name = w->objectName();
        for (const auto& tip : kTips)
            if (name.endsWith(QLatin1String(tip.suffix))) w->setToolTip(KLocalized(tip.key));
    }
    nameControlsForScreenReaders(view);
}

void fitWindowToContent(QMainWindow* window) {
    QWidget* view = window ? window->centralWidget() : nullptr;
    if (!view) return;
    const QSize least(kMinimumContentWidth, kMinimumContentHeight);
    const QSize need = view->minimumSize().expandedTo(view->minimumSizeHint()).expandedTo(least);
    // For a minimum hint of 700x400, need is 700x460; a size hint of 680x520 then gives 700x520.
    // The view's maximum is applied last.
    const QSize wanted = need.expandedTo(view->sizeHint()).boundedTo(view->maximumSize());
    int bar = 0;
    // menuWidget() is used because menuBar() would create a missing bar. isHidden() is false for a
    // bar whose window is not shown yet, so its height still counts.
    if (QWidget* menu = window->menuWidget(); menu && !menu->isHidden())
        bar = menu->sizeHint().height();
    window->setMinimumSize(need.width(), need.height() + bar);
    if (window->windowState() & (Qt::WindowMaximized | Qt::WindowFullScreen)) return;
    window->resize(wanted.width(), wanted.height() + bar);
    // Keep the whole window on its screen.
    if (!window->isVisible() || !window->screen()) return;
    const QRect screen = window->screen()->availableGeometry();
    QRect frame = window->frameGeometry();
    if (screen.contains(frame)) return;
    // Right and bottom go first so that left and top win when the frame is too large. On a screen
    // spanning x 0 to 1279, a frame 1400 wide at x 50 moves to -120, then to 0.
    frame.moveRight(std::min(frame.right(), screen.right()));
    frame.moveBottom(std::min(frame.bottom(), screen.bottom()));
    frame.moveLeft(std::max(frame.left(), screen.left()));
    frame.moveTop(std::max(frame.top(), screen.top()));
    window->move(frame.topLeft());
}

}  // namespace kelvra
