#pragma once
// Every visible widget of `window` that leaves it, named with its rectangle in the window's
// coordinates: for the tests that check a window fits its content at a scale.
//
// Main thread only, as the widgets.
#include <QPoint>
#include <QRect>
#include <QWidget>

#include <string>
#include <vector>

namespace kelvra::test {

inline std::vector<std::string> widgetsOutside(QWidget* window) {
    std::vector<std::string> out;
    const QRect inside = window->rect();
    for (QWidget* w : window->findChildren<QWidget*>()) {
        if (!w->isVisibleTo(window) || w->isWindow()) continue;
        const QRect r(w->mapTo(window, QPoint(0, 0)), w->size());
        if (!inside.contains(r))
            out.push_back(w->objectName().toStdString() + " at " + std::to_string(r.x()) + "," +
                          std::to_string(r.y()) + " " + std::to_string(r.width()) + "x" +
                          std::to_string(r.height()));
    }
    return out;
}

}  // namespace kelvra::test
