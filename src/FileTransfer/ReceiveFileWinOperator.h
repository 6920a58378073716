#pragma once
// What the receive-file window tells the connection that offered it a file (both optional):
//
//   buttonClickEvent     0 the user refused (cancel, or the save dialog cancelled), 1 a
//                        destination was chosen, 2 no answer within 10 s
//   downloadStatChanged  1 the download completed, 0 it failed
//
// Main thread only.
#include <cstdint>

#include "Others/WeakDelegate.h"

namespace kelvra {

class ReceiveFileWinOperator : public WeakDelegateTarget {
public:
    ~ReceiveFileWinOperator() override = default;
    virtual void buttonClickEvent(int64_t answer) {}
    virtual void downloadStatChanged(int64_t status) {}
};

}  // namespace kelvra
