// The words of the image operations: one place for every text they show.
#include <cmath>

#include "mmcbench/image_ops.h"
#include "mmcbench/registers.h"
#include "mmcbench/text.h"

namespace mmc {

namespace {

const char* opName(ImageOp op)
{
    switch (op) {
    case ImageOp::save: return "Save";
    case ImageOp::verify: return "Verify";
    case ImageOp::restore: return "Restore";
    }
    return "?";
}

std::string decimals(double value, int places)
{
    if (!(value > 0))
        value = 0;
    std::int64_t scale = 1;
    for (int i = 0; i < places; ++i)
        scale *= 10;
    const auto scaled = static_cast<std::int64_t>(std::llround(value * static_cast<double>(scale)));
    const std::string frac = IntToStr(scaled % scale);
    return IntToStr(scaled / scale) + "." + std::string(static_cast<std::size_t>(places) - frac.size(), '0') + frac;
}

std::string mibPerSecond(std::uint64_t blocks, double seconds)
{
    if (!(seconds > 0))
        return "speed not measurable";
    return decimals(static_cast<double>(blocks) * kBlockSize / 1048576.0 / seconds, 2) + " MiB/s";
}

std::string blocksText(std::uint64_t n) { return IntToStr(static_cast<std::int64_t>(n)) + (n == 1 ? " block" : " blocks"); }
std::string num(std::uint64_t n) { return IntToStr(static_cast<std::int64_t>(n)); }

std::string rangesText(const BlockRanges& ranges)
{
    std::string text;
    for (const auto& [first, last] : ranges)
        text += (text.empty() ? "" : ", ") + num(first) + (last != first ? "-" + num(last) : "");
    return text;
}

std::string refusalText(const ImageReport& r)
{
    switch (r.end) {
    case ImageEnd::notStarted: return "the card has not started: press init MMC first";
    case ImageEnd::noCapacity: return "CMD9 failed, the card's size is unknown";
    case ImageEnd::fileExists: return "'" + r.path + "' exists; --force (or the window's question) writes over it";
    case ImageEnd::fileProblem: return "'" + r.path + "': " + r.fileError;
    case ImageEnd::fileNotBlocks:
        return "'" + r.path + "' holds " + num(r.fileSize) + " bytes, not a whole number of 512-byte blocks";
    case ImageEnd::fileTooLarge:
        return "'" + r.path + "' holds " + num(r.fileSize) + " bytes, more than the card's " + num(r.capacity);
    case ImageEnd::rangeBeyondCard: return "the range runs past the card's end (" + blocksText(r.capacity / kBlockSize) + ")";
    case ImageEnd::rangeBeyondFile: return "the range runs past the file's end (" + blocksText(r.fileSize / kBlockSize) + ")";
    case ImageEnd::cardBusy: return "the card still holds its data line low";
    default: return {};
    }
}

// "R2: error, R2: out of range": the bits CMD13 set.
std::string statusText(const StatusAnswer& a)
{
    if (!a.read)
        return "no clean answer to CMD13";
    std::string text;
    for (const std::string& line : describeStatus(a.r1, a.second))
        text += (text.empty() ? "" : ", ") + line;
    return text;
}

std::string triesText(unsigned tries) { return tries > 1 ? " in " + IntToStr(tries) + " tries" : ""; }

// Why a restore stopped at r.refusedBlock.
std::string writeStopText(const ImageReport& r)
{
    if (r.refusal != RunEnd::blockFailed)
        return r.cardByte == kFill ? "no answer to the write command" + triesText(r.blockTries)
                                   : "write command answered " + IntToHex(r.cardByte, 2) + triesText(r.blockTries);
    const std::uint8_t status = r.cardByte & 0x1F;
    if (status == kDataWriteError) {
        std::string text = "write error (data response " + IntToHex(r.cardByte, 2) + "), card status: " +
                           statusText(r.status);
        if (r.cardWrote)
            text += "; the card says it wrote " + blocksText(*r.cardWrote) + " of that transfer";
        return text;
    }
    if (status == kDataCrcError)
        return "damaged on the wire" + triesText(r.blockTries) + " (the card answered CRC error, " +
               IntToHex(r.cardByte, 2) + ")";
    return "no data response" + triesText(r.blockTries);
}

} // namespace

std::string progressLine(const ImageProgress& p)
{
    std::string line = num(p.done) + " of " + blocksText(p.total) + ", " + mibPerSecond(p.done, p.seconds);
    if (p.done != 0 && p.seconds > 0 && p.total >= p.done) {
        const auto left = static_cast<std::int64_t>(p.seconds / static_cast<double>(p.done) *
                                                    static_cast<double>(p.total - p.done) + 0.5);
        const std::string ss = IntToStr(left % 60);
        line += ", " + IntToStr(left / 60) + ":" + (ss.size() < 2 ? "0" : "") + ss + " left";
    }
    return line;
}

std::vector<std::string> imageLines(const ImageReport& r)
{
    std::vector<std::string> lines;
    const std::string op = opName(r.op);
    if (const std::string why = refusalText(r); !why.empty())
        lines.push_back(op + " refused: " + why);
    if (r.end == ImageEnd::declined)
        lines.push_back(restoreDeclined());
    if (r.singleBlocks)
        lines.push_back("The card refused " + std::string(r.op == ImageOp::restore ? "CMD25" : "CMD18") +
                        " as illegal: one block a command");
    if (r.resent != 0)
        lines.push_back("Sent again after damage on the wire: " + blocksText(r.resent));
    if (r.end == ImageEnd::writeRefused)
        lines.push_back("Restore stopped at block " + num(r.refusedBlock) + ": " + writeStopText(r) +
                        "; blocks before it are written");
    if (r.end == ImageEnd::stayedBusy)
        lines.push_back("Restore stopped: the card stayed busy after block " + num(r.busyBlock) +
                        "; blocks before it are written");
    if (r.end != ImageEnd::writeRefused && r.status.asked && (!r.status.read || r.status.errors()))
        lines.push_back("Card status after the writes: " + statusText(r.status));
    if (r.end == ImageEnd::stopped)
        lines.push_back(op + (r.halted ? " halted" : " cancelled") + " after " + blocksText(r.done) +
                        (r.op == ImageOp::save ? ": the file is whole up to block " + num(r.first + r.done)
                         : r.op == ImageOp::restore ? ": the card holds the file up to block " + num(r.first + r.done)
                                                    : std::string()));
    if (r.failed != 0)
        lines.push_back("Unreadable after " + IntToStr(kImageRetries) + " tries: " + rangesText(r.failedRanges) +
                        (r.op == ImageOp::save ? " (zeros in the file, listed in " + badListPath(r.path) + ")" : ""));
    if (r.differing != 0)
        lines.push_back("Differing blocks: " + rangesText(r.differingRanges));
    for (const auto& d : r.differences)
        lines.push_back("Block " + num(d.block) + " differs first at byte " + IntToStr(d.byte) + ": card " +
                        IntToHex(d.card, 2) + ", file " + IntToHex(d.file, 2));
    lines.push_back(imageSummary(r));
    return lines;
}

std::string imageSummary(const ImageReport& r)
{
    std::string line = std::string(opName(r.op)) + " summary: " + blocksText(r.done) + " done";
    if (r.op == ImageOp::restore)
        line += ", " + num(r.checked) + " read back";
    line += ", " + num(r.failed) + " failed, " + num(r.differing) + " differing, " + decimals(r.seconds, 3) + " s, " +
            mibPerSecond(r.done, r.seconds) + ", " + num(r.roundTrips) + " round trips";
    return line;
}

std::string restoreQuestion(CardFamily family, std::uint64_t capacity, const std::string& path, std::uint64_t fileSize)
{
    return "Write '" + path + "' (" + num(fileSize) + " bytes, " + blocksText(fileSize / kBlockSize) + ") to the " +
           familyName(family) + " card of " + num(capacity) + " bytes? What the card holds there is lost.";
}

std::string restoreDeclined() { return "Restore declined: nothing written to the card"; }

int imageExitCode(const ImageReport& r)
{
    switch (r.end) {
    case ImageEnd::done: return r.failed != 0 || r.differing != 0 ? 1 : 0;
    case ImageEnd::stayedBusy: return 1; // the block it stayed busy after may be half written
    case ImageEnd::stopped:
    case ImageEnd::writeRefused:
    case ImageEnd::cardBusy: return r.done != 0 || r.op != ImageOp::restore ? 1 : 2;
    case ImageEnd::fileProblem: return r.done != 0 ? 1 : 2;
    default: return 2;
    }
}

} // namespace mmc
