// Which rows of the port table this build has. A build without some rows
// (an MMC_PORT_* option off) leaves out the cases whose port text needs
// one; the build with every row leaves out nothing, so there a renamed row
// still fails its cases.
#pragma once

#include <string_view>

#include "mmcbench/port_table.h"

#ifndef MMC_EVERY_PORT_ROW
#error "the suite's CMake target defines MMC_EVERY_PORT_ROW"
#endif

namespace mmc::test {

// The name a port text or a row's form starts with: "ftdi" of
// "ftdi:d:001/008", "ftdi,speed=1M" and "ftdi[:DEVICE]".
inline std::string_view schemeOf(std::string_view text)
{
    return text.substr(0, text.find_first_of(":,["));
}

// No row of this build has the scheme.
inline bool rowLeftOut(std::string_view scheme)
{
    if (MMC_EVERY_PORT_ROW)
        return false;
    for (const Backend& row : portBackends())
        if (row.scheme == scheme)
            return false;
    return true;
}

// The sim's via=NAME is neither its own lines or byte transport nor the
// emulated device of a row of this build.
inline bool viaLeftOut(std::string_view via)
{
    if (MMC_EVERY_PORT_ROW || via == "lines" || via == "spi")
        return false;
    for (const Backend& row : portBackends())
        if (row.openVia && row.via == via)
            return false;
    return true;
}

// The port text names a row, or a sim via=NAME, that this build left out.
inline bool portLeftOut(std::string_view text)
{
    if (rowLeftOut(schemeOf(text)))
        return true;
    const auto at = text.find("via=");
    if (at == std::string_view::npos)
        return false;
    const std::string_view via = text.substr(at + 4);
    return viaLeftOut(via.substr(0, via.find(',')));
}

} // namespace mmc::test
