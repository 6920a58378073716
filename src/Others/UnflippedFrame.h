#pragma once
// Frames given as (x, y, width, height) with the origin at the bottom left of the parent, y upwards,
// as the view layouts state them; Qt places widgets from the top left, y downwards.
#include <QRect>
#include <QWidget>

namespace kelvra {

inline void setUnflippedFrame(QWidget* widget, int x, int y, int width, int height) {
    if (!widget || !widget->parentWidget()) return;
    widget->setGeometry(x, widget->parentWidget()->height() - y - height, width, height);
}

// The widget's frame with a bottom-left origin.
inline QRect unflippedFrame(const QWidget* widget) {
    if (!widget || !widget->parentWidget()) return QRect();
    const QRect g = widget->geometry();
    return QRect(g.x(), widget->parentWidget()->height() - g.y() - g.height(), g.width(),
                 g.height());
}

}  // namespace kelvra
