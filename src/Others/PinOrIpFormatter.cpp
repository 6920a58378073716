/*
 * Judges each proposed edit whole and, when it passes, rewrites it in place as its object value;
 * the outcome is Acceptable or Invalid, never Intermediate.
 */
#include "Others/PinOrIpFormatter.h"

namespace kelvra {

bool PinOrIpFormatter::isPartialStringValid(const QString& proposed,
                                            QString* errorDescription) const {
    if (proposed.isEmpty()) return true;
    // An over-long text sets no error text, so lastError() is then empty. The limit starts at 0,
    // which admits only empty text until setInputMaxLength is called.
    if (proposed.size() > inputMaxLength_) return false;
    for (const QChar c : proposed) {
        if (!allowed_.contains(c)) {
            if (errorDescription) *errorDescription = QString::fromUtf8(kNotDigitsAndLetters);
            return false;
        }
    }
    return true;
}

QValidator::State PinOrIpFormatter::validate(QString& input, int&) const {
    QString error;
    if (!isPartialStringValid(input, &error)) {
        lastError_ = error;
        return Invalid;
    }
    lastError_.clear();
    input = objectValueForString(input);
    return Acceptable;
}

}  // namespace kelvra
