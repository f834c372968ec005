// The modelled cost of an emulated adapter: bytes at the SPI clock plus a
// fixed cost per call or round trip, as --stats reports it.
#pragma once

#include <cstdint>

#include "mmcbench/transport.h"

namespace mmc::emul {

struct WireModel {
    double perCallSeconds = 0; // 15 us an ioctl, 1 ms a USB round trip
    // Adds n bytes at hz to stats, and one call when call is set.
    void account(TransportStats& stats, std::uint64_t n, std::uint32_t hz, bool call) const;
};

} // namespace mmc::emul
