// What the card's files share: how an R1 is read before a data token.
#pragma once

#include <cstdint>

#include "mmcbench/card.h"

namespace mmc {

inline bool acceptedReadR1(std::uint8_t r1) { return r1 == 0x00 || r1 == kTokenStart; }
inline bool notExecuted(std::uint8_t r1) { return r1 != kFill && (r1 & (r1::kIllegalCommand | r1::kCrcError)); }

} // namespace mmc
