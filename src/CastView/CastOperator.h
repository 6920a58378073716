#pragma once
// What the casting view's buttons ask of the connected session (its delegate).
#include "Others/WeakDelegate.h"

namespace kelvra {

class CastOperator : public WeakDelegateTarget {
public:
    ~CastOperator() override = default;
    virtual void cast_disConnectOperator() = 0;  // end the connection
    virtual void cast_pauseCastOperator() = 0;   // pause or resume the cast
    virtual void cast_stopCastOperator() = 0;    // stop the cast
    virtual void cast_fullScreenOperator() = 0;  // ask for full screen, or leave it
    virtual void cast_fileShareOperator() = 0;   // share a file
};

}  // namespace kelvra
