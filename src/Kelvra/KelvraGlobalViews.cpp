// The parts of KelvraGlobal that hold views: the search view, the only window, the status item and
// the click-swallowing overlay. They live with the views so that the process-wide state below them
// needs no widgets; the rest of KelvraGlobal is in Global/.
#include <QImage>
#include <QMainWindow>
#include <QMenu>
#include <QPainter>
#include <QPixmap>
#include <QPointer>
#include <QSystemTrayIcon>

#include <algorithm>
#include <vector>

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

// The tray glyph edged with a white halo `radius` pixels wide: the dark glyph reads on a light
// panel, its halo outlines it on a dark one. A halo pixel takes the highest alpha of the glyph
// within the rounded disc of `radius` around it.
QImage withHalo(const QImage& glyph, int radius) {
    const QImage src = glyph.convertToFormat(QImage::Format_ARGB32);
    QImage out(src.width() + 2 * radius, src.height() + 2 * radius, QImage::Format_ARGB32);
    out.fill(Qt::transparent);
    // The disc's rows: for each dy, the widest dx that is inside.
    std::vector<int> reach(size_t(2 * radius + 1), -1);
    for (int dy = -radius; dy <= radius; ++dy)
        for (int dx = 0; dx <= radius; ++dx)
            if (dx * dx + dy * dy <= radius * radius + radius) reach[size_t(dy + radius)] = dx;
    for (int y = 0; y < out.height(); ++y) {
        auto* line = reinterpret_cast<QRgb*>(out.scanLine(y));
        for (int x = 0; x < out.width(); ++x) {
            int alpha = 0;
            for (int dy = -radius; dy <= radius && alpha < 255; ++dy) {
                const int sy = y - radius + dy, w = reach[size_t(dy + radius)];
                if (sy < 0 || sy >= src.height() || w < 0) continue;
                const auto* row = reinterpret_cast<const QRgb*>(src.constScanLine(sy));
                const int from = std::max(0, x - radius - w), to = std::min(src.width() - 1, x - radius + w);
                for (int sx = from; sx <= to; ++sx) alpha = std::max(alpha, qAlpha(row[sx]));
            }
            line[x] = qRgba(255, 255, 255, alpha);
        }
    }
    QPainter painter(&out);
    painter.drawImage(radius, radius, src);
    return out;
}

void showStatusImage(const QString& name) {
    if (!g_statusItem) return;
    const QImage image = namedImage(name).toImage();
    QIcon icon;
    if (!image.isNull()) {
        // Drawn at two sizes, so that neither a small panel nor a large one scales a blurred copy.
        const QImage large = withHalo(image, 3);
        icon.addPixmap(QPixmap::fromImage(large));
        icon.addPixmap(QPixmap::fromImage(
            large.scaled(large.size() / 2, Qt::KeepAspectRatio, Qt::SmoothTransformation)));
    }
    g_statusItem->setIcon(icon);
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
    g_statusItem->setToolTip(KLocalized("app_name"));
    g_statusItem->setContextMenu(menu);
    setStatusImageShower(showStatusImage);
    // Shown whether or not a tray is there now: a tray that appears later (a panel that starts
    // after the application) gets the icon as soon as it announces itself.
    if (!QSystemTrayIcon::isSystemTrayAvailable())
        KLOG_INFO("no system tray yet: the status item shows when one appears");
    g_statusItem->show();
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
