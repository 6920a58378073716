// The parts of KelvraGlobal that hold views: the search view, the only window, the status item and
// the click-swallowing overlay. They live with the views so that the process-wide state below them
// needs no widgets; the rest of KelvraGlobal is in Global/.
#include <QMainWindow>
#include <QMenu>
#include <QPixmap>
#include <QPointer>
#include <QSystemTrayIcon>

#include "Global/KelvraGlobal.h"
#include "Others/IgnoreMouseView.h"
#include "Platform/Log.h"
#include "Platform/Resources.h"

namespace kelvra {

namespace {

// Main-thread objects.
QPointer<QWidget> g_searchView;
QPointer<QWidget> g_onlyWindow;
QPointer<QSystemTrayIcon> g_statusItem;
QPointer<QWidget> g_overlay;

void registerReset() {
    static const bool registered = [] {
        KelvraGlobal::setViewsReset([] {
            g_searchView = nullptr;
            g_onlyWindow = nullptr;
        });
        return true;
    }();
    (void)registered;
}

void showStatusImage(const QString& name) {
    if (!g_statusItem) return;
    QPixmap image = namedImage(name);
    if (!image.isNull())
        image = image.scaled(21, 18, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    g_statusItem->setIcon(QIcon(image));
}

// The main window's content view: the central widget of a main window, else the window itself.
QWidget* contentView() {
    QWidget* window = KelvraGlobal::getOnlyWindow();
    if (auto* main = qobject_cast<QMainWindow*>(window)) return main->centralWidget();
    return window;
}

}  // namespace

void KelvraGlobal::setSearchView(QWidget* view) {
    registerReset();
    g_searchView = view;
}
QWidget* KelvraGlobal::getSearchView() { return g_searchView; }

void KelvraGlobal::setOnlyWindow(QWidget* window) {
    registerReset();
    if (window) g_onlyWindow = window;
}
QWidget* KelvraGlobal::getOnlyWindow() { return g_onlyWindow; }

// ---- Status item ---------------------------------------------------------------------------------
void KelvraGlobal::initStatusItem(QMenu* menu) {
    delete g_statusItem.data();
    g_statusItem = new QSystemTrayIcon();
    g_statusItem->setToolTip(QString());
    g_statusItem->setContextMenu(menu);
    setStatusImageShower(showStatusImage);
    if (QSystemTrayIcon::isSystemTrayAvailable())
        g_statusItem->show();
    else
        KLOG_INFO("no system tray: the status item stays hidden");
}

QSystemTrayIcon* KelvraGlobal::statusItem() { return g_statusItem; }

// ---- Overlay -------------------------------------------------------------------------------------
void KelvraGlobal::setIgnoreWindowMouseEvent(bool ignore) {
    QWidget* content = contentView();
    if (!g_overlay) {
        // Made once, with the content view's frame of this moment, and kept for the run.
        g_overlay = new IgnoreMouseView();
        g_overlay->setGeometry(content ? QRect(QPoint(0, 0), content->size()) : QRect());
    }
    if (!content) return;
    const bool present = g_overlay->parentWidget() == content;
    if (ignore) {
        if (present) return;
        const QRect frame = g_overlay->geometry();
        g_overlay->setParent(content);
        g_overlay->setGeometry(frame);
        g_overlay->show();
        g_overlay->raise();
    } else if (present) {
        const QRect frame = g_overlay->geometry();
        g_overlay->hide();
        g_overlay->setParent(nullptr);
        g_overlay->setGeometry(frame);
    }
}

QWidget* KelvraGlobal::ignoreMouseView() { return g_overlay; }

}  // namespace kelvra
