#pragma once
// Small helpers shared by the discovery windows.
#include <QColor>
#include <QPalette>
#include <QWidget>

namespace kelvra {

// The floating window level (3): the window stays above the application's other windows.
inline void setFloatingWindowLevel(QWidget* window) {
    const bool visible = window->isVisible();
    window->setWindowFlag(Qt::WindowStaysOnTopHint, true);
    if (visible) window->show();  // changing the flags hides a shown window
}

// The white background every discovery window and view gets at set-up.
inline void setWhiteBackground(QWidget* widget) {
    QPalette p = widget->palette();
    p.setColor(QPalette::Window, Qt::white);
    widget->setPalette(p);
    widget->setAutoFillBackground(true);
}

}  // namespace kelvra
