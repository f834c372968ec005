// The one reader of NAME[:POSITIONAL][,key=value...] for every port: each
// port gives its option list, this splits the text, checks each key against
// the list and words every refusal the same way for every port. What a
// value means stays with the port (the converters below do the shared forms).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace mmc {

// One entry of a port's option list.
struct PortOption {
    std::string_view key;       // "speed"
    std::string_view value;     // the value's form, "HZ"; empty: a flag that takes no value
    std::string_view byDefault; // "10000000"; empty: no default worth naming
    std::string_view help;      // one line
};

// "key=FORM" or "key" for a flag.
std::string optionForm(const PortOption& option);

// A port text split by its option list. Opens nothing.
struct PortArgs {
    // The text after ':' up to the first ',' (to the end for a port without
    // options, whose positional part may hold commas); nullopt without ':'.
    std::optional<std::string> positional;
    struct Given {
        const PortOption* option;
        std::string value; // empty for a flag
    };
    std::vector<Given> given; // in the order written, each key once

    // The value given for key; nullptr when it was not given.
    const std::string* value(std::string_view key) const;
    bool has(std::string_view key) const { return value(key) != nullptr; }
};

// rest: what follows NAME ("", ":POS", ":POS,k=v", ",k=v"). Throws
// PortError with one sentence, the same wording for every port:
//   "Unknown NAME option 'ITEM'; the options are FORMS."
//   "The NAME option KEY is given twice."
//   "The NAME option KEY takes no value." / "... needs a value after '='."
//   "The NAME options have an empty entry; separate options by single commas."
//   "The NAME port is written FORM; 'REST' does not start with ':' or ','."
PortArgs parsePortArgs(std::string_view name, std::string_view form, std::string_view rest,
                       std::span<const PortOption> options);

// "The NAME option KEY needs WHAT, not 'VALUE'." as a PortError.
[[noreturn]] void refuseOptionValue(std::string_view name, std::string_view key, std::string_view what,
                                    std::string_view value);

// A clock rate: decimal Hz, or with K or M (SI: speed=400K is 400000 Hz,
// speed=12.5M is 12500000 Hz); whole Hz that fit 32 bits. nullopt otherwise.
std::optional<std::uint32_t> parseHertz(std::string_view text);

// parseHertz, or the refusal "The NAME option KEY needs a rate in Hz, ...".
std::uint32_t hertzOption(std::string_view name, std::string_view key, std::string_view value);

// A speed= value: a rate (hertzOption's forms), or "auto": start at the
// fastest clock the card and the adapter allow and halve it while test
// reads fail. The one reader of speed= for every port that has one.
struct SpeedChoice {
    std::uint32_t hz = 0;   // the rate given; 0 with automatic
    bool automatic = false; // speed=auto
    bool operator==(const SpeedChoice&) const = default;
};
inline constexpr std::string_view kAutoSpeed = "auto";
// Throws "The NAME option speed needs a rate in Hz, plain or with K or M
// (400K, 12.5M, 30M), or auto, not 'VALUE'.".
SpeedChoice speedOption(std::string_view name, std::string_view value);

// The text with ",key=value" in place of the key's old value, or added at
// its end: how the Port menu sets speed= on a chosen port.
std::string withOption(std::string_view text, std::string_view key, std::string_view value);

} // namespace mmc
