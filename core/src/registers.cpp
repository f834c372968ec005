#include "mmcbench/registers.h"

namespace mmc {

// REVISIT: decoding comes with the register reads.
std::vector<std::string> describeCSD(std::span<const std::uint8_t, 16>) { return {}; }
std::vector<std::string> describeCID(std::span<const std::uint8_t, 16>) { return {}; }
std::vector<std::string> describeOCR(std::uint32_t) { return {}; }
std::vector<std::string> describeStatus(std::uint8_t, std::uint8_t) { return {}; }

} // namespace mmc
