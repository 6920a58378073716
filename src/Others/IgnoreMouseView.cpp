#include "Others/IgnoreMouseView.h"

#include <QMouseEvent>

namespace kelvra {

IgnoreMouseView::IgnoreMouseView(QWidget* parent) : QWidget(parent) {
    setFocusPolicy(Qt::NoFocus);
    setAttribute(Qt::WA_NoSystemBackground);
    setAutoFillBackground(false);
}

IgnoreMouseView::~IgnoreMouseView() = default;

// Clear: whatever lies under the overlay shows through.
void IgnoreMouseView::paintEvent(QPaintEvent*) {}

// Taken and dropped: the event goes neither to the widgets below nor to the parent.
void IgnoreMouseView::mousePressEvent(QMouseEvent* event) { event->accept(); }
void IgnoreMouseView::mouseReleaseEvent(QMouseEvent* event) { event->accept(); }
void IgnoreMouseView::mouseDoubleClickEvent(QMouseEvent* event) { event->accept(); }

}  // namespace kelvra
