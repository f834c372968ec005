// Number texts as the operator sees and types them.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace mmc {

// The conversion error the window shows in its message box. what() is
// "'TEXT' is not a valid integer value", without the full stop.
class EConvertError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Reads a box text: leading spaces (code 32 only), then either "$" and 1 or
// more hex digits (at most 8 significant, two's complement), or an optional
// sign and decimal digits within the signed 32-bit range. Anything else,
// trailing spaces included, throws EConvertError.
std::int32_t StrToInt(std::string_view text);

// The digits of every hex text the program writes.
inline constexpr char kHexDigits[] = "0123456789ABCDEF";

// Upper-case hex of value, zero-padded to at least digits and longer when
// the value needs more. Takes 64 bits so a byte address past 4 GiB shows whole.
std::string IntToHex(std::uint64_t value, int digits);

// Plain decimal, minus sign for negatives, no leading zeros.
std::string IntToStr(std::int64_t value);

// Decimal in groups of three: 31457280 -> "31,457,280". For sizes and
// counts in progress, questions and statistics; the buttons' texts keep IntToStr.
std::string groupedDecimal(std::uint64_t value);

// A size in the largest binary unit it reaches, one decimal: "30.0 MiB",
// "7.4 GiB"; under 1 KiB in bytes ("512 bytes").
std::string binarySize(std::uint64_t bytes);

} // namespace mmc
