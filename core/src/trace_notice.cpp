/*
 * Holds one atomic flag; reading it also clears it, so a notice is seen once.
 */
#include "mmcbench/trace_notice.h"

#include <atomic>

namespace mmc {

namespace {

std::atomic<bool> limitReached{false};

} // namespace

void noteTraceLimitReached() { limitReached.store(true); }

bool traceLimitReached() { return limitReached.exchange(false); }

} // namespace mmc
