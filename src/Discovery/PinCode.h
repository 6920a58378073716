#pragma once
// PIN codes shown by receivers in place of their address. Eight capital letters carry the whole
// IPv4 address; six digits carry its last two octets, the first two being this machine's own, so
// a 6-digit PIN reaches receivers on the own /16 network.
//
// A result of "none" is a null QString.
#include <QString>
#include <QStringList>

#include <cstdint>

namespace kelvra {

class PinCode {
public:
    // init: the alphabet "A" to "Z" (a letter's value is its index).
    PinCode();

    // Sets allCharComb (26^8), all6CharComb (26^6) and allIPComb (2^32); they are 0 before.
    void initMaxComb();

    // 8 letters -> address: N = sum of v(i) * 26^(L-1-i) (any character other than A-Z counts -1),
    // V = (26^8 - 1 - N) mod 2^32, V's four bytes most significant first. None when the result is
    // not a dotted IPv4 address, or before initMaxComb.
    QString eightCharPinToIP(const QString& pin) const;
    // 6 digits -> address: V = 999999 - (leading integer of the PIN); the own address's first two
    // parts, then (V mod 65536) div 256 and V mod 256. None without an own IPv4 address.
    QString sixNumberPinToIP(const QString& pin) const;
    // The same with the own address given.
    static QString sixNumberPinToIP(const QString& pin, const QString& ownAddress);

    // The value of the character at `index`: its place in the alphabet, or -1 when it is no
    // capital letter A-Z (or the index is outside the text).
    int getSpecificCharAtIndex(qsizetype index, const QString& text) const;
    // 26^(n-1) for n of 2 or more, 1 otherwise.
    static int64_t get26Power(int n);

    // Conversions that nothing in the application calls; kept with the class.
    QString Char6ToIP(const QString& letters) const;
    QString Code2IP(const QString& digits) const;
    QString getPinCodeAddress() const;
    static QString getIPAddress();
    static QString getMineMacAddress();

    const QStringList& alphabet() const { return alphabet_; }
    int64_t allCharComb() const { return allCharComb_; }
    int64_t all6CharComb() const { return all6CharComb_; }
    int64_t allIPComb() const { return allIPComb_; }
    const QString& pinCode() const { return pinCode_; }
    void setPinCode(const QString& v) { pinCode_ = v; }
    int64_t maxNum() const { return maxNum_; }

private:
    // N of the letters of `text`, each weighed by its place.
    int64_t letterNumber(const QString& text) const;

    QStringList alphabet_;
    int64_t allCharComb_ = 0;
    int64_t all6CharComb_ = 0;
    int64_t allIPComb_ = 0;
    QString pinCode_;
    int64_t maxNum_ = 0;
};

}  // namespace kelvra
