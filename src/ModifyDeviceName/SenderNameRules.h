#pragma once
// The rules of the sender name, the name receivers show for this computer ("MacClientName"):
// at most 13 UTF-16 code units, cut while typing; white space and line breaks at both ends are
// removed when it is saved; an empty or all-blank name is refused. A cut never splits a character
// made of two code units: the half it would leave is dropped with it.
#include <QString>

namespace kelvra::sender_name {

inline constexpr int kMaximumLength = 13;

// The text as the edit box keeps it while typing: unchanged up to 13 code units, else its first
// 13 (12 when the 13th is the first half of a pair).
QString cutToMaximum(const QString& text);
// The name to store: `text` without white space and line breaks at both ends; empty means refused.
QString nameToSave(const QString& text);
// The user's login name, the name of a computer whose user chose none.
QString loginName();

}  // namespace kelvra::sender_name
