// StrToInt against a second reading of its rules, written apart from it:
// both give the same value, or both refuse with the same message.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "check.h"
#include "mmcbench/text.h"

namespace {

bool allOf(std::string_view s, bool (*pred)(char))
{
    for (const char c : s)
        if (!pred(c))
            return false;
    return !s.empty();
}

bool isDec(char c) { return c >= '0' && c <= '9'; }
bool isHex(char c) { return isDec(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

std::string_view dropLeadingZeros(std::string_view s)
{
    const auto first = s.find_first_not_of('0');
    return first == std::string_view::npos ? std::string_view{} : s.substr(first);
}

// Leading code-32 spaces; then "$" and hex digits (at most 8 significant,
// two's complement), or an optional sign and decimal digits in 32 bits.
std::optional<std::int32_t> reference(std::string_view text)
{
    const auto start = text.find_first_not_of(' ');
    if (start == std::string_view::npos)
        return std::nullopt;
    std::string_view rest = text.substr(start);

    if (rest.front() == '$') {
        rest.remove_prefix(1);
        if (!allOf(rest, isHex))
            return std::nullopt;
        const std::string_view digits = dropLeadingZeros(rest);
        if (digits.size() > 8)
            return std::nullopt;
        const auto value = digits.empty() ? 0ul : std::stoul(std::string(digits), nullptr, 16);
        return static_cast<std::int32_t>(static_cast<std::uint32_t>(value));
    }

    bool negative = false;
    if (rest.front() == '+' || rest.front() == '-') {
        negative = rest.front() == '-';
        rest.remove_prefix(1);
    }
    if (!allOf(rest, isDec))
        return std::nullopt;
    const std::string_view digits = dropLeadingZeros(rest);
    if (digits.size() > 10) // more than 2147483648 needs
        return std::nullopt;
    const long long magnitude = digits.empty() ? 0 : std::stoll(std::string(digits));
    const long long value = negative ? -magnitude : magnitude;
    if (value < INT32_MIN || value > INT32_MAX)
        return std::nullopt;
    return static_cast<std::int32_t>(value);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    const auto expected = reference(text);
    std::optional<std::int32_t> got;
    try {
        got = mmc::StrToInt(text);
    } catch (const mmc::EConvertError& e) {
        // what() is a C string: a NUL in the text (no box can hold one) ends it there.
        const std::string message = "'" + text + "' is not a valid integer value";
        FUZZ_REQUIRE(std::string_view(e.what()) == message.c_str(), "refusal message '" + std::string(e.what()) + "'");
        FUZZ_REQUIRE(!expected, "refused, reference gives " + std::to_string(expected.value_or(0)));
        return 0;
    }
    FUZZ_REQUIRE(expected.has_value(), "accepted as " + std::to_string(*got) + ", reference refuses");
    FUZZ_REQUIRE(*got == *expected,
                  "value " + std::to_string(*got) + ", reference " + std::to_string(*expected));
    return 0;
}
