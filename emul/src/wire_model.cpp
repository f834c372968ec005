/*
 * Adds a transfer's modelled cost to running totals; a clock of 0 counts bytes but no wire time.
 */
#include "mmcbench/wire_model.h"

namespace mmc::emul {

void WireModel::account(TransportStats& stats, std::uint64_t n, std::uint32_t hz, bool call) const
{
    stats.bytes += n;
    if (hz != 0)
        stats.wireSeconds += static_cast<double>(n) * 8.0 / hz;
    if (call) {
        ++stats.calls;
        stats.overheadSeconds += perCallSeconds;
    }
}

} // namespace mmc::emul
