#pragma once
// What an expanding text field reports to its delegate. Every operation is optional: the default
// does nothing, so a window overrides only the operations of its own field. Which operation a
// field calls depends on the field's identifier (see TextFieldExpand).
#include <QtGlobal>

#include "Others/WeakDelegate.h"

class QMouseEvent;

namespace kelvra {

class TextFieldExpandOperator : public WeakDelegateTarget {
public:
    ~TextFieldExpandOperator() override = default;

    // "showDeviceIpOrPinEdit" (the device-list view).
    virtual void show_EnterKeyIsUpOperator(quint16 keyCode) {}
    virtual void show_becomeFirstResponderOperator() {}
    virtual void show_resignFirstResponderOperator() {}
    virtual void show_TextFieldMouseDownOperator(const QMouseEvent& event) {}

    // "searchDeviceIpOrPinEdit" (the address-or-PIN view).
    virtual void search_EnterKeyIsUpOperator(quint16 keyCode) {}
    virtual void search_becomeFirstResponderOperator() {}
    virtual void search_resignFirstResponderOperator() {}
    virtual void search_TextFieldMouseDownOperator(const QMouseEvent& event) {}

    // "modifyDeviceNameEdit" (the sender-name dialog).
    virtual void modifyDeviceName_EnterKeyIsUpOperator(quint16 keyCode) {}

    // "enterIpNameEdit" (the password window).
    virtual void enterPin_EnterKeyIsUpOperator(quint16 keyCode) {}
};

}  // namespace kelvra
