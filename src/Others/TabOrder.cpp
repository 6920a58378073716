#include "Others/TabOrder.h"

#include <QAbstractButton>
#include <QEvent>
#include <QPainter>
#include <QPen>
#include <QPushButton>
#include <QWidget>

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "Others/QDCustomBtn.h"

namespace kelvra {

namespace {

// Paints a focus ring over a flat push button with the focus, after the button's own paint (the
// style draws none for a flat button).
class FlatFocusRing : public QObject {
public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        auto* button = qobject_cast<QPushButton*>(watched);
        if (!button || event->type() != QEvent::Paint || !button->hasFocus())
            return QObject::eventFilter(watched, event);
        // The button's own paint first (an event sent straight to the object skips filters).
        static_cast<QObject*>(button)->event(event);
        QPainter painter(button);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(QPen(button->palette().color(QPalette::Highlight), 2.0));
        painter.setBrush(Qt::NoBrush);
        painter.drawRoundedRect(QRectF(button->rect()).adjusted(1, 1, -1, -1), 3, 3);
        return true;
    }
};

FlatFocusRing* flatFocusRing() {
    static FlatFocusRing* const ring = new FlatFocusRing();
    return ring;
}

}  // namespace

void makeButtonsReachableByTab(QWidget* root) {
    if (!root) return;
    for (QAbstractButton* button : root->findChildren<QAbstractButton*>()) {
        button->setFocusPolicy(Qt::StrongFocus);
        // Flat buttons of the platform's drawing get the ring (the program's own draw theirs).
        auto* push = qobject_cast<QPushButton*>(button);
        if (push && push->isFlat() && !push->inherits("kelvra::ButtonExpand") &&
            !push->inherits("kelvra::FlatButton")) {
            push->removeEventFilter(flatFocusRing());
            push->installEventFilter(flatFocusRing());
        }
    }
    for (QDCustomBtn* button : root->findChildren<QDCustomBtn*>())
        button->setFocusPolicy(Qt::StrongFocus);
}

void orderTabByPosition(QWidget* root) {
    if (!root) return;
    QWidget* window = root->window();
    std::vector<QWidget*> stops;
    for (QWidget* w : root->findChildren<QWidget*>()) {
        if (w->window() != window || !w->isVisibleTo(window) || w->focusProxy()) continue;
        if (w->focusPolicy() & Qt::TabFocus) stops.push_back(w);
    }
    auto middle = [window](QWidget* w) { return w->mapTo(window, w->rect().center()); };
    std::stable_sort(stops.begin(), stops.end(), [&](QWidget* a, QWidget* b) {
        const QPoint pa = middle(a), pb = middle(b);
        const int sameRow = std::min(a->height(), b->height()) / 2;
        if (std::abs(pa.y() - pb.y()) > sameRow) return pa.y() < pb.y();
        return pa.x() < pb.x();
    });
    for (size_t i = 1; i < stops.size(); ++i) QWidget::setTabOrder(stops[i - 1], stops[i]);
}

}  // namespace kelvra
