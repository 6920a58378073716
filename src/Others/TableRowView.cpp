/*
 * Paints a table row's separator lines: a paint event passes its dirty rectangle on as a clip, and
 * the static routine then fills the lines from the row's size and index.
 */
#include "Others/TableRowView.h"

#include <QPaintEvent>
#include <QPainter>

namespace kelvra {

TableRowView::TableRowView(QWidget* parent) : QWidget(parent) {}

TableRowView::TableRowView(qint64 rowIndex, QWidget* parent)
    : QWidget(parent), rowIndex_(rowIndex) {}

TableRowView::~TableRowView() = default;

void TableRowView::setRowIndex(qint64 rowIndex) {
    if (rowIndex_ == rowIndex) return;
    rowIndex_ = rowIndex;
    // The index decides whether the top line exists, so a change to or from 0 must repaint.
    update();
}

void TableRowView::drawSeparators(QPainter& painter, double originX, double width, double height,
                                  qint64 rowIndex) {
    painter.save();
    // Smooths the fractional edge: at height 40 the bottom line spans y 38.5 to 40, half covering
    // pixel row 38.
    painter.setRenderHint(QPainter::Antialiasing);
    painter.fillRect(QRectF(originX, height - kSeparatorThickness, width, kSeparatorThickness),
                     separatorColor());
    if (rowIndex == 0)
        painter.fillRect(QRectF(originX, 0, width, kSeparatorThickness), separatorColor());
    painter.restore();
}

void TableRowView::drawSeparatorInRect(QPainter& painter, const QRectF& dirtyRect) const {
    painter.save();
    // Clips only; the lines are still placed from the full row size, so partial repaints line up.
    painter.setClipRect(dirtyRect);
    // The lines start at the x of the row's frame (0 for the rows of a list).
    drawSeparators(painter, x(), width(), height(), rowIndex_);
    painter.restore();
}

void TableRowView::paintEvent(QPaintEvent* event) {
    QPainter painter(this);
    drawSeparatorInRect(painter, event->rect());
}

}  // namespace kelvra
