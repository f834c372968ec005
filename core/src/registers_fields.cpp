// The one field reader and writer, and how a field's value reads.
#include "mmcbench/register_fields.h"

#include <array>

#include "mmcbench/registers.h"
#include "mmcbench/text.h"
#include "registers_text.h"

namespace mmc {

namespace registers_text {

std::string hex(std::uint64_t value, int digits) { return "0x" + IntToHex(value, digits); }

std::string onOff(bool on) { return on ? "on" : "off"; }

std::string yesNo(bool yes) { return yes ? "yes" : "no"; }

std::string rateText(std::uint32_t kbit)
{
    if (kbit < 1000)
        return IntToStr(kbit) + " kbit/s";
    // Whole megabits stand alone and a remainder adds one digit: 26000 gives "26 Mbit/s", 2500
    // gives "2.5 Mbit/s". Digits beyond the first decimal would be cut off, not rounded.
    std::string text = IntToStr(kbit / 1000);
    if (const std::uint32_t rest = kbit % 1000; rest != 0) {
        text += '.';
        text += static_cast<char>('0' + rest / 100); // the factors have one decimal
    }
    return text + " Mbit/s";
}

std::string sizeText(std::uint64_t bytes)
{
    static constexpr std::array<const char*, 4> kUnits{"KiB", "MiB", "GiB", "TiB"};
    std::string best;
    // A later, larger unit replaces an earlier one only if it divides evenly: 4194304 is first
    // "4096 KiB", then "4 MiB". A size that is no whole number of KiB, and 0 too, gives an empty
    // string.
    for (unsigned i = 0; i < kUnits.size(); ++i) {
        const std::uint64_t unit = 1ull << (10 * (i + 1));
        if (bytes >= unit && bytes % unit == 0)
            best = IntToStr(static_cast<std::int64_t>(bytes / unit)) + " " + kUnits[i];
    }
    return best;
}

std::string quoted(const std::string& text)
{
    std::string q = "'";
    for (const char c : text) {
        // Through unsigned char, bytes from 0x80 up do not turn negative. Quotes and backslashes
        // are escaped as well, so an escape in the output cannot be mistaken for the card's own
        // characters.
        const auto u = static_cast<unsigned char>(c);
        if (u >= 0x20 && u < 0x7F && c != '\\' && c != '\'')
            q += c;
        else
            q += "\\x" + IntToHex(u, 2);
    }
    return q + "'";
}

} // namespace registers_text

namespace fields {

using namespace registers_text;

std::uint64_t get(std::span<const std::uint8_t> reg, const Field& f)
{
    // Registers arrive highest bit first, so byte 0 holds the top bits. In 16 bytes, top is 127:
    // bit 127 is in byte 0 and bit 0 in byte 15.
    const std::size_t top = reg.size() * 8 - 1;
    std::uint64_t value = 0;
    // Runs from hi down to lo. Testing before the decrement takes effect lets the loop end
    // properly when lo is 0, though b is unsigned.
    for (unsigned b = f.hi + 1; b-- > f.lo;)
        value = value << 1 | (reg[(top - b) / 8] >> (b % 8) & 1u);
    return value;
}

void put(std::span<std::uint8_t> reg, const Field& f, std::uint64_t value)
{
    const std::size_t top = reg.size() * 8 - 1;
    // Changes only the field's own bits. Bits of value beyond the field's width are dropped
    // without an error.
    for (unsigned b = f.lo; b <= f.hi; ++b) {
        const auto mask = static_cast<std::uint8_t>(1u << (b % 8));
        std::uint8_t& byte = reg[(top - b) / 8];
        byte = static_cast<std::uint8_t>(value >> (b - f.lo) & 1u ? byte | mask : byte & ~mask);
    }
}

void put(std::span<std::uint8_t> reg, std::initializer_list<Setting> settings)
{
    // Applied in the order given, so where fields overlap the later setting wins.
    for (const Setting& s : settings)
        put(reg, s.field, s.value);
}

std::string characters(std::uint64_t value, unsigned width)
{
    std::string text;
    // Takes the highest byte first: width 16 yields bits 15 to 8, then 7 to 0.
    for (unsigned shift = width; shift >= 8; shift -= 8)
        text += static_cast<char>(value >> (shift - 8) & 0xFFu);
    return text;
}

namespace {

// "0x5B5: 0 2 4 5 7 8 10": one bit per command class.
std::string classesText(std::uint64_t ccc, unsigned width)
{
    std::string text = hex(ccc, 3) + ":";
    for (unsigned bit = 0; bit < width; ++bit)
        if (ccc >> bit & 1u)
            text += " " + IntToStr(bit);
    return ccc == 0 ? text + " none" : text;
}

} // namespace

std::string shown(const Field& f, std::uint64_t value, Show show)
{
    const auto number = [](std::uint64_t v) { return IntToStr(static_cast<std::int64_t>(v)); };
    // The caller's choice wins over the table's. If the table also says asTable, the switch shows
    // a decimal number.
    const Show how = show == Show::asTable ? f.show : show;
    switch (how) {
    case Show::asTable:
    case Show::dec: return number(value);
    // Rounds up to whole digits: a 7-bit field gets 2.
    case Show::hex: return hex(value, static_cast<int>((f.width() + 3) / 4));
    case Show::onOff: return onOff(value != 0);
    case Show::log2Bytes: return number(std::uint64_t{1} << value);
    case Show::minus1: return number(value + 1);
    // The high digit stands before the point: 0x12 reads "1.2".
    case Show::bcd: return number(value >> 4) + "." + number(value & 0x0Fu);
    case Show::ascii: return quoted(characters(value, f.width()));
    case Show::rateSd:
    case Show::rateMmc: {
        const auto rate = transferRateKbit(static_cast<std::uint8_t>(value), how == Show::rateSd);
        // Empty means a reserved code, which line turns into its unknown text.
        return rate ? rateText(*rate) : std::string();
    }
    case Show::classes: return classesText(value, f.width());
    case Show::speedClass: {
        // A temporary status is filled just to reuse the code table in speedClassNumber.
        SdStatusFields status;
        status.speedClass = static_cast<unsigned>(value);
        const auto number = status.speedClassNumber();
        return number ? IntToStr(*number) : std::string();
    }
    }
    return {};
}

std::string line(std::span<const std::uint8_t> reg, std::initializer_list<Piece> pieces)
{
    std::string text;
    for (const Piece& piece : pieces) {
        text += piece.text;
        if (!piece.field)
            continue;
        const std::uint64_t value = get(reg, *piece.field);
        const std::string shownValue = shown(*piece.field, value, piece.show);
        // A value without a meaning still shows its field's name and raw bits in hex, so nothing
        // the card sent is hidden.
        text += shownValue.empty() ? std::string(piece.unknown) + " (" + std::string(piece.field->name) + " " +
                                         shown(*piece.field, value, Show::hex) + ")"
                                   : shownValue;
    }
    return text;
}

} // namespace fields

} // namespace mmc
