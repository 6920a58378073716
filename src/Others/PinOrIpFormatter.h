#pragma once
// The input formatters of the discovery fields, as validators of their line edits.
//
// PinOrIpFormatter (the address-or-PIN fields, at most 15 characters): digits, ASCII letters and
// the dot; the text is given in upper case, so a PIN reaches the PIN conversion in capitals.
// PinFormatter (the password field, at most 8 characters): digits and ASCII letters; the text is
// kept exactly as typed (a password is never changed).
//
// Edit check: an empty text is accepted; a text longer than the maximum is refused; otherwise every
// character must be in the allowed set, or the edit is refused with the error text "不是数字和字母".
// (A field only ever holds accepted text, so judging the whole proposed text judges exactly the
// characters the edit inserts; a deletion is always accepted.)
#include <QString>
#include <QValidator>

namespace kelvra {

class PinOrIpFormatter : public QValidator {
    Q_OBJECT
public:
    static constexpr const char* kAllowed =
        "1234567890qwertyuiopasdfghjklzxcvbnmQWERTYUIOPASDFGHJKLZXCVBNM.";
    static constexpr const char* kNotDigitsAndLetters = "不是数字和字母";

    explicit PinOrIpFormatter(QObject* parent = nullptr)
        : PinOrIpFormatter(kAllowed, true, parent) {}

    void setInputMaxLength(int length) { inputMaxLength_ = length; }
    int getInputMaxLength() const { return inputMaxLength_; }

    // stringForObjectValue / getObjectValue:forString: the value is text; the object value is the
    // text in upper case for this formatter, as typed for the password formatter.
    QString stringForObjectValue(const QString& value) const { return value; }
    QString objectValueForString(const QString& text) const {
        return upperCase_ ? text.toUpper() : text;
    }

    // The edit check for a proposed text; `errorDescription` gets the error text when one is given.
    bool isPartialStringValid(const QString& proposed, QString* errorDescription = nullptr) const;

    State validate(QString& input, int& pos) const override;
    // The error text of the last refused edit, empty when there was none.
    QString lastError() const { return lastError_; }

protected:
    PinOrIpFormatter(const char* allowed, bool upperCase, QObject* parent)
        : QValidator(parent), allowed_(QString::fromLatin1(allowed)), upperCase_(upperCase) {}

private:
    QString allowed_;
    bool upperCase_;
    int inputMaxLength_ = 0;
    mutable QString lastError_;
};

class PinFormatter : public PinOrIpFormatter {
    Q_OBJECT
public:
    static constexpr const char* kAllowed =
        "1234567890qwertyuiopasdfghjklzxcvbnmQWERTYUIOPASDFGHJKLZXCVBNM";
    explicit PinFormatter(QObject* parent = nullptr) : PinOrIpFormatter(kAllowed, false, parent) {}
};

}  // namespace kelvra
