/*
 * Converts PIN codes to IPv4 addresses: the PIN is read as a number, subtracted from the highest
 * value of its range, and the difference is split into bytes. letterNumber reads letters in base
 * 26, dotted4 and dotted3 write the bytes, and the 6- and 8-character conversions check the
 * address before they return it. initMaxComb must run before the letter conversions, which take
 * their ranges from it.
 */
#include "Discovery/PinCode.h"

#include "Discovery/SearchDatagram.h"
#include "Global/HostAddress.h"
#include "Global/InputChecks.h"

namespace kelvra {

namespace {

// 3232235777 gives 192.168.1.1. A negative value would give negative parts, so the caller brings
// it into range first.
QString dotted4(int64_t v) {
    return QStringLiteral("%1.%2.%3.%4")
        .arg(v / (int64_t(1) << 24))
        .arg((v % (int64_t(1) << 24)) / (int64_t(1) << 16))
        .arg((v % (int64_t(1) << 16)) / (int64_t(1) << 8))
        .arg(v % (int64_t(1) << 8));
}

QString dotted3(int64_t v) {
    return QStringLiteral("%1.%2.%3")
        .arg((v % (int64_t(1) << 24)) / (int64_t(1) << 16))
        .arg((v % (int64_t(1) << 16)) / (int64_t(1) << 8))
        .arg(v % (int64_t(1) << 8));
}

}  // namespace

PinCode::PinCode() {
    for (char c = 'A'; c <= 'Z'; ++c) alphabet_.append(QString(QLatin1Char(c)));
}

void PinCode::initMaxComb() {
    allCharComb_ = get26Power(9);   // 26^8
    all6CharComb_ = get26Power(7);  // 26^6
    allIPComb_ = int64_t(1) << 32;
}

int64_t PinCode::get26Power(int n) {
    int64_t value = 1;
    for (int i = 1; i < n; ++i) value *= 26;
    return value;
}

int PinCode::getSpecificCharAtIndex(qsizetype index, const QString& text) const {
    if (index < 0 || index >= text.size()) return -1;
    const qsizetype at = alphabet_.indexOf(QString(text[index]));
    return at < 0 ? -1 : static_cast<int>(at);
}

int64_t PinCode::letterNumber(const QString& text) const {
    const auto length = static_cast<int>(text.size());
    int64_t n = 0;
    // "BA" gives 1 * 26 + 0 * 1 = 26. Up to 13 characters the sum fits int64_t; longer texts can
    // overflow it.
    for (int i = 0; i < length; ++i) n += getSpecificCharAtIndex(i, text) * get26Power(length - i);
    return n;
}

QString PinCode::eightCharPinToIP(const QString& pin) const {
    // Before initMaxComb the modulus is 0: there is no address to give.
    if (allIPComb_ == 0) return QString();
    // "AAAAAAAA" has N = 0, so V = 208827064575 mod 2^32 = 2668634367, which is 159.16.32.255.
    int64_t v = (allCharComb_ - 1 - letterNumber(pin)) % allIPComb_;
    // A text of more than eight letters can make the difference negative, and % keeps that sign.
    if (v < 0) v += allIPComb_;
    const QString address = dotted4(v);
    return checks::isValidIPAddress(address) ? address : QString();
}

QString PinCode::sixNumberPinToIP(const QString& pin) const {
    return sixNumberPinToIP(pin, host::getMineIPAddress());
}

QString PinCode::sixNumberPinToIP(const QString& pin, const QString& ownAddress) {
    if (ownAddress.isNull()) return QString();
    const int64_t v = 999999 - SearchReply::leadingInteger(pin);
    const QStringList own = ownAddress.split(QLatin1Char('.'));
    if (own.size() < 2) return QString();
    const QString address =
        QStringLiteral("%1.%2.%3.%4").arg(own[0], own[1]).arg((v % 65536) / 256).arg(v % 256);
    return checks::isValidIPAddress(address) ? address : QString();
}

QString PinCode::Char6ToIP(const QString& letters) const {
    return dotted3(all6CharComb_ - 1 - letterNumber(letters));
}

QString PinCode::Code2IP(const QString& digits) const {
    const int64_t n = SearchReply::leadingInteger(digits);
    if (n == 0) return QString();
    return dotted3(99999999 - n);
}

QString PinCode::getPinCodeAddress() const {
    uint64_t accumulator = 0;
    for (const QChar c : pinCode_) {
        // Characters other than digits and capitals count as 0. "12" gives (1 << 5) | 2 = 34, in
        // hex 00000022, and so the address 0.0.0.34.
        uint64_t value = 0;
        if (c >= '0' && c <= '9')
            value = c.unicode() - '0';
        else if (c >= 'A' && c <= 'Z')
            value = c.unicode() - 'A' + 10;
        accumulator = (accumulator << 5) | value;
    }
    const QString hex = QStringLiteral("%1").arg(accumulator, 8, 16, QLatin1Char('0'));
    QStringList parts;
    for (qsizetype i = 0; i + 1 < hex.size(); i += 2)
        parts.append(QString::number(hex.mid(i, 2).toInt(nullptr, 16)));
    // The text is built in a buffer of 32 bytes.
    return parts.join(QLatin1Char('.')).left(31);
}

QString PinCode::getIPAddress() {
    const QString address = host::getMineIPAddress();
    return address.isNull() ? QStringLiteral("error") : address;
}

QString PinCode::getMineMacAddress() {
    const QString digits = host::getMineMacAddress();
    return digits.isEmpty() ? QStringLiteral("0:0:0:0:0:0")
                            : QString(digits).remove(QLatin1Char(':'));
}

}  // namespace kelvra
