/*
 * Splits the text after a port's name into a positional part and checked options, converts clock
 * rates, and edits an option inside a whole port text. Parsing stops at the first fault by
 * throwing PortError, so a returned PortArgs holds only known keys, each once, with a value
 * exactly where the option's form asks for one. Values stay as text until the port passes them to
 * a converter such as speedOption. parseHertz reports failure as nullopt, and its callers word the
 * refusal.
 */
#include "mmcbench/port_options.h"

#include <algorithm>
#include <limits>

#include "mmcbench/port.h"

namespace mmc {

namespace {

[[noreturn]] void refuse(const std::string& sentence) { throw PortError(sentence); }

std::string forms(std::span<const PortOption> options)
{
    std::string list;
    for (const PortOption& option : options)
        list += (list.empty() ? "" : ", ") + optionForm(option);
    return list;
}

} // namespace

std::string optionForm(const PortOption& option)
{
    return option.value.empty() ? std::string(option.key) : std::string(option.key) + "=" + std::string(option.value);
}

const std::string* PortArgs::value(std::string_view key) const
{
    for (const Given& g : given)
        if (g.option->key == key)
            return &g.value;
    return nullptr;
}

PortArgs parsePortArgs(std::string_view name, std::string_view form, std::string_view rest,
                       std::span<const PortOption> options)
{
    PortArgs args;
    if (rest.empty())
        return args;
    if (rest.front() != ':' && (rest.front() != ',' || options.empty()))
        refuse("The " + std::string(name) + " port is written " + std::string(form) + "; '" + std::string(rest) +
               "' does not start with " + (options.empty() ? "':'." : "':' or ','."));
    if (rest.front() == ':') {
        // Without options, commas belong to the positional part, so no split is looked for.
        const auto comma = options.empty() ? std::string_view::npos : rest.find(',');
        // In ":/dev/x,speed=1" the comma is at 7, so 6 characters are taken: "/dev/x". A lone ":"
        // gives an empty positional, which differs from nullopt.
        args.positional = std::string(rest.substr(1, comma == std::string_view::npos ? rest.npos : comma - 1));
        rest.remove_prefix(comma == std::string_view::npos ? rest.size() : comma);
    }
    // At the top of each round rest is empty or starts with ','. A trailing comma therefore leads
    // to an empty item and is refused.
    while (!rest.empty()) {
        rest.remove_prefix(1); // the ','
        const auto comma = rest.find(',');
        const std::string_view item = rest.substr(0, comma);
        rest.remove_prefix(comma == std::string_view::npos ? rest.size() : comma);
        if (item.empty())
            refuse("The " + std::string(name) + " options have an empty entry; separate options by single commas.");
        // Splits at the first '='; later ones stay in the value. Without '=', eq is npos and the
        // key is the whole item.
        const auto eq = item.find('=');
        const std::string_view key = item.substr(0, eq);
        const auto option = std::find_if(options.begin(), options.end(),
                                         [key](const PortOption& o) { return o.key == key; });
        if (option == options.end())
            refuse("Unknown " + std::string(name) + " option '" + std::string(item) + "'; the options are " +
                   forms(options) + ".");
        if (args.has(key))
            refuse("The " + std::string(name) + " option " + std::string(key) + " is given twice.");
        // "key=" counts as having a value, an empty one, which is left for the port to judge.
        const bool hasValue = eq != std::string_view::npos;
        if (option->value.empty() && hasValue)
            refuse("The " + std::string(name) + " option " + std::string(key) + " takes no value.");
        if (!option->value.empty() && !hasValue)
            refuse("The " + std::string(name) + " option " + std::string(key) + " needs a value after '='.");
        // Keeps a pointer into the caller's option list, which must outlive the returned PortArgs.
        args.given.push_back({&*option, hasValue ? std::string(item.substr(eq + 1)) : std::string()});
    }
    return args;
}

void refuseOptionValue(std::string_view name, std::string_view key, std::string_view what, std::string_view value)
{
    refuse("The " + std::string(name) + " option " + std::string(key) + " needs " + std::string(what) + ", not '" +
           std::string(value) + "'.");
}

std::optional<std::uint32_t> parseHertz(std::string_view text)
{
    std::uint64_t scale = 1;
    // A lower-case k is accepted, but a lower-case m is not; it fails the digit check below.
    if (!text.empty() && (text.back() == 'K' || text.back() == 'k' || text.back() == 'M')) {
        scale = text.back() == 'M' ? 1'000'000 : 1'000;
        text.remove_suffix(1);
    }
    const auto point = text.find('.');
    const std::string_view whole = text.substr(0, point);
    const std::string_view fraction = point == std::string_view::npos ? std::string_view{} : text.substr(point + 1);
    // A point needs a unit and digits on both sides: "1.5M", not "1.", ".5M" or "2.5".
    if (whole.empty() || (point != std::string_view::npos && (fraction.empty() || scale == 1)))
        return std::nullopt;
    const auto digitsOnly = [](std::string_view s) { return s.find_first_not_of("0123456789") == s.npos; };
    // The length limits keep the 64-bit sum from overflowing: ten digits times 1'000'000 stays
    // below 10^16.
    if (!digitsOnly(whole) || !digitsOnly(fraction) || whole.size() > 10 || fraction.size() > 6)
        return std::nullopt;
    std::uint64_t value = 0;
    for (const char c : whole)
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
    value *= scale;
    // place is the worth of the next digit. For "12.5M" value starts at 12000000, place drops to
    // 100000, and the 5 adds 500000, giving 12500000. "1.2345K" runs out at its fourth digit,
    // where place is already 1.
    std::uint64_t place = scale;
    for (const char c : fraction) {
        if (place % 10 != 0)
            return std::nullopt; // finer than a whole Hz
        place /= 10;
        value += static_cast<std::uint64_t>(c - '0') * place;
    }
    // The largest rate is 4294967295, so "4295M" is refused here.
    if (value > std::numeric_limits<std::uint32_t>::max())
        return std::nullopt;
    return static_cast<std::uint32_t>(value);
}

std::uint32_t hertzOption(std::string_view name, std::string_view key, std::string_view value)
{
    const auto hz = parseHertz(value);
    if (!hz)
        refuseOptionValue(name, key, "a rate in Hz, plain or with K or M (400K, 12.5M, 30M)", value);
    return *hz;
}

SpeedChoice speedOption(std::string_view name, std::string_view value)
{
    // "0" also parses as a rate, so automatic, not hz, tells the two cases apart.
    if (value == kAutoSpeed)
        return {0, true};
    const auto hz = parseHertz(value);
    if (!hz)
        refuseOptionValue(name, "speed", "a rate in Hz, plain or with K or M (400K, 12.5M, 30M), or auto", value);
    return {*hz, false};
}

std::string withOption(std::string_view text, std::string_view key, std::string_view value)
{
    const std::string item = std::string(key) + "=" + std::string(value);
    std::string out;
    bool replaced = false;
    std::size_t start = 0;
    for (bool first = true;; first = false) {
        const auto comma = text.find(',', start);
        const std::string_view part = text.substr(start, comma == text.npos ? text.npos : comma - start);
        // The first part holds the scheme and positional text and is never taken for an option.
        // The '=' check keeps "speedy=1" from matching the key "speed".
        const bool same = !first && (part == key || (part.starts_with(key) && part.size() > key.size() &&
                                                     part[key.size()] == '='));
        if (!first)
            out += ',';
        // Only the first match is replaced, in its old position; a repeated key later in the text
        // is copied unchanged.
        out += same && !replaced ? item : std::string(part);
        replaced = replaced || same;
        if (comma == text.npos)
            break;
        start = comma + 1;
    }
    if (!replaced)
        out += "," + item;
    return out;
}

} // namespace mmc
