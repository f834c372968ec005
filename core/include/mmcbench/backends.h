// The hardware port backends. Each throws PortError with one sentence that
// says what to do when the port cannot be opened or an access fails.
#pragma once

#include <memory>
#include <string>

#include "mmcbench/port.h"

namespace mmc {

// Linux ppdev: open DEVICE, PPCLAIM, then one PPWDATA / PPRSTATUS ioctl per access.
std::unique_ptr<Port> openPpdev(const std::string& device);

// x86 port instructions at BASE (data) and BASE + 1 (status), after ioperm.
std::unique_ptr<Port> openIoPort(unsigned base);

} // namespace mmc
