// The --port text, SCHEME[REST], read through a table of backends: each row
// names its scheme, its form and help lines for --help, and parses the rest
// of the text into something that opens the port later. Each port's folder
// defines its own row; the program's one table (mmcbench/port_table.h) only
// lists them, so a new backend is one folder and one row.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "mmcbench/port.h"
#include "mmcbench/port_list.h"
#include "mmcbench/port_options.h"
#include "mmcbench/transport.h"

namespace mmc {

namespace sim {
struct SimOptions;
}

inline constexpr const char* kDefaultPort = "ppdev:/dev/parport0";

// What a port text opens: the lines of a Port, bit-banged by the link, or a
// byte transport. Exactly one is set.
struct OpenedPort {
    std::unique_ptr<Port> lines;
    std::unique_ptr<SpiTransport> transport;
    std::string name; // the lines' name for --stats; empty: the port text
};

// Opens the port a parsed text names. Throws PortError.
using PortOpener = std::function<OpenedPort()>;

struct Backend {
    std::string_view scheme; // "ppdev"
    std::string_view after;  // what may follow the scheme ("" ends the text too): ":" or ":,"
    std::string_view form;   // "ppdev[:DEVICE]", for --help and refusals
    std::string_view help;   // --help lines, '\n' between them
    // rest: the text after the scheme. Opens nothing. Throws PortTextError
    // for a malformed text, or PortError with a sentence of its own.
    PortOpener (*parse)(std::string_view rest);
    // Its options after the positional part, for the shared parser and the
    // Port menu (a "speed" option: the menu offers Speed...); nullptr: none.
    std::span<const PortOption> (*options)();
    // Adds the ports of this kind that are present, ready --port texts;
    // nullptr: none can be found (io ports).
    void (*list)(const ListCalls& calls, std::vector<ListedPort>& out);
    // The emulated device that runs this backend's own code under the
    // simulated card, as --port sim,via=NAME; empty and nullptr: none.
    std::string_view via = {};
    std::unique_ptr<SpiTransport> (*openVia)(const sim::SimOptions& options) = nullptr;
    // Puts into the system's list calls what this backend's library brings
    // (the USB device list); nullptr: nothing.
    void (*addListCalls)(ListCalls& calls) = nullptr;
};

// What is wrong with a port text, worded to follow "Port 'TEXT' ".
struct PortTextError {
    std::string why;
};

struct BackendMatch {
    const Backend* backend;
    std::string_view rest;
};

// "a, b or c": the forms of the table, in its order.
std::string portForms(std::span<const Backend> table);

// The row whose scheme the text starts with. Throws PortError
// "Port 'TEXT' is not a port this program knows; use FORMS." when none.
BackendMatch findBackend(std::span<const Backend> table, std::string_view text);

// findBackend, then its row's parse; a PortTextError becomes the PortError
// "Port 'TEXT' WHY; use FORMS.". Opens nothing.
PortOpener parsePort(std::span<const Backend> table, std::string_view text);

// Every row's list, in the table's order. Claims nothing.
std::vector<ListedPort> listPorts(std::span<const Backend> table, const ListCalls& calls);

// The row's option list has key.
bool hasOption(const Backend& row, std::string_view key);

// A number in a port text: plain decimal digits that fit 32 bits; nothing else.
std::optional<std::uint32_t> decimal(std::string_view text);

} // namespace mmc
