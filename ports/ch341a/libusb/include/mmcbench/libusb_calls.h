// The CH341A backend's calls, filled from the real libusb-1.0.
#pragma once

#include "mmcbench/ch341a.h"

namespace mmc::ch341a {

UsbCalls libusbCalls();

// Every USB device libusb sees: ids, bus and address from the descriptors
// it already holds; none is opened. Empty when libusb cannot start.
std::vector<UsbDevice> libusbDevices();

} // namespace mmc::ch341a
