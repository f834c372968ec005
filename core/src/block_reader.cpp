// Checked block reads: runs of CMD18, single CMD17 reads for what a run
// could not vouch for.
#include "block_reader.h"

#include <algorithm>
#include <array>

#include "mmcbench/image_ops.h"

namespace mmc {

std::uint32_t CheckedReader::next(std::uint64_t first, std::uint32_t n, std::uint8_t* buf, const Reads& reads)
{
    const auto alone = [&](std::uint32_t i, Taken taken) {
        std::uint8_t* block = buf + std::size_t{i} * kBlockSize;
        Got got = readSingly(first + i, block, taken == Taken::compared ? block : nullptr, reads);
        got.index = i;
        got.taken = taken;
        if (reads.settled)
            reads.settled(got);
    };
    if (single_) {
        alone(0, Taken::single);
        return 1;
    }
    const RunOutcome run = reads.run ? reads.run(first, n, buf) : card_.readRun(first, n, buf);
    // One illegal R1 may be a damaged one.
    refusals_ = run.end == RunEnd::illegal ? refusals_ + 1 : 0;
    single_ = refusals_ >= kRunRefusals;
    std::uint32_t reached = 0;
    while (reached < n && run.blocks[reached] != BlockResult::notReached)
        ++reached;
    // A stream that ended in anything but the next start token: the block
    // before may be the start of a dead stream whose check bytes matched by
    // chance. So may the last block before a CMD12 not answered by a clean
    // R1 (none, or error bits). Read singly and compared.
    std::uint32_t doubtful = n; // none
    if (run.end == RunEnd::blockFailed && reached >= 2 && run.blocks[reached - 2] == BlockResult::ok &&
        run.blocks[reached - 1] != BlockResult::ok)
        doubtful = reached - 2;
    else if (run.stopR1 != 0x00 && reached == n && n > 0 && run.blocks[n - 1] == BlockResult::ok)
        doubtful = n - 1;
    for (std::uint32_t i = 0; i < reached; ++i) {
        if (i == doubtful) {
            if (!rules_.doubtfulLast)
                alone(i, Taken::compared);
        } else if (run.blocks[i] == BlockResult::ok) {
            if (reads.settled)
                reads.settled({i, Taken::run});
        } else {
            alone(i, run.blocks[i] == BlockResult::unproven ? Taken::compared : Taken::reread);
        }
    }
    if (doubtful < n && rules_.doubtfulLast)
        alone(doubtful, Taken::compared);
    if (reached == 0) { // refused before any block: the first one alone
        alone(0, Taken::single);
        reached = 1;
    }
    return reached;
}

CheckedReader::Got CheckedReader::readSingly(std::uint64_t block, std::uint8_t* into, const std::uint8_t* earlier,
                                             const Reads& reads)
{
    Got got;
    got.clean = false;
    const auto argument = card_.commandArgument(block * kBlockSize);
    if (!argument) {
        got.failedBefore = true;
        return got;
    }
    SectorBuffer sector;
    std::array<std::uint8_t, kBlockSize> before{};
    bool haveBefore = earlier != nullptr;
    if (earlier)
        std::copy_n(earlier, kBlockSize, before.begin());
    for (unsigned t = 0; t < rules_.tries; ++t) {
        const SectorRead r =
            reads.single ? reads.single(*argument, sector) : card_.readSector(*argument, sector, R1Rule::strict);
        if (r.result != ReadResult::ok || r.check == BlockCheck::failed) {
            got.failedBefore = true;
            continue;
        }
        if (r.check == BlockCheck::unproven) {
            doubleReads_ = true;
            if (!haveBefore || !std::equal(before.begin(), before.end(), sector.begin())) {
                got.failedBefore = got.failedBefore || haveBefore; // two reads that differ: one was wrong
                std::copy_n(sector.begin(), kBlockSize, before.begin());
                haveBefore = true;
                continue;
            }
        }
        std::copy_n(sector.begin(), kBlockSize, into);
        got.clean = true;
        return got;
    }
    return got;
}

} // namespace mmc
