#pragma once
// The on-screen keyboard the receiver's keyboard key asks for, and the desktop's keyboard settings.
// The keyboards tried, in order, are the programs "onboard" and "florence" on the PATH.
#include <QString>

namespace kelvra {

// The path of the first on-screen keyboard found, or the empty text.
QString onScreenKeyboardProgram();

// What toggleOnScreenKeyboard did.
enum class OnScreenKeyboardToggle { Started, Stopped, NotInstalled, Failed };

// Starts the on-screen keyboard, or stops the one started here when it still runs. Main thread.
OnScreenKeyboardToggle toggleOnScreenKeyboard();
// True while a keyboard started here runs.
bool onScreenKeyboardRunning();
// Stops a keyboard started here (tests, and the end of the run).
void stopOnScreenKeyboard();

// Opens the desktop's keyboard settings where a known settings program is installed; logs
// otherwise.
void openKeyboardSettings();

}  // namespace kelvra
