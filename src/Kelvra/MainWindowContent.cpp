/*
 * Reads and swaps the central widget of the main window, which is looked up anew on each call.
 */
#include "Kelvra/MainWindowContent.h"

#include <QMainWindow>

#include "Global/KelvraGlobal.h"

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
    // Taken out first because setCentralWidget() deletes the widget it replaces; the new parent
    // then keeps the old view owned.
    if (QWidget* old = window->takeCentralWidget()) {
        old->hide();
        old->setParent(window);
    }
    if (view) {
        window->setCentralWidget(view);
        view->show();
    }
}

}  // namespace kelvra
