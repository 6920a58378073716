#pragma once
// Text that came from a peer (a receiver's name from a search reply or the master-control channel,
// an invitation, an offered file name) as the views show it. Such text is data: it is never read as
// markup, and nothing in it may change how the text around it or the rest of the window looks.
// Pure functions over QString; any thread. The widget side (plain-text labels, eliding to the
// room a label has, tooltips) is Others/PeerTextLabel.h.
//
// shown(text), character by character:
//
//   U+0000..U+001F  C0 controls (NUL, tab, line feed ...)   ->  U+FFFD
//   U+007F          DEL                                     ->  U+FFFD
//   U+0080..U+009F  C1 controls                             ->  U+FFFD
//   U+2028 U+2029   line and paragraph separators           ->  U+FFFD
//   U+202A..U+202E  direction embeddings and overrides      ->  U+FFFD
//   U+2066..U+2069  direction isolates                      ->  U+FFFD
//   a lone surrogate                                        ->  U+FFFD
//   anything else (any script, the marks U+200E/U+200F)     ->  itself
//
// so a text is always one line, reads in the order its characters have, and a control that tries
// to reorder it ("photo<U+202E>gpj.exe") shows where it stands, as the replacement character that
// every usual font draws (the control pictures U+2400.. are missing from the common desktop fonts). Beyond kMaxShownLength code units
// the text is cut (never inside a surrogate pair) and ends with "…": no label, tooltip or measure
// ever works on more than that.
#include <QString>

namespace kelvra::peertext {

inline constexpr qsizetype kMaxShownLength = 1024;
inline constexpr QChar kEllipsis = QChar(0x2026);

QString shown(const QString& text);

// `text` with a zero-width space (U+200B, a break opportunity that draws nothing) after every
// `run` code units that hold no white space, so that a layout that wraps at word boundaries can
// wrap a word of any length. Surrogate pairs stay whole.
QString breakable(const QString& text, qsizetype run = 24);

// shown(text) as the rich text of a tooltip (Qt reads tooltips as rich text when they look like
// it): every character escaped, white space kept, long words breakable, in one paragraph.
QString toolTip(const QString& text);

}  // namespace kelvra::peertext
