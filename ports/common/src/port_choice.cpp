/*
 * Turns a port text into an opener by finding its row in the table the caller passes and giving
 * that row's parse whatever follows the scheme. Refusals that need the list of known forms are
 * worded in one helper, which throws. No state is kept between calls, and the order of the rows
 * decides both matching and listing.
 */
#include "mmcbench/port_choice.h"

#include <algorithm>
#include <charconv>

namespace mmc {

namespace {

[[noreturn]] void refuse(std::span<const Backend> table, std::string_view text, const std::string& why)
{
    throw PortError("Port '" + std::string(text) + "' " + why + "; use " + portForms(table) + ".");
}

} // namespace

std::string portForms(std::span<const Backend> table)
{
    std::string forms;
    for (std::size_t i = 0; i < table.size(); ++i) {
        // Three forms read "a, b or c"; a single form gets no separator.
        if (i > 0)
            forms += i + 1 == table.size() ? " or " : ", ";
        forms += table[i].form;
    }
    return forms;
}

BackendMatch findBackend(std::span<const Backend> table, std::string_view text)
{
    for (const Backend& row : table) {
        if (!text.starts_with(row.scheme))
            continue;
        const std::string_view rest = text.substr(row.scheme.size());
        // A scheme that merely begins a longer word is passed over: with after ":", "ppdevx"
        // leaves "x" and the search goes on.
        if (rest.empty() || row.after.find(rest.front()) != std::string_view::npos)
            return {&row, rest};
    }
    refuse(table, text, "is not a port this program knows");
}

PortOpener parsePort(std::span<const Backend> table, std::string_view text)
{
    const BackendMatch match = findBackend(table, text);
    try {
        return match.backend->parse(match.rest);
    } catch (const PortTextError& e) {
        refuse(table, text, e.why);
    }
}

std::vector<ListedPort> listPorts(std::span<const Backend> table, const ListCalls& calls)
{
    std::vector<ListedPort> ports;
    for (const Backend& row : table)
        if (row.list)
            row.list(calls, ports);
    return ports;
}

bool hasOption(const Backend& row, std::string_view key)
{
    if (!row.options)
        return false;
    const auto list = row.options();
    return std::any_of(list.begin(), list.end(), [key](const PortOption& o) { return o.key == key; });
}

std::optional<std::uint32_t> decimal(std::string_view text)
{
    std::uint32_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // "12x" stops before the end and 4294967296 is out of range, so both give nullopt.
    if (text.empty() || error != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

} // namespace mmc
