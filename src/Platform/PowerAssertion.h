#pragma once
// Keeping the machine awake. A process activity holds a login-manager inhibitor of idle actions
// (so the machine does not go to sleep on its own while the application runs). Without a system
// bus or login manager it logs why and holds nothing; the application goes on.
#include <QString>

#include <memory>

namespace kelvra {

class PowerAssertion {
public:
    virtual ~PowerAssertion() = default;
    // True when something is actually held.
    virtual bool isHeld() const = 0;
};

// Begins a process activity that keeps the system from idle sleep, with `reason` shown to the
// user by the desktop. Never null.
std::unique_ptr<PowerAssertion> beginProcessActivity(const QString& reason);

}  // namespace kelvra
