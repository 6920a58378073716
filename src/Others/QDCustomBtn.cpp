#include "Others/QDCustomBtn.h"

#include <QApplication>
#include <QMetaMethod>
#include <QMouseEvent>
#include <QKeyEvent>
#include <QPainter>
#include <QTextLayout>

#include <cmath>

namespace kelvra {

namespace {

// Redraw-on-change setter body shared by the properties below.
template <typename T>
void assignAndRedraw(QDCustomBtn* button, T& member, const T& value) {
    if (member == value) return;
    member = value;
    button->setNeedsDisplay();
}

// A press location inside the bounds: the minimum edges count, the maximum edges do not.
bool insideBounds(const QWidget* w, const QPointF& p) {
    return p.x() >= 0 && p.y() >= 0 && p.x() < w->width() && p.y() < w->height();
}

// Adds one corner arc to `path`. (cx, cy) is the centre with the origin at the bottom left of
// `rect` and y upwards; angles are degrees, counter-clockwise. Mirroring the centre's y turns it
// into widget coordinates; QPainterPath's angles already run counter-clockwise on screen, so they
// stay as they are.
void appendCornerArc(QPainterPath& path, const QRectF& rect, double cx, double cyUp, double r,
                     double startAngle) {
    const double cy = rect.top() + rect.bottom() - cyUp;
    if (r <= 0) {
        if (path.elementCount() == 0)
            path.moveTo(cx, cy);
        else
            path.lineTo(cx, cy);
        return;
    }
    const QRectF box(cx - r, cy - r, 2 * r, 2 * r);
    if (path.elementCount() == 0) path.arcMoveTo(box, startAngle);
    path.arcTo(box, startAngle, 90);
}

}  // namespace

QDCustomBtn::QDCustomBtn(QWidget* parent) : QWidget(parent) {}

QDCustomBtn::~QDCustomBtn() = default;

void QDCustomBtn::setNeedsDisplay() {
    if (parentWidget()) update();
}

void QDCustomBtn::setMouseDown(bool down) { assignAndRedraw(this, mouseDown_, down); }
void QDCustomBtn::setRadius(double radius) { assignAndRedraw(this, radius_, radius); }
void QDCustomBtn::setRectCorners(qint64 corners) { assignAndRedraw(this, rectCorners_, corners); }
void QDCustomBtn::setTextAlignment(int alignment) {
    assignAndRedraw(this, textAlignment_, alignment);
}
void QDCustomBtn::setTextUnderLineStyle(int style) {
    assignAndRedraw(this, textUnderLineStyle_, style);
}
void QDCustomBtn::setDefaultTitleColor(const QColor& color) {
    assignAndRedraw(this, defaultTitleColor_, color);
}
void QDCustomBtn::setSelectedTitleColor(const QColor& color) {
    assignAndRedraw(this, selectedTitleColor_, color);
}
void QDCustomBtn::setDefaultBackgroundColor(const QColor& color) {
    assignAndRedraw(this, defaultBackgroundColor_, color);
}
void QDCustomBtn::setSelectedBackgroundColor(const QColor& color) {
    assignAndRedraw(this, selectedBackgroundColor_, color);
}

void QDCustomBtn::setDefaultTitle(const QString& title) {
    // Titles compare by text; a null title (none) differs from an empty one.
    if (defaultTitle_ == title && defaultTitle_.isNull() == title.isNull()) return;
    // A screen reader names the button by its title; a name set apart from the title stays.
    if (accessibleName().isEmpty() || accessibleName() == defaultTitle_)
        setAccessibleName(title.trimmed().isEmpty() ? QString() : title);
    defaultTitle_ = title;
    setNeedsDisplay();
}

void QDCustomBtn::setSelectedTitle(const QString& title) {
    if (selectedTitle_ == title && selectedTitle_.isNull() == title.isNull()) return;
    selectedTitle_ = title;
    setNeedsDisplay();
}

void QDCustomBtn::setDefaultFont(const QFont& font) {
    if (defaultFont_ && *defaultFont_ == font) return;
    defaultFont_ = font;
    setNeedsDisplay();
}

void QDCustomBtn::setSelectedFont(const QFont& font) {
    if (selectedFont_ && *selectedFont_ == font) return;
    selectedFont_ = font;
    setNeedsDisplay();
}

void QDCustomBtn::setDefaultBackgroundImage(const QPixmap& image) {
    if (defaultBackgroundImage_.cacheKey() == image.cacheKey()) return;
    defaultBackgroundImage_ = image;
    setNeedsDisplay();
}

void QDCustomBtn::setSelectedBackgroundImage(const QPixmap& image) {
    if (selectedBackgroundImage_.cacheKey() == image.cacheKey()) return;
    selectedBackgroundImage_ = image;
    setNeedsDisplay();
}

QPainterPath QDCustomBtn::cornerPath(const QRectF& rect, double radius, qint64 corners) {
    QPainterPath path;
    if (corners == 0) {
        path.addRect(rect);
        return path;
    }
    if (corners == -1) {
        path.addRoundedRect(rect, radius, radius);
        return path;
    }
    // With the origin at the bottom left (y upwards): maxY is the top edge.
    const double minX = rect.left(), maxX = rect.right();
    const double minY = rect.top(), maxY = rect.bottom();  // as y-up values of the same rectangle
    const auto r = [&](qint64 bit) { return (corners & bit) ? radius : 0.0; };
    double rc = r(TopRight);
    appendCornerArc(path, rect, maxX - rc, maxY - rc, rc, 0);
    rc = r(TopLeft);
    appendCornerArc(path, rect, minX + rc, maxY - rc, rc, 90);
    rc = r(BottomLeft);
    appendCornerArc(path, rect, minX + rc, minY + rc, rc, 180);
    rc = r(BottomRight);
    appendCornerArc(path, rect, maxX - rc, minY + rc, rc, 270);
    path.closeSubpath();
    return path;
}

void QDCustomBtn::paintEvent(QPaintEvent*) {
    const bool pressed = mouseDown_;

    // The look: the pressed one falls back to the default one property by property.
    QString title = defaultTitle_;
    std::optional<QFont> font = defaultFont_;
    QColor titleColor = defaultTitleColor_;
    QColor backgroundColor = defaultBackgroundColor_;
    QPixmap backgroundImage = defaultBackgroundImage_;
    if (pressed) {
        if (!selectedTitle_.isNull()) title = selectedTitle_;
        if (selectedFont_) font = selectedFont_;
        if (selectedTitleColor_.isValid()) titleColor = selectedTitleColor_;
        if (selectedBackgroundColor_.isValid()) backgroundColor = selectedBackgroundColor_;
        if (!selectedBackgroundImage_.isNull()) backgroundImage = selectedBackgroundImage_;
    }

    // Gaps: a placeholder title, the system font at 17 (pixels stand for the layout's points).
    if (title.isNull()) title = QString::fromUtf8("按钮");
    if (!font) {
        QFont f = QApplication::font();
        f.setPixelSize(17);
        font = f;
    }
    if (!titleColor.isValid()) titleColor = Qt::black;

    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);

