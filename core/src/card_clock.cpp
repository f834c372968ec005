// Clock settling: the fastest clock whose test reads come back clean.
#include "mmcbench/card.h"

#include <algorithm>
#include <functional>

#include "mmcbench/crc.h"
#include "mmcbench/text.h"

namespace mmc {

bool Card::clockTestRead(std::uint32_t block, ReadResult& failed)
{
    const auto argument = commandArgument(std::uint64_t{block} * kBlockSize);
    SectorBuffer first{};
    for (int read = 0; read < 2; ++read) {
        SectorBuffer buffer{};
        const SectorRead r = readSector(*argument, buffer, R1Rule::strict);
        if (r.result != ReadResult::ok) {
            if (r.result != ReadResult::crcError) {
                // Refused or no token: the card may still be sending the
                // block it was asked for. Let it finish before the next frame.
                bus_.fill(kTokenGuess + kBlockWithCrc);
                CloseCommand();
            }
            failed = r.result;
            return false;
        }
        if (r.check == BlockCheck::crc)
            return true;
        if (r.check == BlockCheck::failed) {
            failed = ReadResult::crcError;
            return false;
        }
        // Check bytes that never matched vouch for nothing: a second read
        // must agree with the first.
        if (read == 1 && std::equal(buffer.begin(), buffer.begin() + kBlockSize, first.begin()))
            return true;
        first = buffer;
    }
    failed = ReadResult::crcError;
    return false;
}

// Eight clocks with chip select high at the new rate before the next frame.
std::uint32_t Card::slowerClock(std::uint32_t hz)
{
    bus_.deselect();
    const std::uint32_t taken = transport_.setClock(hz);
    bus_.fill(1);
    return taken;
}

ClockSettle Card::settleClock()
{
    ClockSettle s;
    std::uint32_t hz = transport_.clockHz();
    if (hz == 0) {
        s.settled = true; // the bit-banged link: no clock to settle, nothing sent
        return s;
    }
    for (;;) {
        ClockTry t{hz};
        for (std::uint32_t block = 0; block < kClockTestBlocks; ++block) {
            ReadResult why = ReadResult::ok;
            if (!clockTestRead(block, why) && t.failed++ == 0)
                t.first = why;
        }
        s.tries.push_back(t);
        if (t.failed == 0) {
            s.settled = true;
            break;
        }
        if (hz <= kStartupClockHz)
            break;
        const std::uint32_t next = slowerClock(std::max(hz / 2, kStartupClockHz));
        if (next == 0 || next >= hz)
            break; // nothing slower to try
        hz = next;
    }
    if (!s.settled)
        slowerClock(kStartupClockHz);
    s.clockHz = transport_.clockHz();
    return s;
}


} // namespace mmc
