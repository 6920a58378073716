#include "Others/MainWindowContent.h"

#include <QLineEdit>
#include <QMainWindow>
#include <QMenuBar>
#include <QScreen>

#include <algorithm>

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
    if (window->centralWidget() == view) {
        if (view) view->show();
        return;
    }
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
        focusEntryField(view);
    }
}

void readyForKeyboard(QWidget* view) {
    makeButtonsReachableByTab(view);
    orderTabByPosition(view);
}

void focusEntryField(QWidget* view) {
    if (!view) return;
    QLineEdit* first = nullptr;
    QPoint firstAt;
    for (QLineEdit* field : view->findChildren<QLineEdit*>()) {
        if (!field->isVisibleTo(view) || !field->isEnabled() ||
            !(field->focusPolicy() & Qt::TabFocus))
            continue;
        const QPoint at = field->mapTo(view, QPoint(0, 0));
        if (!first || at.y() < firstAt.y() || (at.y() == firstAt.y() && at.x() < firstAt.x()))
            first = field, firstAt = at;
    }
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
    const QSize wanted = need.expandedTo(view->sizeHint()).boundedTo(view->maximumSize());
    int bar = 0;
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
    frame.moveRight(std::min(frame.right(), screen.right()));
    frame.moveBottom(std::min(frame.bottom(), screen.bottom()));
    frame.moveLeft(std::max(frame.left(), screen.left()));
    frame.moveTop(std::max(frame.top(), screen.top()));
    window->move(frame.topLeft());
}

}  // namespace kelvra
