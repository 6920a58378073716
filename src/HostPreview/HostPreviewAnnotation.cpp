// The annotation side of HostPreviewSession: what the canvas hands to the window goes out on the
// window's own control connection.
#include "Global/KelvraGlobal.h"
#include "HostPreview/HostPreviewSession.h"
#include "HostPreview/HostPreviewUi.h"

namespace kelvra {

// Leaves isAnnotation_ alone: the session's didWrite sets it once the start command has been
// written.
void HostPreviewSession::switchAnnotationOn() {
    ui_.annotationSwitchedOn();
    KelvraGlobal::startOrStopAnnotation(1, mSocket_);
}

// The colour and size go out before the point, so the stroke begins with its own pen. Action codes
// are 0 for down, 2 for move and 1 for up.
void HostPreviewSession::mouseDidTouchDown(double x, double y, int32_t color, int32_t size) {
    KelvraGlobal::setAnnotationColor(color, size, mSocket_);
    KelvraGlobal::sendMsgAction(0, float(x), float(y), mSocket_);
}

void HostPreviewSession::mouseDidMoved(double x, double y) {
    KelvraGlobal::sendMsgAction(2, float(x), float(y), mSocket_);
}

void HostPreviewSession::mouseDidTouchUp(double x, double y) {
    KelvraGlobal::sendMsgAction(1, float(x), float(y), mSocket_);
}

void HostPreviewSession::clearAllAnnotation() { KelvraGlobal::clearAnnotation(mSocket_); }

void HostPreviewSession::cursorControl() {
    isAnnotation_ = false;
    ui_.showAnnotationCanvas(false);
    KelvraGlobal::startOrStopAnnotation(0, mSocket_);
}

// Unlike switchAnnotationOn, sets the flag at once, so mouse input stops going out as touches
// without waiting for the write.
void HostPreviewSession::drawOperator() {
    isAnnotation_ = true;
    ui_.showAnnotationCanvas(true);
    KelvraGlobal::startOrStopAnnotation(1, mSocket_);
}

}  // namespace kelvra
