// The FTDI backend's calls, made by the real libftdi1 (and libusb under it).
#pragma once

#include "mmcbench/ftdi_mpsse.h"

namespace mmc::ftdi {

// A new libftdi context in the table's device; the transport frees it.
// Throws PortError when libftdi cannot start (no libusb).
Calls libftdiCalls();

} // namespace mmc::ftdi
