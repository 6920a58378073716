#pragma once
// Names for screen readers. A control with a visible text is named by it already; this names the
// others: an icon-only button (a push button without text, or a hand-drawn button without title)
// by its tool tip's text, and a text field without a label by its placeholder text. Both come from
// the texts by key, so the names follow the language. A name given before is kept.
//
// Main thread only.
class QWidget;

namespace kelvra {

// Names the controls inside `root` (not `root` itself) that have no name yet.
void nameControlsForScreenReaders(QWidget* root);

}  // namespace kelvra
