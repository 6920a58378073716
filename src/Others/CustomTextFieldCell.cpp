#include "Others/CustomTextFieldCell.h"

#include <QApplication>
#include <QFocusEvent>
#include <QFontMetricsF>
#include <QGuiApplication>
#include <QPainter>
#include <QProxyStyle>
#include <QStyleHints>
#include <QTimer>

#include <cmath>

namespace kelvra {

// Qt draws a line edit's caret by inverting what lies under it, in no colour of its own. While the
// cell has a caret colour, this style gives the base caret no width and the cell draws the caret
// itself, at the same place.
class CustomTextFieldCell::CaretStyle : public QProxyStyle {
public:
    int pixelMetric(PixelMetric metric, const QStyleOption* option,
                    const QWidget* widget) const override {
        if (metric == PM_TextCursorWidth) return 0;
        return QProxyStyle::pixelMetric(metric, option, widget);
    }
};

CustomTextFieldCell::CustomTextFieldCell(QWidget* parent) : QLineEdit(parent) { setUp(); }

CustomTextFieldCell::~CustomTextFieldCell() {
    if (caretStyle_) {
        setStyle(nullptr);
        delete caretStyle_;
    }
}

void CustomTextFieldCell::setUp() {
    blink_ = new QTimer(this);
    connect(blink_, &QTimer::timeout, this, [this] {
        caretOn_ = !caretOn_;
        update();
    });
    connect(this, &QLineEdit::cursorPositionChanged, this, &CustomTextFieldCell::restartBlink);
    connect(this, &QLineEdit::textChanged, this, &CustomTextFieldCell::restartBlink);
    connect(this, &QLineEdit::selectionChanged, this, &CustomTextFieldCell::restartBlink);
}

void CustomTextFieldCell::setInsertionPointColor(const QColor& color) {
    insertionPointColor_ = color;
    if (color.isValid() && !caretStyle_) {
        caretStyle_ = new CaretStyle;
        setStyle(caretStyle_);
    } else if (!color.isValid() && caretStyle_) {
        setStyle(nullptr);
        delete caretStyle_;
        caretStyle_ = nullptr;
    }
    update();
}

void CustomTextFieldCell::setViewBackgroundColor(const QColor& color) {
    viewBackgroundColor_ = color;
    if (color.isValid()) {
        // A framed line edit paints its panel in the base colour; make that the same colour.
        QPalette p = palette();
        p.setColor(QPalette::Base, color);
        setPalette(p);
    }
    update();
}

QRectF CustomTextFieldCell::adjustedFrameToVerticallyCenterText(const QRectF& frame) const {
    const QFontMetricsF fm(font());
    const double d = std::floor(frame.height() / 2 - (fm.ascent() - fm.descent()));
    return frame.adjusted(0, d, 0, -d);
}

void CustomTextFieldCell::applyAdjustedFrame() {
    // Line edits cannot lay text out beyond their bounds: a negative depth leaves the full height.
    const int d = std::max(0, int(adjustedFrameToVerticallyCenterText(QRectF(rect())).top()));
    const QMargins m = textMargins();
    if (m.top() != d || m.bottom() != d) setTextMargins(m.left(), d, m.right(), d);
}

QSize CustomTextFieldCell::sizeHint() const {
    const QMargins m = textMargins();
    return QLineEdit::sizeHint() - QSize(0, m.top() + m.bottom());
}

QSize CustomTextFieldCell::minimumSizeHint() const {
    const QMargins m = textMargins();
    return QLineEdit::minimumSizeHint() - QSize(0, m.top() + m.bottom());
}

bool CustomTextFieldCell::event(QEvent* e) {
    const bool result = QLineEdit::event(e);
    if (e->type() == QEvent::Polish || e->type() == QEvent::FontChange) applyAdjustedFrame();
    return result;
}

void CustomTextFieldCell::resizeEvent(QResizeEvent* e) {
    applyAdjustedFrame();
    QLineEdit::resizeEvent(e);
}

void CustomTextFieldCell::restartBlink() {
    caretOn_ = hasFocus();
    const int flash = QGuiApplication::styleHints()->cursorFlashTime();
    if (caretOn_ && flash > 0)
        blink_->start(flash / 2);
    else
        blink_->stop();
    update();
}

void CustomTextFieldCell::focusInEvent(QFocusEvent* e) {
    QLineEdit::focusInEvent(e);
    restartBlink();
}

void CustomTextFieldCell::focusOutEvent(QFocusEvent* e) {
    QLineEdit::focusOutEvent(e);
    blink_->stop();
    caretOn_ = false;
    update();
}

QRect CustomTextFieldCell::insertionPointRect() const {
    if (!ownCaret() || !caretOn_ || !hasFocus() || isReadOnly() || hasSelectedText()) return {};
    // The base class's cursor rectangle reaches 5 pixels left of the caret position.
    const QRect r = cursorRect();
    const int w = std::max(1, QApplication::style()->pixelMetric(QStyle::PM_TextCursorWidth));
    return QRect(r.x() + 5, r.y(), w, std::max(1, r.height() - 1));
}

void CustomTextFieldCell::paintEvent(QPaintEvent* e) {
    if (viewBackgroundColor_.isValid()) {
        QPainter p(this);
        p.fillRect(rect(), viewBackgroundColor_);
    }
    QLineEdit::paintEvent(e);
    const QRect caret = insertionPointRect();
    if (!caret.isEmpty()) {
        QPainter p(this);
        p.fillRect(caret, insertionPointColor_);
    }
}

}  // namespace kelvra
