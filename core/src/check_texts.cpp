// The words of the capacity check: one place for every text it shows.
#include <algorithm>
#include <cmath>

#include "mmcbench/check.h"
#include "mmcbench/registers.h"
#include "mmcbench/session.h"
#include "mmcbench/text.h"

namespace mmc {

namespace {

// As a card's label counts: 1 GB is 10^9 bytes.
std::string labelSize(std::uint64_t blocks)
{
    // Working in double avoids integer overflow when the block count is multiplied. The tests
    // below run from the largest unit down, so kB is what remains for sizes under a million bytes,
    // zero included.
    const double bytes = static_cast<double>(blocks) * kBlockSize;
    const char* unit = "kB";
    double value = bytes / 1e3;
    if (bytes >= 1e9) {
        unit = "GB";
        value = bytes / 1e9;
    } else if (bytes >= 1e6) {
        unit = "MB";
        value = bytes / 1e6;
    }
    // Rounding once to whole tenths and splitting them with integers keeps the two digits
    // consistent: 7,948,206,080 bytes is 7.948 GB, which becomes 79 tenths and prints as "7.9 GB".
    const auto tenths = static_cast<std::int64_t>(std::llround(value * 10));
    return IntToStr(tenths / 10) + "." + IntToStr(tenths % 10) + " " + unit;
}

std::string blocks(std::uint64_t n) { return groupedDecimal(n) + (n == 1 ? " block" : " blocks"); }

// Shows at most eight numbers in the order given, so a badly failing card cannot flood the line.
// Eleven entries give eight numbers and " and 3 more"; an empty list gives empty text.
std::string blockList(const std::vector<std::uint64_t>& list)
{
    std::string text;
    for (std::size_t i = 0; i < list.size() && i < 8; ++i)
        text += (i == 0 ? "" : ", ") + groupedDecimal(list[i]);
    if (list.size() > 8)
        text += " and " + groupedDecimal(list.size() - 8) + " more";
    return text;
}

// Gives a clause without a capital or full stop, because checkLines and checkSummary each put
// their own opening before it. Ends that are no refusal fall to the default and give empty text,
// so callers ask refused() first.
std::string refusal(const CheckReport& r)
{
    switch (r.end) {
    case CheckEnd::notStarted: return "the card has not started: press init MMC first";
    case CheckEnd::cardBusy: return "the card stays busy (MISO held low)";
    case CheckEnd::noCapacity: return "CMD9 failed, the card's claimed size is unknown";
    case CheckEnd::addressing: return "the OCR and the CSD disagree on how the card is addressed";
    case CheckEnd::noCid: return "CMD10 failed: without the CID the kept blocks cannot be named after the card";
    case CheckEnd::tooSmall: return "the card is too small to probe (" + blocks(r.claimedBlocks) + ")";
    case CheckEnd::unreadable:
        return "blocks " + blockList(r.failedBlocks) + " could not be read, so they could not be kept";
    case CheckEnd::backupFailed: return "the kept blocks could not be stored: " + r.backupError;
    case CheckEnd::pendingRestore:
        return "an earlier check of this card was interrupted and its blocks are not back yet";
    case CheckEnd::foreignBackup:
        return "the backup belongs to another card (its CID or its size differs from this card's)";
    case CheckEnd::backupUnreadable: return "the backup '" + r.backupPath + "' is refused: " + r.backupError;
    default: return {};
    }
}

// Busy is the one end that counts both ways. It is a refusal only while no backup is kept and the
// surface pass has not run; after either, the run did real work and its results must still be
// shown. An end added to the enum counts as a refusal until it is listed here, and then needs a
// text in refusal().
bool refused(const CheckReport& r)
{
    return r.end != CheckEnd::done && r.end != CheckEnd::stopped && r.end != CheckEnd::restoreFailed &&
           r.end != CheckEnd::portLost && !(r.end == CheckEnd::cardBusy && (r.backupKept || r.surface.ran));
}

// Recognises a run that only put kept blocks back: it ended normally or with a failed restore, yet
// judged nothing about the card. Such a run gets its own summary, no "Run" line, and can exit with
// 0 without a genuine finding.
bool restoreOnly(const CheckReport& r)
{
    return r.finding == CheckFinding::none && (r.end == CheckEnd::done || r.end == CheckEnd::restoreFailed);
}


// A time as the figures need it: "0.41 ms", "3.4 ms", "41 ms", "1.2 s".
std::string duration(double seconds)
{
    const double ms = seconds * 1e3;
    auto fixed = [](double v, int places) {
        // Only one or two places are handled: two scale by 100, and any other value scales by 10.
        std::int64_t scale = places == 2 ? 100 : 10;
        const auto scaled = std::llround(v * static_cast<double>(scale));
        std::string frac = IntToStr(scaled % scale);
        // The remainder loses its leading zeros as a number, so they are put back: 0.05 with two
        // places scales to 5, and "5" is padded to "05" to give "0.05". The remainder is below the
        // scale, so for one or two places the pad count cannot go negative.
        frac.insert(0, static_cast<std::size_t>(places) - frac.size(), '0');
        return IntToStr(scaled / scale) + "." + frac;
    };
    // The unit and precision are picked from the unrounded time, so 0.996 ms is still shown with
    // two places, as "1.00 ms".
    if (ms < 1)
        return fixed(ms, 2) + " ms";
    if (ms < 10)
        return fixed(ms, 1) + " ms";
    if (ms < 1000)
        return IntToStr(std::llround(ms)) + " ms";
    return fixed(seconds, 1) + " s";
}

std::string mibPerSecond(double bytesPerSecond)
{
    // Rounds to whole hundredths before splitting. A rate of 3.05 MiB/s becomes 305, whose
    // remainder 5 needs the zero added below to read "3.05" and not "3.5".
    const auto hundredths = std::llround(bytesPerSecond / 1048576.0 * 100);
    const std::string frac = IntToStr(hundredths % 100);
    return IntToStr(hundredths / 100) + "." + (frac.size() < 2 ? "0" : "") + frac + " MiB/s";
}

std::string rangeList(const CheckRanges& ranges)
{
    std::string text;
    for (std::size_t i = 0; i < ranges.size() && i < 8; ++i) {
        // Both ends of a range are inclusive, so equal ends mean one block and print as a single
        // number.
        const auto& [first, last] = ranges[i];
        text += (i == 0 ? "" : ", ") + groupedDecimal(first) + (first == last ? "" : " to " + groupedDecimal(last));
    }
    if (ranges.size() > 8)
        text += " and " + groupedDecimal(ranges.size() - 8) + " more ranges";
    return text;
}

// Adds one for each range because the last block belongs to it: 5 to 7 is three blocks. Ranges
// that overlapped would have their shared blocks counted twice.
std::uint64_t rangeBlocks(const CheckRanges& ranges)
{
    std::uint64_t n = 0;
    for (const auto& [first, last] : ranges)
        n += last - first + 1;
    return n;
}

// Needs a valid index and a region of at least one block, since the last block is first + count -
// 1: a region at 100 with 100 blocks reads "100 to 199". An empty region would name a last block
// before its first.
std::string regionText(const SurfaceReport& s, std::size_t k)
{
    const SurfaceRegion& g = s.regions[k];
    return "region " + IntToStr(static_cast<std::int64_t>(k)) + ", blocks " + groupedDecimal(g.first) + " to " +
           groupedDecimal(g.first + g.count - 1);
}

// "Read: 3.41 MiB/s median over 64 regions, slowest 2.90 MiB/s (region 12, blocks ...)."
std::string rateLine(const std::string& what, const SurfaceReport& s, double SurfaceRegion::*rate)
{
    std::vector<double> rates;
    // The slowest region is remembered by index, because sorting the rates below loses which
    // region each came from.
    std::size_t slowest = 0;
    for (std::size_t k = 0; k < s.regions.size(); ++k) {
        // Regions without a positive rate are left out of the median, the count and the slowest.
        // Writing the test as a negation also drops a NaN, which would break the ordering
        // std::sort relies on.
        if (!(s.regions[k].*rate > 0))
            continue;
        // The first rate accepted always sets the index. Region 0 may have been skipped, and
        // comparing with its zero rate would never let a measured region become the slowest.
        if (rates.empty() || s.regions[k].*rate < s.regions[slowest].*rate)
            slowest = k;
        rates.push_back(s.regions[k].*rate);
    }
    // Empty text tells surfaceLines to leave the line out; it also keeps the median from indexing
    // an empty vector.
    if (rates.empty())
        return {};
    std::sort(rates.begin(), rates.end());
    const std::size_t n = rates.size();
    // With an even count the two middle rates are averaged: 2, 3, 5 and 9 give 4.
    const double median = n % 2 == 1 ? rates[n / 2] : (rates[n / 2 - 1] + rates[n / 2]) / 2;
    return what + mibPerSecond(median) + " median over " + groupedDecimal(n) + (n == 1 ? " region" : " regions") +
           ", slowest " + mibPerSecond(s.regions[slowest].*rate) + " (" + regionText(s, slowest) + ").";
}

std::string claimsLine(const SurfaceReport& s)
{
    const SpeedClaims& c = s.claims;
    std::string line = "Card claims: ";
    if (!c.sdStatusRead) {
        line += "none that could be read (no SD status)";
    } else {
        std::vector<std::string> parts;
        parts.push_back(c.speedClass ? "speed class " + IntToStr(*c.speedClass) : "a reserved speed class code");
        // A zero grade or class is left out, while the speed class and AU entries always appear,
        // with a wording of their own when they hold no value.
        if (c.uhsSpeedGrade != 0)
            parts.push_back("UHS speed grade " + IntToStr(c.uhsSpeedGrade));
        if (c.videoSpeedClass != 0)
            parts.push_back("video speed class V" + IntToStr(c.videoSpeedClass));
        parts.push_back(c.auBytes ? "AU " + binarySize(*c.auBytes) : "no AU size");
        for (std::size_t i = 0; i < parts.size(); ++i)
            line += (i == 0 ? "" : ", ") + parts[i];
    }
    // The clock's limit is added whether or not the SD status was read, so the measured rates can
    // be compared with what the wire allows.
    if (c.clockHz > 0)
        line += "; the SPI clock allows " + mibPerSecond(c.wireBytesPerSecond) + " (" +
                clockText(static_cast<std::uint32_t>(c.clockHz)) + ")";
    return line + ".";
}

// The full check's lines: the surface, the rates, the write latency, the claims.
void surfaceLines(const CheckReport& r, std::vector<std::string>& lines)
{
    const SurfaceReport& s = r.surface;
    if (!s.ran)
        return;
    // Slow blocks are a separate tally, not a fourth outcome: they are left out of the sum below,
    // so a block that was both good and slow is not counted twice.
    std::uint64_t good = 0, retried = 0, failed = 0, slow = 0;
    for (const SurfaceRegion& g : s.regions) {
        good += g.good;
        retried += g.retried;
        failed += g.failed;
        slow += g.slow;
    }
    const std::uint64_t read = good + retried + failed;
    // A pass that ended before its first block has no figures, so the claims and pattern lines are
    // skipped as well.
    if (read == 0)
        return;
    // The short form appears only when the whole surface was covered; a partial pass shows "N of M
    // blocks" so that it cannot be taken for a full one.
    lines.push_back("Surface: " + (read == s.blocks ? blocks(read) : groupedDecimal(read) + " of " + blocks(s.blocks)) +
                    " read: " + groupedDecimal(good) + " good, " + groupedDecimal(retried) + " retried, " +
                    groupedDecimal(failed) + " failed, " + groupedDecimal(slow) + " slow (over " +
                    duration(s.slowSeconds) + ").");
    if (!s.failed.empty())
        lines.push_back("Failed (no clean read in 3 tries): blocks " + rangeList(s.failed) + ".");
    if (!s.retried.empty())
        lines.push_back("Retried (read clean again): blocks " + rangeList(s.retried) + ".");
    if (!s.slow.empty())
        lines.push_back("Slow: blocks " + rangeList(s.slow) + ".");
    for (std::size_t k = 0; k < s.regions.size(); ++k)
        if (s.regions[k].pastRealEnd) {
            // The first marked region and everything after it are counted together, then the loop
            // ends. With 64 regions and the first mark at index 40, this reports 24. It relies on
            // the marked regions forming the tail of the list.
            const std::size_t n = s.regions.size() - k;
            lines.push_back("Past the real end: " + groupedDecimal(n) + (n == 1 ? " region" : " regions") +
                            ", from block " + groupedDecimal(s.regions[k].first) +
                            ", read without error but hold no data of their own.");
            break;
        }
    if (const std::string line = rateLine("Read: ", s, &SurfaceRegion::readBytesPerSecond); !line.empty())
        lines.push_back(line);
    if (const std::string line =
            rateLine(s.destructive ? "Write (every block): " : "Write (64-block samples by CMD25): ", s,
                     &SurfaceRegion::writeBytesPerSecond);
        !line.empty())
        lines.push_back(line);
    // Without samples there are no latencies to print. If the pass was not destructive and a
    // backup error is set, that error is given as the reason instead.
    if (s.latency.samples != 0)
        lines.push_back("Write latency from CMD24 to release: median " + duration(s.latency.median) +
                        ", 99th percentile " + duration(s.latency.p99) + ", max " + duration(s.latency.max) +
                        " over " + blocks(s.latency.samples) + ".");
    else if (!s.destructive && !r.backupError.empty())
        lines.push_back("Writes were not timed: the blocks they need could not be kept: " + r.backupError + ".");
    // A single AU has nothing to be compared with, so naming a worst one takes at least two.
    if (s.perAu.size() > 1) {
        std::vector<const AuLatency*> worst;
        for (const AuLatency& a : s.perAu)
            worst.push_back(&a);
        // Sorting pointers leaves the report untouched and copies no entries. The stable sort
        // keeps AUs with equal maxima in their original order, so the same report always gives the
        // same lines.
        std::stable_sort(worst.begin(), worst.end(),
                         [](const AuLatency* a, const AuLatency* b) { return a->latency.max > b->latency.max; });
        // Only AUs with a stall worth naming: a max over twice the median of all.
        for (std::size_t i = 0; i < worst.size() && i < 3 && worst[i]->latency.max > 2 * s.latency.median; ++i)
            lines.push_back("Worst AU " + groupedDecimal(worst[i]->au) + " (from block " +
                            groupedDecimal(worst[i]->firstBlock) + "): max " + duration(worst[i]->latency.max) +
                            ", 99th percentile " + duration(worst[i]->latency.p99) + ", median " +
                            duration(worst[i]->latency.median) + " over " +
                            blocks(worst[i]->latency.samples) + ".");
    }
    lines.push_back(claimsLine(s));
    if (s.destructive) {
        // The claim that every block matched needs both no differences and a complete pass. An
        // incomplete pass without differences adds nothing here; when it was stopped, checkLines
        // says that the pattern covers only part of the card.
        if (s.differs.empty() && s.complete)
            lines.push_back("Pattern: every block was written and read back as written. The card's data is gone.");
        else if (!s.differs.empty())
            lines.push_back("Pattern: " + blocks(rangeBlocks(s.differs)) + " read back otherwise (blocks " +
                            rangeList(s.differs) + "). The card's data is gone.");
    }
}

} // namespace

// Builds the report from top to bottom: the card's identity, then either a refusal and an early
// return, or the finding, the restore result, the surface figures, how the run ended and its
// totals. Each part is added only when the report holds something for it.
std::vector<std::string> checkLines(const CheckReport& r)
{
    std::vector<std::string> lines;
    if (r.claimedBlocks != 0)
        lines.push_back("Card: " + std::string(familyName(r.family)) + ", claims " + labelSize(r.claimedBlocks) +
                        " (" + blocks(r.claimedBlocks) + ")");
    if (r.cidRead)
        lines.push_back(reportCID(Register16(r.cid.data(), 16), r.family != CardFamily::mmc));
    // Returning here matters: the finding, usable size and totals below would otherwise be worded
    // for a check that never got going.
    if (refused(r)) {
        lines.push_back("Nothing was written: " + refusal(r) + ".");
        if (r.end == CheckEnd::pendingRestore)
            lines.push_back("Its backup: " + r.pendingFile);
        return lines;
    }
    // The guard for zero keeps the unsigned subtraction from wrapping to a huge block number when
    // no real size was found.
    const std::uint64_t last = r.realBlocks == 0 ? 0 : r.realBlocks - 1;
    switch (r.finding) {
    case CheckFinding::none: break;
    case CheckFinding::genuine:
        lines.push_back("Genuine: every probe block across the claimed " + labelSize(r.claimedBlocks) +
                        " kept its own data. The whole card is usable.");
        break;
    // The real size is the divisor of the address: with 1000 real blocks, a write to block 1003
    // lands on block 3.
    case CheckFinding::wraps:
        lines.push_back("Counterfeit: the card claims " + labelSize(r.claimedBlocks) + " but holds only " +
                        labelSize(r.realBlocks) + ". Past block " + groupedDecimal(last) +
                        " the addresses wrap: data written there overwrites the start of the card (block B lands "
                        "on block B mod " + groupedDecimal(r.realBlocks) + ").");
        break;
    case CheckFinding::drops:
    case CheckFinding::junk: {
        const std::string what = r.finding == CheckFinding::drops
                                     ? "is lost: it reads back as zeros or old data"
                                     : "is lost: it reads back as junk";
        // An exact result can name the last good block as the limit. Otherwise the limit is only
        // bracketed, so the text says "about" and names both the last block known to keep data and
        // the first known to lose it.
        if (r.exact)
            lines.push_back("Counterfeit: the card claims " + labelSize(r.claimedBlocks) + " but holds only " +
                            labelSize(r.realBlocks) + ". Data written past block " + groupedDecimal(last) + " " + what + ".");
        else
            lines.push_back("Counterfeit: the card claims " + labelSize(r.claimedBlocks) + " but holds only about " +
                            labelSize(r.realBlocks) + ": blocks 0 to " + groupedDecimal(last) +
                            " keep their data, block " + groupedDecimal(r.firstBadBlock) +
                            " and those after it do not. Data written there " + what + ".");
        break;
    }
    }
    if (r.finding != CheckFinding::none && r.finding != CheckFinding::genuine)
        lines.push_back("Usable: " + labelSize(r.realBlocks) + ", blocks 0 to " + groupedDecimal(last) +
                        ". Use it only as a card of that size (a partition ending at block " + groupedDecimal(last) +
                        "), or not at all.");
    if (r.cacheFound)
        lines.push_back("A write cache hid the loss: the blocks read back right at first, and wrong after " +
                        binarySize(r.defeatBlocks * kBlockSize) + " more had been written.");
    if (!r.failedBlocks.empty())
        lines.push_back("Not read or written reliably: " + blocks(r.failedBlocks.size()) + " (" +
                        blockList(r.failedBlocks) + ").");
    // Any one of the three results brings up the line, so a restore in which no block matched
    // still shows, as "0 blocks read back as they were" with the differing ones listed.
    if (r.restored != 0 || r.notStored != 0 || !r.restoreDiffers.empty()) {
        std::string line = "Put back: " + blocks(r.restored) + " read back as they were";
        if (r.notStored != 0)
            line += "; " + blocks(r.notStored) + " past the real end never held data";
        if (!r.restoreDiffers.empty())
            line += "; " + blocks(r.restoreDiffers.size()) + " read back otherwise (" + blockList(r.restoreDiffers) + ")";
        lines.push_back(line + ".");
    }
    surfaceLines(r, lines);
    if (r.end == CheckEnd::portLost)
        lines.push_back("The port failed: " + r.portError);
    // A busy card that counts as a refusal has already returned above, so this line is only for
    // one that got stuck after a backup was kept or the surface pass had run.
    if (r.end == CheckEnd::cardBusy)
        lines.push_back("The card stayed busy (MISO held low).");
    // The order of the cases decides the wording. A kept backup comes first, since blocks still
    // waiting to be put back matter more than the phase in which the run stopped.
    if (r.end == CheckEnd::stopped)
        lines.push_back(std::string(r.halted ? "Halted" : "Stopped") +
                        (r.backupKept         ? " before the blocks written were put back."
                         : !r.surface.ran     ? " before any block was written."
                         : r.surface.destructive ? " during the full check: the pattern covers only part of the card."
                                              : " during the full check; every block written was put back."));
    // A backup error is read as a failed removal only when no backup is kept and the surface pass
    // did not run. After a surface pass the same field can explain untimed writes, which
    // surfaceLines reports.
    if (r.backupKept)
        lines.push_back("The kept blocks stay in " + r.backupPath);
    else if (!r.backupError.empty() && !r.surface.ran)
        lines.push_back("The backup could not be removed: " + r.backupError);
    if (!restoreOnly(r))
        lines.push_back("Run " + hexBytes(r.runId.data(), 4) + ": wrote " + blocks(r.blocksWritten) + " (" +
                        binarySize(r.blocksWritten * kBlockSize) + ", " + binarySize(r.defeatBlocks * kBlockSize) +
                        " of them to push a write cache out), read " + blocks(r.blocksRead) + ", " +
                        groupedDecimal(r.roundTrips) + " round trips, " + IntToStr(std::llround(r.seconds)) + " s.");
    return lines;
}

// Condenses the report to one line, and the order of the tests matters. Refusals go first because
// a busy card can be one, and a failed restore goes before restoreOnly(), which accepts that end
// too and would report the blocks as put back.
std::string checkSummary(const CheckReport& r)
{
    if (refused(r))
        return "Check refused: " + refusal(r);
    if (r.end == CheckEnd::stopped || r.end == CheckEnd::portLost || r.end == CheckEnd::cardBusy)
        return r.backupKept ? "Check stopped: blocks are not back yet" : "Check stopped";
    if (r.end == CheckEnd::restoreFailed)
        return "Check: blocks did not read back as kept; the backup stays";
    if (restoreOnly(r))
        return "Blocks put back: " + groupedDecimal(r.restored);
    switch (r.finding) {
    case CheckFinding::genuine:
        return "Check: genuine, " + labelSize(r.claimedBlocks) +
               (r.failedBlocks.empty() && r.surface.failed.empty() ? "" : ", with failed blocks") +
               (r.surface.differs.empty() ? "" : ", with blocks that read back otherwise");
    case CheckFinding::wraps:
    case CheckFinding::drops:
    case CheckFinding::junk:
        return "Check: counterfeit, " + labelSize(r.realBlocks) + " real of " + labelSize(r.claimedBlocks) + " claimed";
    case CheckFinding::none: break;
    }
    return "Check ended";
}

std::string checkProgressLine(const CheckProgress& p)
{
    const char* what = "reading";
    switch (p.phase) {
    case CheckProgress::Phase::reading: what = "reading and keeping"; break;
    case CheckProgress::Phase::writing: what = "writing signatures to"; break;
    case CheckProgress::Phase::flushing: what = "pushing a write cache out:"; break;
    case CheckProgress::Phase::readingBack: what = "reading back"; break;
    case CheckProgress::Phase::restoring: what = "putting back"; break;
    case CheckProgress::Phase::surface: what = "reading the surface:"; break;
    case CheckProgress::Phase::timing: what = "timing writes to"; break;
    case CheckProgress::Phase::patterning: what = "writing and reading back every block:"; break;
    }
    // Fractions of a second are cut off, not rounded, and minutes run on past an hour: 125.9 s
    // shows as "2:05" and 3725 s as "62:05".
    const auto seconds = static_cast<std::int64_t>(p.seconds);
    return std::string("check: ") + what + " " + groupedDecimal(p.done) + " of " + blocks(p.total) + ", " +
           IntToStr(seconds / 60) + ":" + (seconds % 60 < 10 ? "0" : "") + IntToStr(seconds % 60);
}

// Maps the report to a process status: 0 for a genuine card or a completed restore, 1 for a bad
// card or a run with trouble, 2 for a refusal.
int checkExitCode(const CheckReport& r)
{
    // A signal outranks every other result and follows the shell convention of 128 plus its
    // number, so SIGINT, number 2, gives 130.
    if (r.signal != 0)
        return 128 + r.signal;
    if (refused(r))
        return 2;
    // This comes before both ways to return 0, so a genuine finding or a finished restore with
    // failed or differing blocks still exits with 1.
    if (r.end != CheckEnd::done || !r.failedBlocks.empty() || !r.surface.failed.empty() || !r.surface.differs.empty())
        return 1;
    if (restoreOnly(r))
        return 0;
    return r.finding == CheckFinding::genuine ? 0 : 1;
}

} // namespace mmc
