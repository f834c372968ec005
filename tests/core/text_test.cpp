// Box texts and number texts.
#include <gtest/gtest.h>

#include <optional>

#include "mmcbench/text.h"

namespace {

// Hex is taken as a 32-bit pattern and decimal as a signed value, so "$FFFFFFFF" is -1 while the
// decimal 2147483648 is refused. The digit limit applies after leading zeros are dropped:
// "$000000000001" has twelve digits but only one that counts. A sign and a "$" cannot be combined.
TEST(StrToInt, Rules)
{
    struct Case {
        std::string text;
        std::optional<std::int32_t> value; // nullopt: refused
    };
    const Case cases[] = {
        // "$" hex: either case, free leading zeros, at most 8 significant digits
        {"$00", 0}, {"$1", 1}, {"$ff", 255}, {"$FF", 255}, {"$aB", 0xAB}, {"$100", 256},
        {"$7FFFFFFF", 0x7FFFFFFF}, {"$FFFFFFFF", -1}, {"$80000000", INT32_MIN},
        {"$000000000001", 1}, {"$0000000000", 0}, {"$100000000", std::nullopt}, {"$123456789", std::nullopt},
        // decimal with an optional sign, within 32 bits
        {"0", 0}, {"1", 1}, {"+1", 1}, {"-1", -1}, {"-0", 0}, {"007", 7},
        {"2147483647", INT32_MAX}, {"-2147483648", INT32_MIN},
        {"2147483648", std::nullopt}, {"-2147483649", std::nullopt}, {"99999999999999999999", std::nullopt},
        // leading spaces only (code 32)
        {" 2", 2}, {"   $10", 16}, {" -5", -5}, {"\t2", std::nullopt}, {"\n2", std::nullopt},
        // everything else is refused
        {"", std::nullopt}, {" ", std::nullopt}, {"   ", std::nullopt}, {"$", std::nullopt},
        {"+", std::nullopt}, {"-", std::nullopt}, {"+$1", std::nullopt}, {"$-1", std::nullopt},
        {"$+1", std::nullopt}, {"12 ", std::nullopt}, {"$12 ", std::nullopt}, {"0x12", std::nullopt},
        {"12h", std::nullopt}, {"1 2", std::nullopt}, {"$G", std::nullopt}, {"--1", std::nullopt},
        {"1.0", std::nullopt}, {"$ 1", std::nullopt}, {"- 1", std::nullopt}, {std::string("1\0", 2), std::nullopt},
    };
    for (const auto& c : cases) {
        if (c.value) {
            EXPECT_EQ(mmc::StrToInt(c.text), *c.value) << "'" << c.text << "'";
        } else {
            // A refusal has to be an EConvertError with the whole text in quotes, leading spaces
            // included, so the operator can see what was typed.
            try {
                const auto v = mmc::StrToInt(c.text);
                ADD_FAILURE() << "'" << c.text << "' gave " << v;
            } catch (const mmc::EConvertError& e) {
                // what() is a C string: a NUL in the text ends the message there.
                const std::string expected = "'" + c.text + "' is not a valid integer value";
                EXPECT_EQ(std::string(e.what()), std::string(expected.c_str()));
            }
        }
    }
}

// The digits are a minimum, not a width: 0x10200 asked for in four digits still gives all five, so
// a large address is not cut short, while 0x200 is padded to "0200". Zero digits asks for no
// padding. Letters come out in upper case.
TEST(IntToHex, PadsToAtLeastTheDigitsAsked)
{
    struct Case {
        std::uint32_t value;
        int digits;
        std::string text;
    };
    const Case cases[] = {
        {0x10200, 4, "10200"}, {255, 2, "FF"}, {0xA, 2, "0A"}, {0, 4, "0000"}, {0, 2, "00"},
        {0x200, 4, "0200"}, {0xFFFFFFFF, 4, "FFFFFFFF"}, {0x80FF8000, 8, "80FF8000"}, {0x1000000, 4, "1000000"},
        {0xabc, 0, "ABC"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(mmc::IntToHex(c.value, c.digits), c.text) << c.value;
}

// Signed and unpadded, without leading zeros or separators between thousands.
TEST(IntToStr, PlainDecimal)
{
    EXPECT_EQ(mmc::IntToStr(-5), "-5");
    EXPECT_EQ(mmc::IntToStr(0), "0");
    EXPECT_EQ(mmc::IntToStr(254), "254");
    EXPECT_EQ(mmc::IntToStr(10000), "10000");
}

} // namespace
