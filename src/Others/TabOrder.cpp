#include "Others/TabOrder.h"

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QCheckBox>
#include <QCoreApplication>
#include <QEvent>
#include <QKeyEvent>
#include <QPainter>
#include <QPointer>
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

bool isReturnKey(const QKeyEvent* key) {
    const Qt::KeyboardModifiers others = key->modifiers() & ~Qt::KeypadModifier;
    return (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) && others == 0;
}

// Return and Enter on a focused button: swallowed while down, and on the way up turned into the
// press and release of Space, which every button handles as a click.
class ReturnPressesButton : public QObject {
public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        const QEvent::Type type = event->type();
        if (type == QEvent::FocusOut && watched == pressed_) pressed_ = nullptr;
        if (type != QEvent::KeyPress && type != QEvent::KeyRelease) return false;
        auto* key = static_cast<QKeyEvent*>(event);
        if (!isReturnKey(key)) return false;
        auto* button = qobject_cast<QWidget*>(watched);
        if (type == QEvent::KeyPress) {
            if (!key->isAutoRepeat()) pressed_ = button;
            return true;
        }
        if (key->isAutoRepeat()) return true;
        if (!button || pressed_ != button) return false;  // the key went down elsewhere
        pressed_ = nullptr;
        QPointer<QWidget> alive(button);
        QKeyEvent down(QEvent::KeyPress, Qt::Key_Space, Qt::NoModifier, QStringLiteral(" "));
        QCoreApplication::sendEvent(button, &down);
        QKeyEvent up(QEvent::KeyRelease, Qt::Key_Space, Qt::NoModifier, QStringLiteral(" "));
        if (alive) QCoreApplication::sendEvent(button, &up);
        return true;
    }

private:
    QPointer<QWidget> pressed_;
};

ReturnPressesButton* returnPressesButton() {
    static ReturnPressesButton* const filter = new ReturnPressesButton();
    return filter;
}

void pressByReturn(QWidget* button) {
    button->removeEventFilter(returnPressesButton());
    button->installEventFilter(returnPressesButton());
}

}  // namespace

void makeButtonsReachableByTab(QWidget* root) {
    if (!root) return;
    for (QAbstractButton* button : root->findChildren<QAbstractButton*>()) {
        button->setFocusPolicy(Qt::StrongFocus);
        if (!qobject_cast<QCheckBox*>(button)) pressByReturn(button);
        // Flat buttons of the platform's drawing get the ring (the program's own draw theirs).
        auto* push = qobject_cast<QPushButton*>(button);
        if (push && push->isFlat() && !push->inherits("kelvra::ButtonExpand") &&
            !push->inherits("kelvra::FlatButton")) {
            push->removeEventFilter(flatFocusRing());
            push->installEventFilter(flatFocusRing());
        }
    }
    for (QDCustomBtn* button : root->findChildren<QDCustomBtn*>()) {
        button->setFocusPolicy(Qt::StrongFocus);
        pressByReturn(button);
    }
}

void orderTabByPosition(QWidget* root) {
    if (!root) return;
    // The rows of a list are placed by a layout that runs later: run it now, so that the controls
    // of rows just added stand where they will be seen.
    for (QAbstractItemView* list : root->findChildren<QAbstractItemView*>())
        if (list->isVisible()) list->doItemsLayout();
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
