#pragma once
// A cast that sends nothing: it keeps the callback its session gives it (for a test to report
// through) and whether it was stopped.
//
// Main thread only, as the interface.
#include "ConnectSucceedView/CastClient.h"

namespace kelvra::test {

class QuietCast : public CastClient {
public:
    MonitorCallback callback;
    bool busy = true;
    void setMonitorCallback(MonitorCallback c) override { callback = std::move(c); }
    void startMrror() override {}
    void stopMirror() override { busy = false; }
    bool isBusy() const override { return busy; }
    void setMirrorPause(bool) override {}
    bool getPauseMark() const override { return false; }
    void sendScreenChange() override {}
};

}  // namespace kelvra::test