    // Background paint (a tiled image wins over a colour) in the chosen shape.
    const QRectF bounds(rect());
    QBrush paint(Qt::NoBrush);
    if (!backgroundImage.isNull())
        paint = QBrush(backgroundImage);
    else if (backgroundColor.isValid())
        paint = QBrush(backgroundColor);
    if (paint.style() != Qt::NoBrush)
        painter.fillPath(cornerPath(bounds, radius_, rectCorners_), paint);

    // Lay the title out within the width of the bounds, word wrapped, lines 1 apart.
    const double W = width(), H = height();
    QTextLayout layout(title, *font, this);
    QTextOption option;
    option.setWrapMode(QTextOption::WordWrap);
    layout.setTextOption(option);
    double h = 0, w = 0;
    layout.beginLayout();
    for (;;) {
        QTextLine line = layout.createLine();
        if (!line.isValid()) break;
        line.setLineWidth(W);
        if (h > 0) h += 1.0;
        line.setPosition(QPointF(0, h));
        h += line.height();
        w = std::max(w, line.naturalTextWidth());
    }
    layout.endLayout();

    // Place it by the alignment; the values are used as they are.
    const double x = textAlignment_ == 0 ? 0 : textAlignment_ == 1 ? (W - w) / 2 : W - w;
    const double y = (H - h) / 2;
    painter.setPen(titleColor);
    layout.draw(&painter, QPointF(x, y));

