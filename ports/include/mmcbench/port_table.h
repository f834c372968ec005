// The program's one table of port backends: --port parsing, opening, the
// --help lines, --list and the window's Port menu all come from it. Each
// port's folder defines its row; the table lists the rows that are built.
#pragma once

#include <span>

#include "mmcbench/port_choice.h"
#include "mmcbench/port_list.h"

namespace mmc {

// Every port backend that is built, in the order --help lists them.
std::span<const Backend> portBackends();

// The system's list calls, with what the built rows' libraries add (the
// USB device list).
ListCalls systemPortListCalls();

// The simulated card's row (ports/sim): it finds via=NAME among the rows
// of the table, so it is built with the table.
extern const Backend kSimPort;

} // namespace mmc
