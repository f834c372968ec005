/*
 * Builds the one-line cost summary from a transport's counters, leaving out parts that do not
 * apply, such as the clock when it is 0. The wire time shown is the clocked time plus the
 * per-transfer overhead, and the overhead is then named on its own.
 */
#include "mmcbench/transport.h"

#include <cmath>

#include "mmcbench/text.h"

namespace mmc {

namespace {

// 13.8 -> "13.8 s", at one decimal; below a second in milliseconds.
std::string seconds(double s)
{
    const bool ms = s < 1.0;
    // Both scales end up in tenths: 0.0123 s becomes 123 and prints as 12.3 ms. A negative time
    // counts as 0.
    const auto tenths = static_cast<std::uint64_t>(std::llround(s < 0 ? 0 : (ms ? s * 1e4 : s * 10)));
    return IntToStr(static_cast<std::int64_t>(tenths / 10)) + "." + IntToStr(static_cast<std::int64_t>(tenths % 10)) +
           (ms ? " ms" : " s");
}

std::string rate(std::uint32_t hz)
{
    if (hz % 1'000'000 == 0)
        return IntToStr(hz / 1'000'000) + " MHz";
    // Two decimals, cut and not rounded. Adding 100 and dropping its first digit keeps a leading
    // zero: 1050000 gives 1.05 MHz.
    if (hz >= 1'000'000)
        return IntToStr(hz / 1'000'000) + "." + IntToStr(hz / 1000 % 1000 / 10 + 100).substr(1) + " MHz";
    return IntToStr(hz / 1000) + " kHz";
}

} // namespace

std::string statsLine(const SpiTransport& transport)
{
    const TransportStats s = transport.stats();
    std::string line = "transport: " + transport.describe();
    if (transport.clockHz() != 0)
        line += " at " + rate(transport.clockHz());
    line += "; " + groupedDecimal(s.bytes) + " bytes in " + groupedDecimal(s.roundTrips) + " round trips";
    if (s.accesses != 0)
        line += ", " + groupedDecimal(s.accesses) + " port accesses";
    if (s.callName)
        line += ", " + groupedDecimal(s.calls) + " " + s.callName;
    line += ", " + groupedDecimal(s.csChanges) + " chip-select changes";
    if (transport.clockHz() != 0 || s.wireSeconds > 0) {
        line += "; wire time " + seconds(s.wireSeconds + s.overheadSeconds) + " at the clock";
        if (s.overheadSeconds > 0)
            line += " (" + seconds(s.overheadSeconds) + " of it per-transfer cost)";
    }
    return line;
}

} // namespace mmc