    // The keyboard focus (the button is reached by Tab in dialogs): a ring inside the bounds.
    if (hasFocus()) {
        QPen ring(palette().color(QPalette::Highlight), 2.0);
        painter.save();
        painter.setPen(ring);
        painter.setBrush(Qt::NoBrush);
        painter.drawPath(cornerPath(bounds.adjusted(1, 1, -1, -1), radius_, rectCorners_));
        painter.restore();
    }

    // Underline and strike-through in the title colour, drawn by hand so that the double forms
    // look like the single ones (fonts only draw single lines).
    const int style = textUnderLineStyle_;
    if (style < SingleUnderline || style > DoubleStrike) return;
    const QFontMetricsF fm(*font, this);
    const double lw = std::max(1.0, std::round(fm.lineWidth()));
    painter.setRenderHint(QPainter::Antialiasing, false);
    for (int i = 0; i < layout.lineCount(); ++i) {
        const QTextLine line = layout.lineAt(i);
        if (line.naturalTextWidth() <= 0) continue;
        const double baseline = y + line.y() + line.ascent();
        const double left = x + line.x();
        double first = 0;
        bool twice = false;
        switch (style) {
        case SingleUnderline:
            first = baseline + fm.underlinePos();
            break;
        case DoubleUnderline:
            first = baseline + fm.underlinePos();
            twice = true;
            break;
        case SingleStrike:
            first = baseline - fm.strikeOutPos();
            break;
        case DoubleStrike:
            first = baseline - fm.strikeOutPos() - lw;
            twice = true;
            break;
        }
        first = std::round(first);
        painter.fillRect(QRectF(left, first, line.naturalTextWidth(), lw), titleColor);
        if (twice)
            painter.fillRect(QRectF(left, first + 2 * lw, line.naturalTextWidth(), lw), titleColor);
    }
}

void QDCustomBtn::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) {
        QWidget::mousePressEvent(event);
        return;
    }
    if (insideBounds(this, event->position())) setMouseDown(true);
}

void QDCustomBtn::keyPressEvent(QKeyEvent* event) {
    // With the keyboard focus, Space presses the button as a click does.
    if (event->key() == Qt::Key_Space && !event->isAutoRepeat()) {
        event->accept();
        sendAction();
        return;
    }
    QWidget::keyPressEvent(event);
}

void QDCustomBtn::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) {
        QWidget::mouseReleaseEvent(event);
        return;
    }
    if (!mouseDown_) return;
    setMouseDown(false);
    setNeedsDisplay();
    if (insideBounds(this, event->position())) sendAction();
}

bool QDCustomBtn::sendAction() {
    QObject* target = target_;
    if (!target || action_.isEmpty()) return false;
    const QMetaObject* mo = target->metaObject();
    // The button's pointer is the same address whichever QObject base it is read as (QObject is
    // the first base all the way up), so one stored pointer serves any matching parameter type.
    QObject* self = this;
    for (int i = 0; i < mo->methodCount(); ++i) {
        const QMetaMethod m = mo->method(i);
        if (m.name() != action_) continue;
        if (m.methodType() != QMetaMethod::Slot && m.methodType() != QMetaMethod::Method) continue;
        if (m.parameterCount() == 0) return m.invoke(target, Qt::DirectConnection);
        if (m.parameterCount() == 1) {
            const QMetaType type = m.parameterMetaType(0);
            const QMetaObject* wanted = type.metaObject();
            if (!(type.flags() & QMetaType::PointerToQObject) || !wanted ||
                !metaObject()->inherits(wanted))
                continue;
            return m.invoke(target, Qt::DirectConnection, QGenericArgument(type.name(), &self));
        }
    }
    return false;  // the target does not answer the action
}

void QDCustomBtn::enterEvent(QEnterEvent* event) {
    if (isHandCursor_) setCursor(Qt::PointingHandCursor);
    QWidget::enterEvent(event);
}

void QDCustomBtn::leaveEvent(QEvent* event) {
    if (isHandCursor_) unsetCursor();
    QWidget::leaveEvent(event);
}

}  // namespace kelvra
