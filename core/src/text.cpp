/*
 * Converts between numbers and text: strict parsing of decimal and $-prefixed hexadecimal input,
 * and formatting as hex, plain or grouped decimal and binary sizes. The functions share no state.
 * A parse that fails leaves through one throwing helper, so a partial value is never returned.
 */
#include "mmcbench/text.h"

#include <iterator>

namespace mmc {

namespace {

[[noreturn]] void refuse(std::string_view text)
{
    throw EConvertError("'" + std::string(text) + "' is not a valid integer value");
}

int hexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

} // namespace

std::int32_t StrToInt(std::string_view text)
{
    std::size_t i = 0;
    while (i < text.size() && text[i] == ' ')
        ++i;
    if (i == text.size())
        refuse(text);

    if (text[i] == '$') {
        ++i;
        if (i == text.size())
            refuse(text);
        std::uint32_t value = 0;
        int significant = 0;
        for (; i < text.size(); ++i) {
            const int d = hexDigit(text[i]);
            if (d < 0)
                refuse(text);
            // Leading zeros are not counted, so $0000000001 passes, while a ninth significant
            // digit is refused before the shift could drop bits.
            if (significant > 0 || d != 0)
                ++significant;
            if (significant > 8)
                refuse(text);
            value = value << 4 | static_cast<std::uint32_t>(d);
        }
        return static_cast<std::int32_t>(value); // $FFFFFFFF is -1
    }

    bool negative = false;
    if (text[i] == '+' || text[i] == '-') {
        negative = text[i] == '-';
        ++i;
    }
    if (i == text.size())
        refuse(text);
    // The negative limit is one larger so that -2147483648 parses; testing after each digit keeps
    // the 64-bit value far from overflow.
    const std::int64_t limit = negative ? 2147483648LL : 2147483647LL;
    std::int64_t value = 0;
    for (; i < text.size(); ++i) {
        const char c = text[i];
        if (c < '0' || c > '9')
            refuse(text);
        value = value * 10 + (c - '0');
        if (value > limit)
            refuse(text);
    }
    return static_cast<std::int32_t>(negative ? -value : value);
}

std::string IntToHex(std::uint64_t value, int digits)
{
    // Sixteen digits hold any 64-bit value, and the do loop gives 0 one digit. digits is a minimum
    // width: 18 with digits 4 gives 0012.
    char buf[16];
    int n = 0;
    do {
        buf[n++] = kHexDigits[value & 0xF];
        value >>= 4;
    } while (value != 0);
    std::string s;
    if (digits > n)
        s.assign(static_cast<std::size_t>(digits - n), '0');
    while (n > 0)
        s += buf[--n];
    return s;
}

std::string IntToStr(std::int64_t value) { return std::to_string(value); }

std::string groupedDecimal(std::uint64_t value)
{
    const std::string digits = std::to_string(value);
    std::string text;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        // A comma goes where the digits left are a multiple of three: 1234567 gets them before the
        // 2 and the 5.
        if (i != 0 && (digits.size() - i) % 3 == 0)
            text += ',';
        text += digits[i];
    }
    return text;
}

std::string binarySize(std::uint64_t bytes)
{
    static constexpr const char* kUnits[] = {"KiB", "MiB", "GiB", "TiB"};
    if (bytes < 1024)
        return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
    unsigned unit = 0;
    // Tenths of the unit, rounded; a unit up when that rounds to 1024.0.
    auto tenths = [&](unsigned u) { return (bytes * 10 + (std::uint64_t{1} << (10 * (u + 1))) / 2) >> (10 * (u + 1)); };
    // 1048575 bytes come to 10240 tenths of a KiB, so they are shown as 1.0 MiB.
    while (unit + 1 < std::size(kUnits) && tenths(unit) >= 10240)
        ++unit;
    const std::uint64_t t = tenths(unit);
    return std::to_string(t / 10) + "." + std::to_string(t % 10) + " " + kUnits[unit];
}

} // namespace mmc
