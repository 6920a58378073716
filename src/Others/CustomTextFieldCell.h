#pragma once
// A line edit whose text and caret sit at the height its font gives: the text is laid out in the
// adjusted frame (the bounds inset vertically by a depth taken from the font), its background is
// painted in viewBackgroundColor and its caret is drawn in insertionPointColor.
//
// Use from Qt Designer: promote a QLineEdit to kelvra::CustomTextFieldCell, header
// "Others/CustomTextFieldCell.h"; frameless line edits suit it best.
#include <QColor>
#include <QLineEdit>
#include <QRectF>

class QTimer;

namespace kelvra {

class CustomTextFieldCell : public QLineEdit {
    Q_OBJECT
    Q_PROPERTY(QColor insertionPointColor READ insertionPointColor WRITE setInsertionPointColor)
    Q_PROPERTY(QColor viewBackgroundColor READ viewBackgroundColor WRITE setViewBackgroundColor)

public:
    explicit CustomTextFieldCell(QWidget* parent = nullptr);
    ~CustomTextFieldCell() override;

    // Invalid colours mean "none": the line edit's own caret, no painted background.
    QColor insertionPointColor() const { return insertionPointColor_; }
    void setInsertionPointColor(const QColor& color);
    QColor viewBackgroundColor() const { return viewBackgroundColor_; }
    void setViewBackgroundColor(const QColor& color);

    // f inset by 0 horizontally and by d = floor(f.height / 2 - (ascent - descent)) vertically,
    // ascent and descent being the font's.
    QRectF adjustedFrameToVerticallyCenterText(const QRectF& frame) const;

    // The caret as drawn at this moment (empty while it is hidden or blinked off).
    QRect insertionPointRect() const;

    // The size hints of a plain line edit: the inset follows the height, so it must not feed back
    // into the height a layout gives.
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    bool event(QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;

private:
    void setUp();
    void applyAdjustedFrame();
    void restartBlink();
    bool ownCaret() const { return insertionPointColor_.isValid(); }

    QColor insertionPointColor_, viewBackgroundColor_;
    class CaretStyle;
    CaretStyle* caretStyle_ = nullptr;  // hides the base caret while this cell draws its own
    QTimer* blink_ = nullptr;
    bool caretOn_ = false;
};

}  // namespace kelvra
