#include "Others/TextFieldExpand/TextFieldExpand.h"

#include <QFocusEvent>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QTimer>

#include <memory>

namespace kelvra {

namespace {

const QString kShowEdit = QStringLiteral("showDeviceIpOrPinEdit");
const QString kSearchEdit = QStringLiteral("searchDeviceIpOrPinEdit");
const QString kModifyNameEdit = QStringLiteral("modifyDeviceNameEdit");
const QString kEnterPinEdit = QStringLiteral("enterIpNameEdit");

// A window that stops or starts being active, or a pop-up that opens over it, leaves the field
// the focused one of its window: that is no focus change of the field.
bool isFieldFocusChange(const QFocusEvent* event) {
    return event->reason() != Qt::ActiveWindowFocusReason &&
           event->reason() != Qt::PopupFocusReason;
}

}  // namespace

TextFieldExpand::TextFieldExpand(QWidget* parent) : QLineEdit(parent) {}

TextFieldExpand::~TextFieldExpand() = default;

void TextFieldExpand::keyPressEvent(QKeyEvent* event) {
    // The line edit is its own editor: typing goes to it.
    QLineEdit::keyPressEvent(event);
}

void TextFieldExpand::keyReleaseEvent(QKeyEvent* event) {
    // Only the release of Return counts, the keypad's Enter being Return too (not the repeats of
    // a held key); no release reaches the base class.
    event->accept();
    if (event->isAutoRepeat() || !isReturnOrEnter(*event)) return;
    TextFieldExpandOperator* d = delegate_.get();
    if (identifier_ == kShowEdit) {
        // log: info "-- showDeviceIpOrPinEdit enterKeyUp"
        if (d) d->show_EnterKeyIsUpOperator(kReturnKeyCode);
    } else if (identifier_ == kSearchEdit) {
        // log: info "-- searchDeviceIpOrPinEdit enterKeyUp"
        if (d) d->search_EnterKeyIsUpOperator(kReturnKeyCode);
    } else if (identifier_ == kModifyNameEdit) {
        // log: info "-- modifyDeviceNameEdit enterKeyUp"
        if (d) d->modifyDeviceName_EnterKeyIsUpOperator(kReturnKeyCode);
    } else if (identifier_ == kEnterPinEdit) {
        // log: info "-- enterIpNameEdit enterKeyUp"
        if (d) d->enterPin_EnterKeyIsUpOperator(kReturnKeyCode);
    } else {
        // log: info "-- NSTextField enterKeyUp with identifer error --"
    }
}

void TextFieldExpand::focusInEvent(QFocusEvent* event) {
    QLineEdit::focusInEvent(event);
    if (!isFieldFocusChange(event)) return;
    focusedByClick_ = event->reason() == Qt::MouseFocusReason;
    TextFieldExpandOperator* d = delegate_.get();
    if (identifier_ == kShowEdit) {
        // log: info "-- showDeviceIpOrPinEdit becomeFirstResponder"
        if (d) d->show_becomeFirstResponderOperator();
    } else if (identifier_ == kSearchEdit) {
        // log: info "-- searchDeviceIpOrPinEdit becomeFirstResponder"
        if (d) d->search_becomeFirstResponderOperator();
    } else if (!identifier_.isEmpty()) {
        // log: info "-- NSTextField becomeFirstResponder with identifer error --"
    }
}

void TextFieldExpand::focusOutEvent(QFocusEvent* event) {
    QLineEdit::focusOutEvent(event);
    if (!isFieldFocusChange(event)) return;
    focusedByClick_ = false;
    TextFieldExpandOperator* d = delegate_.get();
    if (identifier_ == kShowEdit) {
        // log: info "-- showDeviceIpOrPinEdit resignFirstResponder"
        if (d) d->show_resignFirstResponderOperator();
    } else if (identifier_ == kSearchEdit) {
        // log: info "-- searchDeviceIpOrPinEdit resignFirstResponder"
        if (d) d->search_resignFirstResponderOperator();
    } else {
        // log: info "-- NSTextField resignFirstResponder with identifer error --"
    }
}

void TextFieldExpand::mousePressEvent(QMouseEvent* event) {
    // Only the click that focuses the field is reported, a tenth of a second later, so that the
    // delegate hears of the focus gain first. Clicks in a field already being edited belong to
    // the editing and are not reported.
    const bool report = focusedByClick_ && event->button() == Qt::LeftButton;
    focusedByClick_ = false;
    if (report) {
        std::shared_ptr<QMouseEvent> copy(static_cast<QMouseEvent*>(event->clone()));
        QTimer::singleShot(kMouseDownReportDelayMs, this,
                           [this, copy] { packMouseDownEvent(*copy); });
    }
    QLineEdit::mousePressEvent(event);
}

void TextFieldExpand::packMouseDownEvent(const QMouseEvent& event) {
    TextFieldExpandOperator* d = delegate_.get();
    if (identifier_ == kShowEdit) {
        // log: info "-- showDeviceIpOrPinEdit mouseDown"
        if (d) d->show_TextFieldMouseDownOperator(event);
    } else if (identifier_ == kSearchEdit) {
        // log: info "-- searchDeviceIpOrPinEdit mouseDown"
        if (d) d->search_TextFieldMouseDownOperator(event);
    } else {
        // log: info "-- NSTextField mouseDown with identifer error --"
    }
}

}  // namespace kelvra
