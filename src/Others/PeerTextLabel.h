#pragma once
// Shows a peer's text (see Global/PeerText.h) on a label: always as plain text, never as markup
// (a QLabel left at Qt::AutoText renders anything that looks like HTML, images included), fitted
// to the room the label has, with the whole text in a tooltip when it had to be shortened. The
// label follows its own resizes and font changes, so the text fits again whenever the room
// changes; a label never asks for more room than the text was fitted to, so no window grows
// past its screen because of a peer.
//
//   Line       one line, cut at its end with "…"            (names, addresses)
//   FileName   one line, cut in the middle, the extension kept ("Quarterly re…board.pptx")
//   Paragraph  wrapped at word boundaries, inside words where a word is wider than the line,
//              at most `maxLines` lines, the last one cut with "…" (notices, invitations)
//   Short      one line, never cut: for a text its protocol keeps short (a Wi-Fi network's
//              name holds at most 32 bytes) on a label that a layout sizes by its text
//
// Line, FileName and Paragraph labels take the width their layout (or fixed frame) gives them.
//
// Main thread only, as every widget.
#include <QString>
#include <QStringList>

#include <functional>

class QFont;
class QFontMetrics;
class QLabel;

namespace kelvra {

enum class PeerTextFit { Line, FileName, Paragraph, Short };

// Shows `text` on `label` as described above. Calling it again replaces the text.
void showPeerText(QLabel* label, const QString& text, PeerTextFit fit = PeerTextFit::Line,
                  int maxLines = 6);

// For a label that needs rich text of its own (a coloured name inside a sentence): `render` makes
// the label's rich text for a width in pixels and must escape every peer text it puts in (it is
// called again whenever the room changes); `whole` is the plain text of the tooltip shown when
// `render` reports, through its bool, that it had to shorten something.
void showPeerRichText(QLabel* label, const QString& whole,
                      std::function<QString(int width, bool* shortened)> render);

// The whole text last given to showPeerText or showPeerRichText (not the fitted one); empty for
// any other label.
QString peerText(const QLabel* label);

// The fitting rules, for a width in pixels (the text is taken through peertext::shown first).
QString fitPeerLine(const QFontMetrics& metrics, const QString& text, int width);
QString fitPeerFileName(const QFontMetrics& metrics, const QString& name, int width);
QStringList fitPeerParagraph(const QFont& font, const QString& text, int width, int maxLines);

}  // namespace kelvra
