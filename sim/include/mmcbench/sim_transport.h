// The simulated card behind a plain byte transport (via=spi): its byte
// front, a byte at a time, with a clock rate for the wait limits and the
// wire time. The adapters' emulations drive the same byte front.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "mmcbench/sim_card.h"
#include "mmcbench/transport.h"

namespace mmc::sim {

inline constexpr std::uint32_t kSimSpiDefaultHz = 10'000'000;
inline constexpr std::size_t kSimSpiReadAhead = 4096;

// The fastest clock of via=spi with speed=auto: high speed's 50 MHz.
inline constexpr std::uint32_t kSimSpiMaxHz = 50'000'000;

// A wire too long for its clock (max-clock=HZ): above the limit one bit in
// every kDamageEvery bytes flips, each way, as a long wire's edges smear.
class WireLimit {
public:
    static constexpr std::uint64_t kDamageEvery = 97;
    explicit WireLimit(std::uint32_t maxHz) : maxHz_(maxHz) {}
    // The card's byte front, through the wire at hz; in may be null.
    void exchange(SimCard& card, const std::uint8_t* out, std::uint8_t* in, std::size_t n, std::uint32_t hz);

private:
    std::uint32_t maxHz_;           // 0: no limit
    std::uint64_t overclocked_ = 0; // bytes moved above the limit
    std::vector<std::uint8_t> sent_; // scratch: the bytes as the card gets them
};

// The card from options; speed 0 takes kSimSpiDefaultHz. Throws PortError.
std::unique_ptr<SpiTransport> openSimSpi(const SimOptions& options);

} // namespace mmc::sim
