#pragma once
// Small windows (tips, notices, the password and sender-name windows, ...) behave as dialogs of
// the main window, the way desktop users expect: transient for the main window and centred on it
// each time they show, not kept above other applications, no minimise or maximise button, the
// application's name as title, and Escape doing what the window's cancel or close button does.
// Where there is no main window (yet), the window shows centred on its screen.
//
// Main thread only.
#include <functional>

class QWidget;

namespace kelvra {

// Gives `window` (a top-level widget, not yet shown) the dialog behaviour. Escape runs `onEscape`
// (what the window's cancel or close button does), or closes the window when none is given. Every
// push button of the window takes the focus by Tab.
void makeDialogOfMainWindow(QWidget* window, std::function<void()> onEscape = {});

// Moves `window` (a top-level widget) so that it is centred on the main window while that shows
// and is not minimised, else on the main window's screen (the primary screen without a main
// window); with `keepOnScreen`, then moved inside that screen's available area. True when it was
// centred on the main window.
bool centreOnMainWindow(QWidget* window, bool keepOnScreen = false);

}  // namespace kelvra
