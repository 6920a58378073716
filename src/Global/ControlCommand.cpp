/*
 * Builds the byte messages for a receiver's control port as plain values; nothing here touches a
 * socket or keeps state between calls. The builders turn their arguments into text fields, and
 * make() checks and frames them. Builders that take free text pass on its empty result when a
 * field is refused, while those with only numbers or constants go through framed() and return a
 * command directly.
 */
#include "Global/ControlCommand.h"

#include <fmt/format.h>

namespace kelvra {

namespace {

// Fixed notation with six decimals and a dot, whatever LC_NUMERIC or the default QLocale say.
QString fixed6(float v) {
    // Widening a float to double is exact, so the only rounding is at the sixth decimal: 0.25f
    // gives "0.250000".
    return QString::fromStdString(fmt::format("{:.6f}", static_cast<double>(v)));
}

// For builders whose fields are numbers or constants and so always frame.
ControlCommand framed(const QString& word, const QStringList& fields, long tag) {
    // The result is dereferenced unchecked, so a builder that takes text from its caller must use
    // make() and return the optional instead.
    return *ControlCommand::make(word, fields, tag);
}

}  // namespace

bool ControlCommand::isSafeField(const QString& text) {
    return !text.contains(QLatin1Char('\r')) && !text.contains(QLatin1Char('\n'));
}

std::optional<ControlCommand> ControlCommand::make(const QString& word, const QStringList& fields,
                                                   long tag, double writeTimeout,
                                                   double readTimeout) {
    if (!isSafeField(word)) return std::nullopt;
    QByteArray bytes = word.toUtf8();
    bytes += "\r\n";
    for (const QString& f : fields) {
        if (!isSafeField(f)) return std::nullopt;
        bytes += f.toUtf8();
        bytes += "\r\n";
    }
    // With no fields this directly follows the word's own line end, giving "WORD\r\n\r\n".
    bytes += "\r\n";
    ControlCommand c;
    c.bytes = std::move(bytes);
    c.tag = tag;
    c.writeTimeout = writeTimeout;
    c.readTimeout = readTimeout;
    c.readTag = 0;
    return c;
}

bool ControlCommand::isValidAuthNumber(int64_t authNumber) {
    return authNumber >= 10000 && authNumber <= 99999;
}

bool ControlCommand::isValidAccessWord(const QString& accessWord) {
    // size() counts UTF-16 units; as the loop admits only a to z, seven units are also seven bytes
    // once encoded as UTF-8.
    if (accessWord.size() != 7) return false;
    for (const QChar c : accessWord)
        if (c.unicode() < u'a' || c.unicode() > u'z') return false;
    return true;
}

std::optional<ControlCommand> ControlCommand::auth(int64_t authNumber, const QString& accessWord) {
    if (!isValidAuthNumber(authNumber) || !isValidAccessWord(accessWord)) return std::nullopt;
    // Number and word share one field, split by spaces: 12345 and "abcdefg" give "sdcard 12345
    // abcdefg". Both checks above already rule out CR and LF.
    return make(QStringLiteral("auth"), {QStringLiteral("sdcard ") + QString::number(authNumber) +
                                         QLatin1Char(' ') + accessWord});
}

ControlCommand ControlCommand::checkIfPaswExist() {
    return framed(QStringLiteral("GETPASSWORDCONFIG"), {QStringLiteral("kelvra")}, 0);
}

std::optional<ControlCommand> ControlCommand::checkPassword(const QString& password) {
    return make(kCheckPasswordCommand, {password}, 0, 6.0, 6.0);
}

std::optional<ControlCommand> ControlCommand::openFile(const QString& path,
                                                       const QString& mimeType) {
    return make(QStringLiteral("Openfile"),
                {QStringLiteral("Open ") + path + QLatin1Char(' ') + mimeType});
}

std::optional<ControlCommand> ControlCommand::sayByebye(const QString& clientName) {
    return make(QStringLiteral("sayByebye"), {clientName});
}

std::optional<ControlCommand> ControlCommand::sayHello(const QString& clientName) {
    return make(QStringLiteral("sayHello"), {clientName, QString::number(3)});
}

ControlCommand ControlCommand::startOrStopAnnotation(int32_t flag) {
    return framed(QStringLiteral("DRAW"), {QString::number(flag)}, flag != 0 ? 111 : 0);
}

ControlCommand ControlCommand::setAnnotationColor(int32_t color, int32_t size) {
    return framed(QStringLiteral("PEN_STYLE"), {QString::number(color), QString::number(size)},
                  222);
}

ControlCommand ControlCommand::sendMsgAction(int32_t action, float x, float y) {
    // Unlike the pen style, all three values share one line: action 1 at 0.5, 0.25 is sent as "1
    // 0.500000 0.250000".
    return framed(
        QStringLiteral("PAINT_MSG"),
        {QString::number(action) + QLatin1Char(' ') + fixed6(x) + QLatin1Char(' ') + fixed6(y)},
        333);
}

ControlCommand ControlCommand::clearAnnotation() {
    return framed(QStringLiteral("CLEAR"), {QStringLiteral("true")}, 444);
}

std::optional<ControlCommand> ControlCommand::inputKeyBoard(int64_t kind, int64_t length,
                                                            const QString& content) {
    // `length` is sent as the caller gives it, not computed from `content`. Text with a line break
    // is refused as a whole, not split or escaped.
    return make(QStringLiteral("CONTENT"),
                {QString::number(kind), QString::number(length) + QLatin1Char(' ') + content}, 888);
}

ControlCommand ControlCommand::enterKeyCode(int16_t keyCode) {
    return framed(QStringLiteral("KEYEVENT"), {QString::number(keyCode)}, 999);
}

}  // namespace kelvra
