#pragma once
// Small windows (tips, notices, the password and sender-name windows, ...) behave as dialogs of
// the main window, the way desktop users expect: transient for the main window and centred on it
// each time they show, not kept above other applications, no minimise or maximise button, the
// application's name as title, and Escape doing what the window's cancel or close button does.
// Where there is no main window (yet), the window shows centred on its screen.
//
// A window that draws a default button (the push button of its layout marked "default", drawn
// highlighted) has it pressed by Return and Enter, as dialogs do: the button takes the focus
// each time the window shows (unless a text field has it), and the keys reach the window when the
// focus is on no other button (a focused button takes them itself, TabOrder.h). The button acts
// when the key comes up. A text field that answers Return itself keeps the key.
//
// Main thread only.
#include <functional>

class QWidget;

namespace kelvra {

// Gives `window` (a top-level widget, not yet shown) the dialog behaviour. Escape runs `onEscape`
// (what the window's cancel or close button does), or closes the window when none is given. Every
// push button of the window takes the focus by Tab.
void makeDialogOfMainWindow(QWidget* window, std::function<void()> onEscape = {});

// For a window of its own (not a dialog): Escape and Ctrl+W run `onClose`, or close the window
// when none is given, as its title bar's close button does.
void closeByKeyboard(QWidget* window, std::function<void()> onClose = {});

// Moves `window` (a top-level widget) so that it is centred on the main window while that shows
// and is not minimised, else on the main window's screen (the primary screen without a main
// window); with `keepOnScreen`, then moved inside that screen's available area. True when it was
// centred on the main window.
bool centreOnMainWindow(QWidget* window, bool keepOnScreen = false);

}  // namespace kelvra
