// A wrapper that records every port access of the run to a file: a VCD
// (name ending in .vcd) or a text log of "W XX" / "R XX" lines.
#pragma once

#include <memory>
#include <string>

#include "mmcbench/port.h"

namespace mmc {

// Throws PortError when the file cannot be written.
std::unique_ptr<Port> openTrace(std::unique_ptr<Port> inner, const std::string& path);

} // namespace mmc
