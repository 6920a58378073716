/*
 * Collects left-button strokes, paints them locally and passes each point on in the receiver's
 * coordinates. Press, move and release append to nowLine_, which lines_ shares, and paintEvent
 * walks lines_. The tool box calls change one pen that serves both the painting and the next
 * press. Its colour is held twice: as given for the receiver, and passed through localColor for
 * the canvas.
 */
#include "HostPreview/Annotation/DrawView.h"

#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QTimer>

#include "HostPreview/Annotation/AnnotationRules.h"

namespace kelvra {

drawView::drawView(QWidget* parent)
    : QWidget(parent),
      color_(QColor::fromRgba(uint32_t(annotation::kDefaultColor))),
      receiveColor_(annotation::kDefaultColor),
      receiveLineSize_(annotation::kDefaultLineSize),
      localPenColor_(color_) {
    setAttribute(Qt::WA_TranslucentBackground);
}

std::vector<QPolygonF> drawView::lines() const {
    std::vector<QPolygonF> out;
    for (const Line& l : lines_) out.push_back(*l);
    return out;
}

// lines_ and nowLine_ hold the same polygon, so points appended later are painted without a
// lookup, and clearing lines_ leaves nowLine_ usable.
void drawView::startLine() {
    nowLine_ = std::make_shared<QPolygonF>();
    lines_.push_back(nowLine_);
}

// A point that cannot be mapped becomes (0, 0), so the delegate still gets its call.
QPointF drawView::mapped(QPointF point) const {
    return annotation::mapToReceiver(point, width(), height()).value_or(QPointF());
}

void drawView::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) return;
    const QPointF p = event->position();
    startLine();
    nowLine_->append(p);
    if (mDelegate_) mDelegate_->mouseDidTouchDown(mapped(p), receiveColor_, receiveLineSize_);
}

void drawView::mouseMoveEvent(QMouseEvent* event) {
    if (!(event->buttons() & Qt::LeftButton)) return;
    const QPointF p = event->position();
    // Null only before the canvas's first stroke, as nothing resets nowLine_; a move without a
    // press then opens a line.
    if (!nowLine_) startLine();
    nowLine_->append(p);
    update();
    if (mDelegate_) mDelegate_->mouseDidMoved(mapped(p));
}

void drawView::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) return;
    const QPointF p = event->position();
    if (!nowLine_) startLine();
    nowLine_->append(p);
    update();
    // Passing this as the receiver drops the timer if the canvas is destroyed first. Timers are
    // not restarted: with releases at 0 s and 2 s, the first one erases both strokes at 3 s.
    QTimer::singleShot(annotation::kEraseAfterMs, this, &drawView::removeLocalAnnotation);
    if (mDelegate_) mDelegate_->mouseDidTouchUp(mapped(p));
}

void drawView::removeLocalAnnotation() {
    lines_.clear();
    update();
}

void drawView::paintEvent(QPaintEvent*) {
    color_ = localPenColor_;
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const bool fullScreen = window() && window()->isFullScreen();
    // One pen serves all strokes, so a new colour or size also changes those already drawn.
    QPen pen(color_, annotation::localStrokeWidth(receiveLineSize_, fullScreen));
    pen.setCapStyle(Qt::RoundCap);
    pen.setJoinStyle(Qt::RoundJoin);
    painter.setPen(pen);
    painter.setBrush(Qt::NoBrush);
    for (const Line& line : lines_) {
        // first() below needs at least one point.
        if (line->isEmpty()) continue;
        QPainterPath path(line->first());
        for (qsizetype i = 1; i < line->size(); ++i) path.lineTo(line->at(i));
        painter.drawPath(path);
    }
}

// ---- ToolBoxDelegate ----------------------------------------------------------------------------

void drawView::becomeKey() {
    if (QWidget* w = window()) w->activateWindow();
}

void drawView::setPenColor(int32_t argb) {
    receiveColor_ = argb;
    localPenColor_ = QColor::fromRgba(uint32_t(annotation::localColor(argb)));
    update();
    becomeKey();
}

void drawView::setLineSize(int32_t size) {
    receiveLineSize_ = size;
    update();
    becomeKey();
}

void drawView::cursorSwitch(bool on) {
    if (!on) return;
    removeLocalAnnotation();
    if (mDelegate_) mDelegate_->cursorControl();
    becomeKey();
}

void drawView::penSwitch(bool on) {
    if (!on) return;
    if (mDelegate_) mDelegate_->drawOperator();
    becomeKey();
}

void drawView::clearAnnotation() {
    if (mDelegate_) mDelegate_->clearAllAnnotation();
    becomeKey();
}

}  // namespace kelvra
