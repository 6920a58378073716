#pragma once
// The on-screen keyboard the receiver's keyboard key asks for, and the desktop's keyboard settings.
// The keyboards tried, in order, are the programs "onboard" and "florence" on the PATH.
#include <QString>

namespace kelvra {

// The path of the first on-screen keyboard found, or the empty text.
QString onScreenKeyboardProgram();

// What toggleOnScreenKeyboard did.
enum class OnScreenKeyboardToggle { Started, Stopped, NotInstalled };

// Starts the on-screen keyboard, or stops the one started here when it still runs. Never waits for
// the keyboard program: a start that fails is logged when the system reports it. Main thread.
OnScreenKeyboardToggle toggleOnScreenKeyboard();
// True while a keyboard started here runs.
bool onScreenKeyboardRunning();
// Asks a keyboard started here to end, killing it 2 s later if it has not (without waiting).
void stopOnScreenKeyboard();

// Opens the desktop's keyboard settings where a known settings program is installed; logs
// otherwise.
void openKeyboardSettings();

}  // namespace kelvra
