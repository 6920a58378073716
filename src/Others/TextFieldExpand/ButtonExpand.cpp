#include "Others/TextFieldExpand/ButtonExpand.h"

#include <QEnterEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPen>

namespace kelvra {

namespace {

bool s_clickSeen = false;
bool s_pointerInside = false;

}  // namespace

ButtonExpand::ButtonExpand(QWidget* parent) : QPushButton(parent) {
    // Only the keyboard (Space on the focused button) makes the base button click: it is reported
    // as a press at the button's centre.
    connect(this, &QAbstractButton::clicked, this, [this] {
        const QPointF centre = QRectF(rect()).center();
        const QMouseEvent press(QEvent::MouseButtonPress, centre, mapToGlobal(centre),
                                Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
        report(press);
    });
}

ButtonExpand::~ButtonExpand() = default;

bool ButtonExpand::sharedClickSeen() { return s_clickSeen; }
bool ButtonExpand::sharedPointerInside() { return s_pointerInside; }
void ButtonExpand::setSharedClickSeen(bool seen) { s_clickSeen = seen; }
void ButtonExpand::setSharedPointerInside(bool inside) { s_pointerInside = inside; }

void ButtonExpand::enterEvent(QEnterEvent* event) {
    s_pointerInside = true;
    QPushButton::enterEvent(event);
}

void ButtonExpand::leaveEvent(QEvent* event) {
    s_pointerInside = false;
    QPushButton::leaveEvent(event);
}

void ButtonExpand::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) {
        event->ignore();
        return;
    }
    if (s_clickSeen && !s_pointerInside) return;
    if (!s_clickSeen) {
        // The first press of the run is always taken, whether or not an entering was reported.
        s_clickSeen = true;
        s_pointerInside = true;
    }
    report(*event);
}

void ButtonExpand::report(const QMouseEvent& event) {
    ButtonExpandOperator* d = delegate_.get();
    if (!d) return;
    if (identifier_ == QLatin1String("searchViewSetButton"))
        d->searchView_buttonExpand_mouseDownOperator(event);
    else if (identifier_ == QLatin1String("connectViewSetButton"))
        d->connectView_buttonExpand_mouseDownOperator(event);
    else if (identifier_ == QLatin1String("castViewSetButton"))
        d->castView_buttonExpand_mouseDownOperator(event);
    else if (identifier_ == QLatin1String("showViewSetButton"))
        d->showView_buttonExpand_mouseDownOperator(event);
}

// The press never reached the base button, so neither do the rest of the click's events.
void ButtonExpand::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) event->ignore();
}

// A double click's second press is a press like the first.
void ButtonExpand::mouseDoubleClickEvent(QMouseEvent* event) { mousePressEvent(event); }

void ButtonExpand::mouseMoveEvent(QMouseEvent*) {}

void ButtonExpand::paintEvent(QPaintEvent* event) {
    QPushButton::paintEvent(event);
    // A flat button (or one a style sheet strips) shows no focus of its own: a ring inside it.
    if (!hasFocus()) return;
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(palette().color(QPalette::Highlight), 2.0));
    painter.setBrush(Qt::NoBrush);
    painter.drawRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), 3, 3);
}

}  // namespace kelvra
