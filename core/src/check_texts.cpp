// The words of the capacity check: one place for every text it shows.
#include <cmath>

#include "mmcbench/check.h"
#include "mmcbench/registers.h"
#include "mmcbench/text.h"

namespace mmc {

namespace {

// As a card's label counts: 1 GB is 10^9 bytes.
std::string labelSize(std::uint64_t blocks)
{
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
    const auto tenths = static_cast<std::int64_t>(std::llround(value * 10));
    return IntToStr(tenths / 10) + "." + IntToStr(tenths % 10) + " " + unit;
}

std::string blocks(std::uint64_t n) { return groupedDecimal(n) + (n == 1 ? " block" : " blocks"); }

std::string blockList(const std::vector<std::uint64_t>& list)
{
    std::string text;
    for (std::size_t i = 0; i < list.size() && i < 8; ++i)
        text += (i == 0 ? "" : ", ") + groupedDecimal(list[i]);
    if (list.size() > 8)
        text += " and " + groupedDecimal(list.size() - 8) + " more";
    return text;
}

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

bool refused(const CheckReport& r)
{
    return r.end != CheckEnd::done && r.end != CheckEnd::stopped && r.end != CheckEnd::restoreFailed &&
           r.end != CheckEnd::portLost && !(r.end == CheckEnd::cardBusy && r.backupKept);
}

bool restoreOnly(const CheckReport& r)
{
    return r.finding == CheckFinding::none && (r.end == CheckEnd::done || r.end == CheckEnd::restoreFailed);
}

} // namespace

std::vector<std::string> checkLines(const CheckReport& r)
{
    std::vector<std::string> lines;
    if (r.claimedBlocks != 0)
        lines.push_back("Card: " + std::string(familyName(r.family)) + ", claims " + labelSize(r.claimedBlocks) +
                        " (" + blocks(r.claimedBlocks) + ")");
    if (r.cidRead)
        lines.push_back(reportCID(Register16(r.cid.data(), 16), r.family != CardFamily::mmc));
    if (refused(r)) {
        lines.push_back("Nothing was written: " + refusal(r) + ".");
        if (r.end == CheckEnd::pendingRestore)
            lines.push_back("Its backup: " + r.pendingFile);
        return lines;
    }
    const std::uint64_t last = r.realBlocks == 0 ? 0 : r.realBlocks - 1;
    switch (r.finding) {
    case CheckFinding::none: break;
    case CheckFinding::genuine:
        lines.push_back("Genuine: every probe block across the claimed " + labelSize(r.claimedBlocks) +
                        " kept its own data. The whole card is usable.");
        break;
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
    if (r.restored != 0 || r.notStored != 0 || !r.restoreDiffers.empty()) {
        std::string line = "Put back: " + blocks(r.restored) + " read back as they were";
        if (r.notStored != 0)
            line += "; " + blocks(r.notStored) + " past the real end never held data";
        if (!r.restoreDiffers.empty())
            line += "; " + blocks(r.restoreDiffers.size()) + " read back otherwise (" + blockList(r.restoreDiffers) + ")";
        lines.push_back(line + ".");
    }
    if (r.end == CheckEnd::portLost)
        lines.push_back("The port failed: " + r.portError);
    if (r.end == CheckEnd::cardBusy)
        lines.push_back("The card stayed busy (MISO held low).");
    if (r.end == CheckEnd::stopped)
        lines.push_back(std::string(r.halted ? "Halted" : "Stopped") +
                        (r.backupKept ? " before the blocks written were put back." : " before any block was written."));
    if (r.backupKept)
        lines.push_back("The kept blocks stay in " + r.backupPath);
    else if (!r.backupError.empty())
        lines.push_back("The backup could not be removed: " + r.backupError);
    if (!restoreOnly(r))
        lines.push_back("Run " + hexBytes(r.runId.data(), 4) + ": wrote " + blocks(r.blocksWritten) + " (" +
                        binarySize(r.blocksWritten * kBlockSize) + ", " + binarySize(r.defeatBlocks * kBlockSize) +
                        " of them to push a write cache out), read " + blocks(r.blocksRead) + ", " +
                        groupedDecimal(r.roundTrips) + " round trips, " + IntToStr(std::llround(r.seconds)) + " s.");
    return lines;
}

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
        return "Check: genuine, " + labelSize(r.claimedBlocks) + (r.failedBlocks.empty() ? "" : ", with failed blocks");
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
    const auto seconds = static_cast<std::int64_t>(p.seconds);
    return std::string("check: ") + what + " " + groupedDecimal(p.done) + " of " + blocks(p.total) + ", " +
           IntToStr(seconds / 60) + ":" + (seconds % 60 < 10 ? "0" : "") + IntToStr(seconds % 60);
}

int checkExitCode(const CheckReport& r)
{
    if (r.signal != 0)
        return 128 + r.signal;
    if (refused(r))
        return 2;
    if (r.end != CheckEnd::done || !r.failedBlocks.empty())
        return 1;
    if (restoreOnly(r))
        return 0;
    return r.finding == CheckFinding::genuine ? 0 : 1;
}

} // namespace mmc
