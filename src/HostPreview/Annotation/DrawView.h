#pragma once
// The annotation canvas over the preview's picture (drawView in the landscape window,
// verticalDrawView in the portrait one; they behave alike). A left-button stroke is collected
// point by point, drawn on the canvas, and every point goes to the window (MouseDelegate) mapped
// to the receiver's screen: the press with the pen's colour and size, each drag event (none is
// dropped), the release. Each release erases every local stroke 3.0 s later; the receiver keeps
// its own copy until it is cleared there.
//
// The pen starts opaque red, size 3; the tool box (ToolBoxDelegate) changes it. A colour outside
// the pen table is still handed on as it is but drawn red here.
//
// Main thread only.
#include <QColor>
#include <QPolygonF>
#include <QWidget>

#include <cstdint>
#include <memory>
#include <vector>

#include "HostPreview/Annotation/MouseDelegate.h"

namespace kelvra {

class drawView : public QWidget, public ToolBoxDelegate {
    Q_OBJECT
public:
    explicit drawView(QWidget* parent = nullptr);

    void setMDelegate(MouseDelegate* delegate) { mDelegate_ = delegate; }
    MouseDelegate* mDelegate() const { return mDelegate_; }

    int32_t receiveColor() const { return receiveColor_; }
    int32_t receiveLineSize() const { return receiveLineSize_; }
    QColor localPenColor() const { return localPenColor_; }
    // The strokes drawn now, in the canvas's coordinates.
    std::vector<QPolygonF> lines() const;

    // Erases every local stroke.
    void removeLocalAnnotation();

    // ToolBoxDelegate.
    void setPenColor(int32_t argb) override;
    void setLineSize(int32_t size) override;
    void cursorSwitch(bool on) override;
    void penSwitch(bool on) override;
    void clearAnnotation() override;

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    using Line = std::shared_ptr<QPolygonF>;
    void startLine();
    QPointF mapped(QPointF point) const;
    void becomeKey();

    // A stroke erased while still being drawn keeps collecting its points out of sight.
    std::vector<Line> lines_;
    Line nowLine_;
    QColor color_;
    int32_t receiveColor_;
    int32_t receiveLineSize_;
    QColor localPenColor_;
    MouseDelegate* mDelegate_ = nullptr;
};

// The portrait window's canvas.
class verticalDrawView : public drawView {
    Q_OBJECT
public:
    using drawView::drawView;
};

}  // namespace kelvra
