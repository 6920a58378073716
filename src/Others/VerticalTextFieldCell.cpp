#include "Others/VerticalTextFieldCell.h"

#include <QFontMetrics>
#include <QPainter>

#include <climits>

namespace kelvra {

VerticalTextFieldCell::VerticalTextFieldCell(QWidget* parent) : QLabel(parent) {
    // Measured and drawn as plain text; the base must not read it as markup either.
    setTextFormat(Qt::PlainText);
}

VerticalTextFieldCell::~VerticalTextFieldCell() = default;

void VerticalTextFieldCell::setHighlighted(bool highlighted) {
    if (highlighted_ == highlighted) return;
    highlighted_ = highlighted;
    update();
}

void VerticalTextFieldCell::setBackgroundStyle(int style) {
    if (backgroundStyle_ == style) return;
    backgroundStyle_ = style;
    update();
}

int VerticalTextFieldCell::textFlags() const {
    return (wordWrap() ? Qt::TextWordWrap : Qt::TextSingleLine) |
           int(alignment() & Qt::AlignHorizontal_Mask);
}

QRect VerticalTextFieldCell::titleRectForBounds(const QRect& bounds) const {
    // The base rectangle: the bounds less the frame, the contents margins and the label's margin.
    const QRect inner = contentsRect();
    const QMargins frame(inner.left(), inner.top(), width() - inner.right() - 1,
                         height() - inner.bottom() - 1);
    QRect r = bounds.marginsRemoved(frame).adjusted(margin(), margin(), -margin(), -margin());

    // The height of the text laid out within r; text taller than r is cut at r's height.
    int h = 0;
    if (!text().isEmpty()) {
        const QRect measured =
            fontMetrics().boundingRect(QRect(0, 0, r.width(), INT_MAX / 2), textFlags(), text());
        h = std::min(measured.height(), r.height());
    }
    if (r.height() > h) {
        r.moveTop(bounds.y() + (bounds.height() - h) / 2);
        r.setHeight(h);
    }
    return r;
}

void VerticalTextFieldCell::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    drawFrame(&painter);
    const QRect title = titleRectForBounds(rect());
    QColor color = palette().color(foregroundRole());
    if (highlighted_ && backgroundStyle_ == EmphasizedBackground) color = Qt::white;
    painter.setPen(color);
    painter.setFont(font());
    QString shown = text();
    if (!wordWrap()) shown = fontMetrics().elidedText(shown, Qt::ElideRight, title.width());
    painter.setClipRect(title.adjusted(0, 0, 0, 1));
    painter.drawText(title, textFlags() | Qt::AlignTop, shown);
}

}  // namespace kelvra
