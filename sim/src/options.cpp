// "sim[:IMAGE][,OPTION...]": everything after "sim". Anything not
// understood is refused; a typo never falls back to a default.
#include <limits>
#include <optional>
#include <set>

#include "image.h"
#include "mmcbench/sim_card.h"

namespace mmc::sim {

namespace {

constexpr const char* kKnown =
    "size=N[K|M|G], nocard, stuck-low, init-busy=N, ncr=N, nac=N, error-token=N, "
    "write-response=accept|crc|error, busy=N";

[[noreturn]] void refuse(const std::string& sentence) { throw PortError(sentence); }

// Plain decimal digits, no sign, no blanks; nullopt on overflow.
std::optional<std::uint64_t> decimal(std::string_view text)
{
    if (text.empty())
        return std::nullopt;
    std::uint64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10)
            return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

std::uint64_t number(std::string_view name, std::string_view text, std::uint64_t low, std::uint64_t high)
{
    const auto value = decimal(text);
    if (!value || *value < low || *value > high)
        refuse("The sim option " + std::string(name) + " needs a whole number from " + std::to_string(low) +
               " to " + std::to_string(high) + ", not '" + std::string(text) + "'.");
    return *value;
}

std::uint64_t size(std::string_view text)
{
    std::string_view digits = text;
    unsigned shift = 0;
    if (!digits.empty()) {
        switch (digits.back()) {
        case 'K': shift = 10; break;
        case 'M': shift = 20; break;
        case 'G': shift = 30; break;
        default: break;
        }
        if (shift != 0)
            digits.remove_suffix(1);
    }
    const auto value = decimal(digits);
    const auto bad = [&](const std::string& why) {
        refuse("The sim option size needs a byte count, plain or with K, M or G, of whole 512-byte blocks "
               "from 2K to 4G; '" + std::string(text) + "' " + why + ".");
    };
    if (!value)
        bad("is not such a number");
    if (*value > (kMaxCapacity >> shift))
        bad("is above 4 GiB");
    const std::uint64_t bytes = *value << shift;
    if (const auto why = capacityProblem(bytes); !why.empty())
        bad(why);
    return bytes;
}

unsigned count(std::string_view name, std::string_view text, unsigned low = 0)
{
    return static_cast<unsigned>(number(name, text, low, std::numeric_limits<unsigned>::max()));
}

void apply(SimOptions& o, std::string_view item)
{
    const auto eq = item.find('=');
    const std::string_view name = item.substr(0, eq);
    const bool hasValue = eq != std::string_view::npos;
    const std::string_view value = hasValue ? item.substr(eq + 1) : std::string_view{};
    const bool flag = name == "nocard" || name == "stuck-low";
    const bool known = flag || name == "size" || name == "init-busy" || name == "ncr" || name == "nac" ||
                       name == "error-token" || name == "write-response" || name == "busy";
    if (!known)
        refuse("Unknown sim option '" + std::string(item) + "'; the options are " + kKnown + ".");
    if (flag && hasValue)
        refuse("The sim option " + std::string(name) + " takes no value.");
    if (!flag && !hasValue)
        refuse("The sim option " + std::string(name) + " needs a value after '='.");

    if (name == "nocard") {
        o.nocard = true;
    } else if (name == "stuck-low") {
        o.stuckLow = true;
    } else if (name == "size") {
        o.size = size(value);
        o.sizeGiven = true;
    } else if (name == "init-busy") {
        o.initBusy = count(name, value);
    } else if (name == "ncr") {
        o.ncr = count(name, value, 1); // R1 never on the first byte after the frame
    } else if (name == "nac") {
        o.nac = count(name, value); // kNacNever and above all mean never
    } else if (name == "error-token") {
        // 0xFE is the start token itself and 0xFF no answer at all.
        o.errorToken = static_cast<int>(number(name, value, 0, 253));
    } else if (name == "write-response") {
        if (value == "accept")
            o.writeResponse = WriteResponse::accept;
        else if (value == "crc")
            o.writeResponse = WriteResponse::crc;
        else if (value == "error")
            o.writeResponse = WriteResponse::error;
        else
            refuse("The sim option write-response takes accept, crc or error, not '" + std::string(value) + "'.");
    } else if (name == "busy") {
        o.busy = count(name, value);
    }
}

} // namespace

SimOptions parseSimOptions(std::string_view rest)
{
    SimOptions o;
    if (rest.empty())
        return o;
    if (rest.front() != ':' && rest.front() != ',')
        refuse("The sim port is written sim[:IMAGE][,OPTION...]; '" + std::string(rest) +
               "' does not start with ':' or ','.");
    if (rest.front() == ':') {
        const auto comma = rest.find(',');
        o.image = std::string(rest.substr(1, comma == std::string_view::npos ? rest.npos : comma - 1));
        if (o.image.empty())
            refuse("The sim port needs an image file name after ':'.");
        if (comma == std::string_view::npos)
            return o;
        rest.remove_prefix(comma);
    }
    rest.remove_prefix(1); // the ',' before the first option

    std::set<std::string, std::less<>> seen;
    for (;;) {
        const auto comma = rest.find(',');
        const std::string_view item = rest.substr(0, comma);
        if (item.empty())
            refuse("The sim options have an empty entry; separate options by single commas.");
        const std::string name(item.substr(0, item.find('=')));
        apply(o, item);
        if (!seen.insert(name).second)
            refuse("The sim option " + name + " is given twice.");
        if (comma == std::string_view::npos)
            break;
        rest.remove_prefix(comma + 1);
    }
    if (o.nocard && o.stuckLow)
        refuse("The sim options nocard and stuck-low exclude each other.");
    return o;
}

} // namespace mmc::sim
