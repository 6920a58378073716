/*
 * Turns text from a peer into text a view can show: controls and reordering characters are
 * replaced and the length is bounded, then break opportunities are added for wrapping. The tooltip
 * runs both steps and escapes last. No state is kept between calls.
 */
#include "Global/PeerText.h"

namespace kelvra::peertext {

namespace {

constexpr QChar kReplacement = QChar(0xFFFD);

bool reordersText(char16_t u) {
    return (u >= 0x202A && u <= 0x202E) || (u >= 0x2066 && u <= 0x2069) || u == 0x2028 ||
           u == 0x2029;
}

}  // namespace

QString shown(const QString& text) {
    const bool cut = text.size() > kMaxShownLength;
    // One unit is left for the ellipsis: 1025 units become 1023 and the ellipsis, 1024 in all.
    qsizetype end = cut ? kMaxShownLength - 1 : text.size();
    if (cut && text.at(end - 1).isHighSurrogate()) --end;  // keep the pair whole
    QString out;
    out.reserve(end + 1);
    for (qsizetype i = 0; i < end; ++i) {
        const char16_t u = text.at(i).unicode();
        if (u < 0x20 || (u >= 0x7F && u <= 0x9F) || reordersText(u)) {
            out += kReplacement;
        } else if (QChar::isHighSurrogate(u)) {
            if (i + 1 < end && text.at(i + 1).isLowSurrogate()) {
                out += text.at(i);
                out += text.at(++i);
            } else {
                out += kReplacement;
            }
        } else if (QChar::isLowSurrogate(u)) {
            out += kReplacement;
        } else {
            out += text.at(i);
        }
    }
    if (cut) out += kEllipsis;
    return out;
}

QString breakable(const QString& text, qsizetype run) {
    // A run of 0 would divide by zero below.
    if (run <= 0) return text;
    QString out;
    out.reserve(text.size() + text.size() / run + 1);
    qsizetype inWord = 0;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text.at(i);
        if (c.isSpace()) {
            inWord = 0;
        } else if (inWord >= run && !c.isLowSurrogate()) {
            // At run 24 a word of 50 letters gets breaks after letters 24 and 48.
            out += QChar(0x200B);
            inWord = 0;
        }
        out += c;
        if (!c.isSpace()) ++inWord;
    }
    return out;
}

// Escaping follows the breaks, since a break put in afterwards could split an entity.
QString toolTip(const QString& text) {
    return QStringLiteral("<p style=\"white-space: pre-wrap;\">") +
           breakable(shown(text)).toHtmlEscaped() + QStringLiteral("</p>");
}

}  // namespace kelvra::peertext
