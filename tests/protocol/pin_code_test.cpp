// PIN codes: the vectors receivers show, both decoders' edge cases, and the conversions nothing calls.
#include <gtest/gtest.h>

#include "Discovery/PinCode.h"

namespace kelvra {
namespace {

PinCode prepared() {
    PinCode p;
    p.initMaxComb();
    return p;
}

TEST(PinCode, Vectors) {
    const PinCode pin = prepared();
    const QString own = QStringLiteral("10.20.30.40");
    struct Case {
        const char* pin;
        const char* address;
    } cases[] = {
        {"ABTHDVJX", "127.0.0.2"},     {"ZZZZZZZZ", "0.0.0.0"},   {"ZZZZZZZY", "0.0.0.1"},
        {"AAAAAAAA", "159.16.32.255"}, {"000000", "10.20.66.63"}, {"999723", "10.20.1.20"},
        {"016683", "10.20.1.20"},      {"999999", "10.20.0.0"},   {"123456", "10.20.95.255"},
    };
    for (const Case& c : cases) {
        const QString text = QString::fromLatin1(c.pin);
        const QString got =
            text.size() == 8 ? pin.eightCharPinToIP(text) : PinCode::sixNumberPinToIP(text, own);
        EXPECT_EQ(got, QString::fromLatin1(c.address)) << c.pin;
    }
}

TEST(PinCode, EightCharacterEdges) {
    const PinCode pin = prepared();
    // A digit counts -1 instead of being refused.
    EXPECT_EQ(pin.eightCharPinToIP("ZZZZZZZ0"), QStringLiteral("0.0.0.26"));
    EXPECT_EQ(pin.eightCharPinToIP("ZZZZZZY9"), QStringLiteral("0.0.0.52"));
    // Lower case is not a PIN letter (the entry gives capitals).
    EXPECT_NE(pin.eightCharPinToIP("abthdvjx"), QStringLiteral("127.0.0.2"));
    // Before initMaxComb there is no modulus and no address.
    PinCode fresh;
    EXPECT_TRUE(fresh.eightCharPinToIP("ABTHDVJX").isNull());
}

TEST(PinCode, SixDigitEdges) {
    const QString own = QStringLiteral("10.20.30.40");
    // Letters: no leading integer, n = 0.
    EXPECT_EQ(PinCode::sixNumberPinToIP("ABCDEF", own), QStringLiteral("10.20.66.63"));
    // No own address: none.
    EXPECT_TRUE(PinCode::sixNumberPinToIP("999723", QString()).isNull());
    EXPECT_EQ(PinCode::sixNumberPinToIP("999723", "192.168.7.9"), QStringLiteral("192.168.1.20"));
}

TEST(PinCode, HelpersAndUncalledConversions) {
    PinCode pin = prepared();
    EXPECT_EQ(pin.alphabet().size(), 26);
    EXPECT_EQ(pin.allCharComb(), 208827064576LL);
    EXPECT_EQ(pin.all6CharComb(), 308915776LL);
    EXPECT_EQ(pin.allIPComb(), 4294967296LL);
    EXPECT_EQ(pin.getSpecificCharAtIndex(0, "AZ"), 0);
    EXPECT_EQ(pin.getSpecificCharAtIndex(1, "AZ"), 25);
    EXPECT_EQ(pin.getSpecificCharAtIndex(0, "a"), -1);
    EXPECT_EQ(pin.getSpecificCharAtIndex(5, "A"), -1);
    EXPECT_EQ(PinCode::get26Power(1), 1);
    EXPECT_EQ(PinCode::get26Power(0), 1);
    EXPECT_EQ(PinCode::get26Power(2), 26);
    EXPECT_EQ(PinCode::get26Power(8), 8031810176LL);

    EXPECT_EQ(pin.Char6ToIP("ZZZZZZ"), QStringLiteral("0.0.0"));
    EXPECT_EQ(pin.Char6ToIP("AAAAAA"),
              QStringLiteral("105.174.63"));  // 26^6-1 = 0x1269AE3F, its low 3 bytes
    EXPECT_TRUE(pin.Code2IP("0").isNull());
    EXPECT_EQ(pin.Code2IP("99999998"), QStringLiteral("0.0.1"));
    pin.setPinCode("1");
    EXPECT_EQ(pin.getPinCodeAddress(), QStringLiteral("0.0.0.1"));
    pin.setPinCode("ZZZZZZZZZZZZ");  // 12 characters: the text fits the 32-byte buffer
    EXPECT_LE(pin.getPinCodeAddress().size(), 31);
}

}  // namespace
}  // namespace kelvra
