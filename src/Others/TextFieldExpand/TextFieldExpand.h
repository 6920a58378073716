#pragma once
// A text field that reports the Return key, focus changes and focusing clicks to a weak delegate.
// The operation called is chosen by the field's identifier (a text set in the window layout), not
// by the delegate's class:
//
//   "showDeviceIpOrPinEdit"    show_EnterKeyIsUpOperator, show_becomeFirstResponderOperator,
//                              show_resignFirstResponderOperator, show_TextFieldMouseDownOperator
//   "searchDeviceIpOrPinEdit"  the four search_ operations
//   "modifyDeviceNameEdit"     modifyDeviceName_EnterKeyIsUpOperator
//   "enterIpNameEdit"          enterPin_EnterKeyIsUpOperator
//
// Any other identifier reports nothing to the delegate. The line edit itself is the editor, so
// typing, selection and caret placement work as in any line edit.
//
// Use from Qt Designer: promote a QLineEdit to kelvra::TextFieldExpand, header
// "Others/TextFieldExpand/TextFieldExpand.h"; give it a string property "identifier".
#include <QKeyEvent>
#include <QLineEdit>
#include <QString>

#include "Others/TextFieldExpand/TextFieldExpandOperator.h"

namespace kelvra {

class TextFieldExpand : public QLineEdit {
    Q_OBJECT
    Q_PROPERTY(QString identifier READ identifier WRITE setIdentifier)

public:
    // The key code reported for Return (the code of the Return key of the main keyboard, which
    // the keypad's Enter reports too).
    static constexpr quint16 kReturnKeyCode = 36;
    // Return of the main keyboard or Enter of the keypad: the one key "Return" of the program.
    static bool isReturnOrEnter(const QKeyEvent& event) {
        return event.key() == Qt::Key_Return || event.key() == Qt::Key_Enter;
    }
    // How long after a focusing click the click is reported, in milliseconds.
    static constexpr int kMouseDownReportDelayMs = 100;

    explicit TextFieldExpand(QWidget* parent = nullptr);
    ~TextFieldExpand() override;

    QString identifier() const { return identifier_; }
    void setIdentifier(const QString& identifier) { identifier_ = identifier; }

    // The delegate is not owned; it is dropped by itself when the delegate object is destroyed,
    // and setTextFieldExpandDelegate(nullptr) detaches it at any time.
    TextFieldExpandOperator* textFieldExpandDelegate() const { return delegate_.get(); }
    void setTextFieldExpandDelegate(TextFieldExpandOperator* delegate) {
        delegate_.reset(delegate);
    }

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void keyReleaseEvent(QKeyEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;

private:
    void packMouseDownEvent(const QMouseEvent& event);

    QString identifier_;
    WeakDelegate<TextFieldExpandOperator> delegate_;
    bool focusedByClick_ = false;  // the focus came with a click whose press is still to come
};

}  // namespace kelvra
