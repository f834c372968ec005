// The USB devices libusb-1.0 sees, for the list of every USB row.
#pragma once

#include <vector>

#include "mmcbench/port_list.h"

namespace mmc {

// Every USB device libusb sees: ids, bus and address from the descriptors
// it already holds; none is opened. Empty when libusb cannot start.
std::vector<UsbDevice> libusbDevices();

} // namespace mmc
