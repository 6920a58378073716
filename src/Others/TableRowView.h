#pragma once
// The row of the device and history lists: a widget that holds a row's cells and draws the
// separator lines: along its bottom edge in every row, and along its top edge too in row 0.
//
// Use from Qt Designer: promote a QWidget to kelvra::TableRowView, header "Others/TableRowView.h".
#include <QColor>
#include <QWidget>

class QPainter;

namespace kelvra {

class TableRowView : public QWidget {
    Q_OBJECT
    Q_PROPERTY(qint64 rowIndex READ rowIndex WRITE setRowIndex)

public:
    // Separator thickness and colour.
    static constexpr double kSeparatorThickness = 1.5;
    static QColor separatorColor() { return QColor(235, 235, 235); }

    explicit TableRowView(QWidget* parent = nullptr);
    // The row view of row `rowIndex`.
    explicit TableRowView(qint64 rowIndex, QWidget* parent = nullptr);
    ~TableRowView() override;

    qint64 rowIndex() const { return rowIndex_; }
    void setRowIndex(qint64 rowIndex);

    // Draws the separators of this row (see drawSeparators) into `dirtyRect`'s painter pass.
    void drawSeparatorInRect(QPainter& painter, const QRectF& dirtyRect) const;

    // The separators of a row of width `width` and height `height`, in the row's own coordinates,
    // starting at x `originX`. Shared with painters that draw rows without a row widget.
    static void drawSeparators(QPainter& painter, double originX, double width, double height,
                               qint64 rowIndex);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    qint64 rowIndex_ = 0;
};

}  // namespace kelvra
