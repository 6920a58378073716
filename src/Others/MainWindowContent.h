#pragma once
// The main window's content view, as the discovery views switch it. The main window is the one
// stored in KelvraGlobal (a QMainWindow); its central widget is the content. A replaced content
// view is hidden and kept (its controller owns it), never deleted.
#include <QWidget>

class QMainWindow;

namespace kelvra {

QWidget* mainContentView();
// Makes `view` the content and fits the window to it; nothing happens without a main window.
void setMainContentView(QWidget* view);

// The smallest content the main window shows (the discovery views' designed size).
inline constexpr int kMinimumContentWidth = 640;
inline constexpr int kMinimumContentHeight = 460;
// Gives `window` the size its content needs: the content's minimum (at least the size above)
// plus the menu bar becomes the window's minimum, and a window that is neither maximised nor full
// screen takes the content's preferred size, moved back onto its screen where it would leave it.
void fitWindowToContent(QMainWindow* window);
// Gives the icon-only buttons of `view` (settings, pause, stop, refresh, ...) their tool tips,
// where they have none yet, and names the controls for screen readers (Others/AccessibleNames.h).
void applyIconButtonToolTips(QWidget* view);
// Lets Tab reach every button of the shown content view `view`, in the order they are seen
// (Others/TabOrder.h).
void readyForKeyboard(QWidget* view);
// Names `control` (a child of `view`, by its object name) the first control of `view`: the one
// that gets the keyboard when the view becomes the content (the connected view's Cast button).
void setFirstControl(QWidget* view, QWidget* control);
// A view that has just become the content gives the keyboard to its first control, so that the
// keyboard always has a place in the window (also when the control that had it went with the view
// before, as Stop or Disconnect pressed by the keyboard): the control the view names, where it is
// shown and enabled; else its entry field (the first text field a reader sees), where the user
// types an address or PIN; else the first control Tab reaches, as it is seen.
void focusFirstControl(QWidget* view);

}  // namespace kelvra
