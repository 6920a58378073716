#include "Others/TextFieldExpand/ButtonExpand.h"

#include <QEnterEvent>
#include <QMouseEvent>

namespace kelvra {

namespace {

bool s_clickSeen = false;
bool s_pointerInside = false;

}  // namespace

ButtonExpand::ButtonExpand(QWidget* parent) : QPushButton(parent) {}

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
    ButtonExpandOperator* d = delegate_.get();
    if (!d) return;
    if (identifier_ == QLatin1String("searchViewSetButton"))
        d->searchView_buttonExpand_mouseDownOperator(*event);
    else if (identifier_ == QLatin1String("connectViewSetButton"))
        d->connectView_buttonExpand_mouseDownOperator(*event);
    else if (identifier_ == QLatin1String("castViewSetButton"))
        d->castView_buttonExpand_mouseDownOperator(*event);
    else if (identifier_ == QLatin1String("showViewSetButton"))
        d->showView_buttonExpand_mouseDownOperator(*event);
}

// The press never reached the base button, so neither do the rest of the click's events.
void ButtonExpand::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) event->ignore();
}

// A double click's second press is a press like the first.
void ButtonExpand::mouseDoubleClickEvent(QMouseEvent* event) { mousePressEvent(event); }

void ButtonExpand::mouseMoveEvent(QMouseEvent*) {}

}  // namespace kelvra
