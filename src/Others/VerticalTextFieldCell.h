#pragma once
// A label whose text sits in the vertical middle of its bounds. When the label is highlighted on
// an emphasised (dark) background, as in the selected row of a focused table, its text is white.
// It draws its text as plain text.
//
// Use from Qt Designer: promote a QLabel to kelvra::VerticalTextFieldCell, header
// "Others/VerticalTextFieldCell.h".
#include <QLabel>
#include <QRect>

namespace kelvra {

class VerticalTextFieldCell : public QLabel {
    Q_OBJECT
    Q_PROPERTY(bool highlighted READ isHighlighted WRITE setHighlighted)
    Q_PROPERTY(int backgroundStyle READ backgroundStyle WRITE setBackgroundStyle)

public:
    // Background styles: the plain one, and the emphasised one of a selected row in a focused table.
    enum BackgroundStyle : int { NormalBackground = 0, EmphasizedBackground = 1 };

    explicit VerticalTextFieldCell(QWidget* parent = nullptr);
    ~VerticalTextFieldCell() override;

    bool isHighlighted() const { return highlighted_; }
    void setHighlighted(bool highlighted);
    int backgroundStyle() const { return backgroundStyle_; }
    void setBackgroundStyle(int style);

    // The rectangle the text is drawn in, for the given bounds (widget coordinates).
    QRect titleRectForBounds(const QRect& bounds) const;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    int textFlags() const;

    bool highlighted_ = false;
    int backgroundStyle_ = NormalBackground;
};

}  // namespace kelvra
