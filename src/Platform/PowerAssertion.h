#pragma once
// Keeping the machine awake. A process activity holds a login-manager inhibitor of idle actions
// (so the machine does not go to sleep on its own while the application runs). A display-sleep
// assertion holds an org.freedesktop.ScreenSaver inhibitor on the session bus (so the screen
// neither blanks nor locks while a cast runs). Without the bus or the service either one logs why
// and holds nothing; the application goes on.
#include <QString>

#include <cstdint>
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

// The display-sleep assertion: released when the object goes. `id()` is the screen saver's cookie
// while held, else 0.
class DisplaySleepAssertion : public PowerAssertion {
public:
    virtual uint32_t id() const = 0;
};

// Takes the display-sleep assertion with `reason` shown to the user by the desktop. `busAddress`
// names the bus to use; empty is the session bus (tests give their own). Never null.
std::unique_ptr<DisplaySleepAssertion> preventDisplaySleep(const QString& reason,
                                                           const QString& busAddress = QString());

}  // namespace kelvra
