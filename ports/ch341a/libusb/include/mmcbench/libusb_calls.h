// The CH341A backend's calls, filled from the real libusb-1.0.
#pragma once

#include "mmcbench/ch341a.h"

namespace mmc::ch341a {

UsbCalls libusbCalls();

} // namespace mmc::ch341a
