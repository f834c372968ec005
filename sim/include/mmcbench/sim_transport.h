// The simulated card behind a plain byte transport (via=spi): its byte
// front, a byte at a time, with a clock rate for the wait limits and the
// wire time. The adapters' emulations drive the same byte front.
#pragma once

#include <memory>

#include "mmcbench/sim_card.h"
#include "mmcbench/transport.h"

namespace mmc::sim {

inline constexpr std::uint32_t kSimSpiDefaultHz = 10'000'000;
inline constexpr std::size_t kSimSpiReadAhead = 4096;

// The card from options; speed 0 takes kSimSpiDefaultHz. Throws PortError.
std::unique_ptr<SpiTransport> openSimSpi(const SimOptions& options);

} // namespace mmc::sim
