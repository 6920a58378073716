#pragma once
// The keyboard's way through a window: every button is a stop of Tab (the hand-drawn ones
// included), and Tab goes through the stops in the order a reader sees them, rows from top to
// bottom and left to right within a row (controls whose vertical middles lie within half the
// smaller one's height share a row). The order is taken from where the controls are when it is
// set, so it is set again whenever a view or window is shown.
//
// Main thread only.
class QWidget;

namespace kelvra {

// Lets Tab reach every button inside `root`, and Return and Enter press it; a flat button of the
// platform's drawing, which shows no focus of its own, gets a focus ring.
void makeButtonsReachableByTab(QWidget* root);
// Chains the Tab stops shown inside `root` (and in its window) in the order they are seen.
void orderTabByPosition(QWidget* root);

}  // namespace kelvra
