#pragma once
// What an annotation canvas hands to its preview window (MouseDelegate), and what drives a canvas
// from the tool box (ToolBoxDelegate).
//
// Points reach the MouseDelegate already on the receiver's 1280 x 720 screen (AnnotationRules).
// The portrait canvas speaks the same list as VerticalMouseDelegate.
//
// Main thread only.
#include <QPointF>

#include <cstdint>

namespace kelvra {

class MouseDelegate {
public:
    virtual ~MouseDelegate() = default;
    // A stroke starts with the canvas's pen (ARGB colour, size).
    virtual void mouseDidTouchDown(QPointF point, int32_t color, int32_t size) = 0;
    virtual void mouseDidMoved(QPointF point) = 0;
    virtual void mouseDidTouchUp(QPointF point) = 0;
    // The receiver's annotation is cleared.
    virtual void clearAllAnnotation() = 0;
    // Annotation ends (the mouse works the receiver again) or starts.
    virtual void cursorControl() = 0;
    virtual void drawOperator() = 0;
};

using VerticalMouseDelegate = MouseDelegate;

class ToolBoxDelegate {
public:
    virtual ~ToolBoxDelegate() = default;
    virtual void setPenColor(int32_t argb) = 0;
    virtual void setLineSize(int32_t size) = 0;
    virtual void cursorSwitch(bool on) = 0;
    virtual void penSwitch(bool on) = 0;
    virtual void clearAnnotation() = 0;
};

}  // namespace kelvra
