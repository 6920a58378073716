#pragma once
// Small helpers shared by the discovery windows.
#include <QColor>
#include <QPalette>
#include <QWidget>

namespace kelvra {

// The floating window level (3): the window stays above the application's other windows. The
// small windows are dialogs of the main window (Others/DialogWindow.h), which the window manager
// keeps above it without holding them above other applications, so nothing is left to do here.
inline void setFloatingWindowLevel(QWidget*) {}

// The white background every discovery window and view gets at set-up.
inline void setWhiteBackground(QWidget* widget) {
    QPalette p = widget->palette();
    p.setColor(QPalette::Window, Qt::white);
    widget->setPalette(p);
    widget->setAutoFillBackground(true);
}

}  // namespace kelvra
