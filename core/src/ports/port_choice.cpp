/*
 * Turns the text that names a port into a PortChoice: the kind of backend and the device, base or
 * sim text given with it. The kind is what stands before the first colon, and a value left out
 * keeps PortChoice's default. Text that fits no form ends in refuse, which throws a PortError with
 * the text, the reason and the accepted forms. No port is opened here.
 */
#include "mmcbench/port_choice.h"

#include <charconv>

#include "mmcbench/backends.h"
#include "mmcbench/port.h"

namespace mmc {

namespace {

constexpr const char* kForms = "ppdev[:DEVICE], io[:BASE] or sim[:IMAGE][,OPTION...]";

[[noreturn]] void refuse(std::string_view text, const std::string& why)
{
    throw PortError("Port '" + std::string(text) + "' " + why + "; use " + kForms + ".");
}

// "0x378" or "888"; nothing before or after the number.
bool parseBase(std::string_view text, unsigned long& value)
{
    int radix = 10;
    // "0x" alone is too short for this branch; it is read as decimal and fails at the x.
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        text.remove_prefix(2);
        radix = 16;
    }
    if (text.empty())
        return false;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, radix);
    return error == std::errc() && end == text.data() + text.size();
}

} // namespace

PortChoice parsePortChoice(std::string_view text)
{
    PortChoice choice;
    const auto colon = text.find(':');
    const std::string_view kind = text.substr(0, colon);
    const bool hasValue = colon != std::string_view::npos;
    const std::string_view value = hasValue ? text.substr(colon + 1) : std::string_view{};

    if (kind == "ppdev") {
        if (hasValue) {
            if (value.empty())
                refuse(text, "names no device after the colon");
            choice.device = std::string(value);
        }
        return choice;
    }
    if (kind == "io") {
        choice.kind = PortChoice::Kind::io;
        if (hasValue) {
            unsigned long base = 0;
            if (!parseBase(value, base))
                refuse(text, "has no number as its base (0x-hexadecimal or decimal)");
            if (!isValidIoBase(base))
                refuse(text, "has a base that is not a multiple of 4 from 0x100 to 0xFFFC");
            // The base was checked at full width before this cast, so a large number cannot wrap
            // into the valid range.
            choice.base = static_cast<unsigned>(base);
        }
        return choice;
    }
    // The sim takes ":IMAGE" and ",OPTION" itself, so only the kind is checked here.
    if (text.starts_with("sim") && (text.size() == 3 || text[3] == ':' || text[3] == ',')) {
        choice.kind = PortChoice::Kind::sim;
        choice.simRest = std::string(text.substr(3));
        return choice;
    }
    refuse(text, "is not a port this program knows");
}

} // namespace mmc
