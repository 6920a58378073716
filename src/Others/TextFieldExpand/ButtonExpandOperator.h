#pragma once
// What an expanding button reports to its delegate: the mouse press, to the operation chosen by
// the button's identifier (see ButtonExpand). All four operations are required; a view implements
// the one of its own settings button and leaves the other three empty.
#include "Others/WeakDelegate.h"

class QMouseEvent;

namespace kelvra {

class ButtonExpandOperator : public WeakDelegateTarget {
public:
    ~ButtonExpandOperator() override = default;

    virtual void searchView_buttonExpand_mouseDownOperator(
        const QMouseEvent& event) = 0;  // "searchViewSetButton"
    virtual void showView_buttonExpand_mouseDownOperator(
        const QMouseEvent& event) = 0;  // "showViewSetButton"
    virtual void connectView_buttonExpand_mouseDownOperator(
        const QMouseEvent& event) = 0;  // "connectViewSetButton"
    virtual void castView_buttonExpand_mouseDownOperator(
        const QMouseEvent& event) = 0;  // "castViewSetButton"
};

}  // namespace kelvra
