// The words of the image operations: one place for every text they show.
#include <algorithm>
#include <cmath>

#include "mmcbench/image_ops.h"
#include "mmcbench/registers.h"
#include "mmcbench/text.h"

namespace mmc {

namespace {

// Turns the report of an image operation into lines of text, a one-line summary and an exit code,
// and a progress record into a status line. imageLines gathers the lines in order: why the
// operation was refused, what the card did oddly, where it stopped, which blocks failed or
// differed, the checksums, and last the line from imageSummary. The helpers before it word single
// parts, and an empty string from refusalText means there was no refusal. imageExitCode judges the
// same report on its own, so a new ImageEnd value needs a look at both switches. The report is
// read here and not changed.
const char* opName(ImageOp op)
{
    switch (op) {
    case ImageOp::save: return "Save";
    case ImageOp::verify: return "Verify";
    case ImageOp::restore: return "Restore";
    }
    return "?";
}

// Works in whole numbers: the value is scaled, rounded once and split, so a carry reaches the
// integer part. With 2 places, 2.05 becomes 205 and then "2.05", the fraction 5 padded with a
// zero, and 1.999 becomes 200 and "2.00". places must be at least 1, since the padding length is
// places less the digits of the fraction, which has at least one.
std::string decimals(double value, int places)
{
    // Written as a negated test so that NaN, which fails every comparison, becomes 0 as negative
    // values do.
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
    // Catches zero, negative and NaN times before the division.
    if (!(seconds > 0))
        return "speed not measurable";
    // 4096 blocks in 2 seconds are 2 MiB, shown as "1.00 MiB/s".
    return decimals(static_cast<double>(blocks) * kBlockSize / 1048576.0 / seconds, 2) + " MiB/s";
}

std::string blocksText(std::uint64_t n) { return IntToStr(static_cast<std::int64_t>(n)) + (n == 1 ? " block" : " blocks"); }
std::string num(std::uint64_t n) { return IntToStr(static_cast<std::int64_t>(n)); }

std::string rangesText(const BlockRanges& ranges)
{
    std::string text;
    // Both ends of a range belong to it, so 3 to 5 and 9 to 9 give "3-5, 9".
    for (const auto& [first, last] : ranges)
        text += (text.empty() ? "" : ", ") + num(first) + (last != first ? "-" + num(last) : "");
    return text;
}

// A file by its name in quotes; "-" as the stream it stands for.
std::string fileText(const std::string& path, ImageOp op)
{
    if (isStream(path))
        return op == ImageOp::save ? "standard output" : "standard input";
    return "'" + path + "'";
}

std::string refusalText(const ImageReport& r)
{
    // Ends that are no refusal, such as done, stopped or writeRefused, fall to the default and
    // give an empty string, which imageLines takes as nothing to say here.
    switch (r.end) {
    case ImageEnd::notStarted: return "the card has not started: press init MMC first";
    case ImageEnd::startFailed: return "init MMC did not start the card";
    case ImageEnd::noCapacity: return "CMD9 failed, the card's size is unknown";
    case ImageEnd::addressing:
        return "the OCR and the CSD disagree on how the card is addressed, read twice: nothing is read or written";
    case ImageEnd::fileExists: return "'" + r.path + "' exists; --force (or the window's question) writes over it";
    // A save's trouble lies with the path it writes to, so writtenPath is named when it is set and
    // the request's path otherwise.
    case ImageEnd::fileProblem: return fileText(r.writtenPath.empty() ? r.path : r.writtenPath, r.op) + ": " + r.fileError;
    // For this end fileError must hold a noun phrase for what the path is, as it is set into the
    // middle of the sentence.
    case ImageEnd::fileNotRegular: return "'" + r.path + "' is " + r.fileError + ", not a regular file";
    case ImageEnd::fileEmpty: return fileText(r.path, r.op) + " is empty: no block to " + (r.op == ImageOp::verify ? "compare" : "write");
    case ImageEnd::partExists:
        return "'" + r.writtenPath + "' exists: an interrupted save left it (--resume continues it) or another save "
               "is writing it";
    case ImageEnd::partMissing: return "'" + r.writtenPath + "' does not exist: there is no save to resume";
    // fileSize is the size of the part here: save stores the held blocks times the block size in
    // it before it returns this end.
    case ImageEnd::partTooLarge:
        return "'" + r.writtenPath + "' holds " + blocksText(r.fileSize / kBlockSize) + ", more than the range's end (block " +
               num(r.first + r.count) + ")";
    case ImageEnd::partUnlisted:
        return "'" + r.writtenPath + "' holds blocks and no list of the blocks its save could not read ('" +
               badListPath(r.writtenPath) + "'): its zeros cannot be told from failures; remove it and save again";
    case ImageEnd::rangeEmpty:
        return "the range holds no blocks: block " + num(r.first) + " is the " +
               (r.op == ImageOp::save ? "card's" : "file's") + " end";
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
    // Without a clean answer r1 and second mean nothing, so they are not decoded.
    if (!a.read)
        return "no clean answer to CMD13";
    std::string text;
    for (const std::string& line : describeStatus(a.r1, a.second))
        text += (text.empty() ? "" : ", ") + line;
    return text;
}

// Gives nothing for a single try, so callers can append it without a test of their own.
std::string triesText(unsigned tries) { return tries > 1 ? " in " + IntToStr(tries) + " tries" : ""; }

// Why a restore stopped at r.refusedBlock.
std::string writeStopText(const ImageReport& r)
{
    // Any refusal but a failed block means the write command itself was not accepted, so cardByte
    // is the answer to the command and not a data response. kFill there means that no answer came.
    if (r.refusal != RunEnd::blockFailed)
        return r.cardByte == kFill ? "no answer to the write command" + triesText(r.blockTries)
                                   : "write command answered " + IntToHex(r.cardByte, 2) + triesText(r.blockTries);
    // Only the low five bits of a data response carry meaning in SPI mode, so 0xED is compared as
    // 0x0D. The texts below still show the whole byte.
    const std::uint8_t status = r.cardByte & 0x1F;
    if (status == kDataWriteError) {
        std::string text = "write error (data response " + IntToHex(r.cardByte, 2) + "), card status: " +
                           statusText(r.status);
        // The card's own count is optional, and it covers that one transfer, not the whole
        // restore.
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
    const char* what = p.phase == ImagePhase::writing ? "writing " : p.phase == ImagePhase::readingBack ? "reading back " : "";
    // This return must stay ahead of the percentage below, which divides by the total.
    if (p.total == 0) // a stream: how far, not how much is left
        return what + groupedDecimal(p.done) + (p.done == 1 ? " block, " : " blocks, ") +
               binarySize(p.done * kBlockSize) + ", " + mibPerSecond(p.done, p.seconds);
    std::string line = what + groupedDecimal(p.done) + " of " + groupedDecimal(p.total) + (p.total == 1 ? " block" : " blocks");
    // Integer division rounds down, so 999 of 1000 blocks show 99% and 100% appears only once the
    // total is reached. The min keeps a done beyond the total from showing more than 100%.
    line += " (" + IntToStr(static_cast<std::int64_t>(std::min(p.done, p.total) * 100 / p.total)) + "%)";
    // Bytes in the total's unit: "0.6 of 32.0 MiB".
    const std::string total = binarySize(p.total * kBlockSize);
    // The unit keeps its leading space, which is why the names compared below start with one. This
    // relies on binarySize putting a space before its unit: without one, substr would throw.
    const std::string unit = total.substr(total.find(' '));
    const std::uint64_t unitBytes = unit == " KiB" ? 1ull << 10 : unit == " MiB" ? 1ull << 20 : unit == " GiB" ? 1ull << 30
                                    : unit == " TiB" ? 1ull << 40 : 1;
    // With a unit not in the list the amount is given in plain bytes, as a whole number without
    // decimals.
    line += ", " + (unitBytes == 1 ? IntToStr(static_cast<std::int64_t>(p.done * kBlockSize)) + " of " + total
                                   : decimals(static_cast<double>(p.done * kBlockSize) / static_cast<double>(unitBytes), 1) +
                                         " of " + total);
    line += ", " + mibPerSecond(p.done, p.seconds);
    // Without a block done or time passed there is no rate to go by, and a done beyond the total
    // would make the unsigned subtraction wrap.
    if (p.done != 0 && p.seconds > 0 && p.total >= p.done) {
        // Assumes the rest goes at the average pace so far; the 0.5 rounds to the nearest second.
        // 1000 of 4000 blocks in 25 seconds leave 75 seconds, shown as "1:15 left".
        const auto left = static_cast<std::int64_t>(p.seconds / static_cast<double>(p.done) *
                                                    static_cast<double>(p.total - p.done) + 0.5);
        const std::string ss = IntToStr(left % 60);
        // Minutes are not folded into hours: 3700 seconds read "61:40".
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
    // refusalText has no words for a declined restore, so this line does not come on top of a
    // refusal.
    if (r.end == ImageEnd::declined)
        lines.push_back(restoreDeclined());
    if (r.doubleReads)
        lines.push_back("This card's check bytes do not match its data: each block was read twice and taken only "
                        "when both reads agree");
    if (r.singleBlocks)
        lines.push_back("The card refused " + std::string(r.op == ImageOp::restore ? "CMD25" : "CMD18") +
                        " as illegal: one block a command");
    if (r.resent != 0)
        lines.push_back("Sent again after damage on the wire: " + blocksText(r.resent));
    // refusedBlock is the first block not known to be written; writeStopText tells a refused
    // command from a refused block.
    if (r.end == ImageEnd::writeRefused)
        lines.push_back("Restore stopped at block " + num(r.refusedBlock) + ": " + writeStopText(r) +
                        "; blocks before it are written");
    if (r.end == ImageEnd::stayedBusy)
        lines.push_back("Restore stopped: the card stayed busy after block " + num(r.busyBlock) +
                        "; blocks before it are written");
    // After a refused write the status belongs to the stop line above, where writeStopText adds it
    // for a write error, so it is not given a second time here.
    if (r.end != ImageEnd::writeRefused && r.status.asked && r.status.errors())
        lines.push_back("Card status after the writes: " + statusText(r.status));
    // An answer that was asked for and did not come clean gets its own line, as the card's state
    // after the writes is then not known.
    if (r.end != ImageEnd::writeRefused && r.status.asked && !r.status.read)
        lines.push_back("Card status after the writes: unknown, no clean answer to CMD13 in 3 tries");
    if (r.resumed != 0)
        lines.push_back("Resumed at block " + num(r.first + r.resumed) + ": '" + r.writtenPath +
                        "' held the blocks before it");
    if (r.end == ImageEnd::stopped) {
        // The first block not reached, counting those an earlier save left in the file: first 100,
        // 30 resumed and 20 done give 150, so blocks 100 to 149 are in.
        const std::uint64_t reached = r.first + r.resumed + r.done;
        std::string whole;
        if (r.op == ImageOp::save)
            whole = ": " + fileText(r.writtenPath, r.op) + " is whole up to block " + num(reached);
        else if (r.op == ImageOp::restore && r.checked == 0)
            whole = ": block " + num(reached) + " is the first not written";
        else if (r.op == ImageOp::restore) // stopped in the read-back
            whole = ": every block written, read back up to block " + num(r.first + r.checked);
        // halted is tested before the signal, so a run with both set says "halted". The count is
        // of this run's blocks, without the resumed ones.
        lines.push_back(op + (r.halted ? " halted" : r.signal != 0 ? " interrupted" : " cancelled") + " after " +
                        blocksText(r.done) + whole);
    }
    if (r.end == ImageEnd::nothingRead)
        lines.push_back("Save failed: no block could be read; '" + r.path + "' is left as it was, the zeros are in '" +
                        r.writtenPath + "'");
    if (r.end == ImageEnd::writeFailed)
        lines.push_back(op + " failed: " + fileText(r.writtenPath, r.op) + ": " + r.fileError + "; " +
                        (r.done != 0 ? "the blocks before block " + num(r.first + r.resumed + r.done) + " are in it"
                                     : std::string("no block is in it")));
    // The first matching note wins: a save with a list of bad blocks names it, a save to a stream
    // says stream, another save says file. Verify and restore wrote no zeros to the image, so they
    // add no note.
    if (r.failed != 0)
        lines.push_back("Unreadable after " + IntToStr(kImageRetries) + " tries: " + rangesText(r.failedRanges) +
                        (r.op == ImageOp::save && !r.badList.empty() ? " (zeros in the file, listed in " + r.badList + ")"
                         : r.op == ImageOp::save && isStream(r.path)  ? " (zeros in the stream)"
                         : r.op == ImageOp::save                      ? " (zeros in the file)"
                                                                      : ""));
    if (!r.badListError.empty())
        lines.push_back("The list of unreadable blocks is not written: " + r.badListError);
    if (r.end == ImageEnd::streamEnded) {
        const std::uint64_t at = r.first + r.done;
        // streamEnd set fileSize to the whole blocks plus the unfinished bytes, so the remainder
        // gives those bytes back: 1300 leaves 276, told as "ended 276 bytes into block 2".
        const std::uint64_t partial = r.fileSize % kBlockSize;
        const std::string where =
            partial != 0 ? "ended " + num(partial) + " bytes into block " + num(at) + ": not a whole number of 512-byte blocks"
            : r.done == 0 ? "ended before block " + num(r.first)
                          : "ended at block " + num(at) + ", before the range's end (block " + num(r.first + r.count) + ")";
        // With no block done the wording is "refused", otherwise "failed", the same split by which
        // imageExitCode returns 2 or 1 for this end.
        lines.push_back(r.done == 0 ? op + " refused: standard input " + where
                                    : op + " failed: standard input " + where + "; the blocks before it are " +
                                          (r.op == ImageOp::restore ? "written, not read back" : "compared"));
    }
    // When a cancel cut the count short, leftOver is a lower bound, hence "at least".
    if (r.leftOver != 0)
        lines.push_back(op + " failed: standard input held " + (r.leftOverCut ? "at least " : "") +
                        groupedDecimal(r.leftOver) + " bytes past the card's end (block " + num(r.first + r.count) +
                        "), " + (r.op == ImageOp::restore ? "not written" : "not compared"));
    if (r.readBackMismatch)
        lines.push_back("Read back: every block's CRC-32 matched what was written, but the SHA-256 of the blocks read "
                        "back is not that of the blocks written (" + r.writtenSha256 + ")");
    // The ranges take in the differing blocks in full, while the byte details that follow stop at
    // kShownDifferences.
    if (r.differing != 0)
        lines.push_back("Differing blocks: " + rangesText(r.differingRanges));
    for (const auto& d : r.differences)
        lines.push_back("Block " + num(d.block) + " differs first at byte " + IntToStr(d.byte) + ": card " +
                        IntToHex(d.card, 2) + ", file " + IntToHex(d.file, 2));
    if (!r.sha256.empty())
        lines.push_back("SHA-256 of the card's blocks " + num(r.first) + "+" + num(r.count) + ": " + r.sha256);
    if (!r.checksumList.empty())
        lines.push_back("Checksum of the file in " + r.checksumList);
    if (!r.checksumListError.empty())
        lines.push_back("The checksum file is not written: " + r.checksumListError + "; '" + r.path +
                        "' itself is whole");
    // Pushed whatever happened before, so the result has at least this line, and it is the last
    // one.
    lines.push_back(imageSummary(r));
    return lines;
}

std::string imageSummary(const ImageReport& r)
{
    // done leaves out resumed blocks, so the speed further on is reckoned from the blocks this run
    // handled.
    std::string line = std::string(opName(r.op)) + " summary: " +
                       (r.signal != 0 ? std::string("interrupted, ") : std::string()) + blocksText(r.done) + " done";
    if (r.op == ImageOp::restore)
        line += ", " + num(r.checked) + " read back";
    line += ", " + num(r.failed) + " failed, " + num(r.differing) + " differing, " + decimals(r.seconds, 3) + " s, " +
            mibPerSecond(r.done, r.seconds) + ", " + num(r.roundTrips) + " round trips";
    // The same condition as in imageLines: after a refused write the stop line has already told of
    // the card's trouble.
    if (r.end != ImageEnd::writeRefused && r.status.errors())
        line += ", the card reported errors";
    return line;
}

std::string restoreQuestion(const ImageReport& r, const std::optional<CardIdentity>& card)
{
    // For a file of known size fileBlocks has turned down sizes that are not whole blocks, so this
    // division leaves no remainder.
    const std::uint64_t blocks = r.fileSize / kBlockSize;
    return "Write '" + r.path + "' (" + binarySize(r.fileSize) + ", " + groupedDecimal(r.fileSize) + " bytes, " +
           groupedDecimal(blocks) + (blocks == 1 ? " block" : " blocks") + ") to the " + familyName(r.family) + " card" +
           (card ? " " + card->product + " (serial 0x" + IntToHex(card->serial, 8) + ")" : std::string()) + " of " +
           binarySize(r.capacity) + " (" + groupedDecimal(r.capacity) + " bytes)? What the card holds there is lost.";
}

std::string restoreDeclined() { return "Restore declined: nothing written to the card"; }

// Returns 0 for a full success, 1 when work was done but something is wrong with it, and 2 when
// the operation did not get to its work.
int imageExitCode(const ImageReport& r)
{
    // Comes before the switch, so a signal decides the code whatever the end was. It follows the
    // shell's convention: SIGINT, signal 2, gives 130.
    if (r.signal != 0)
        return 128 + r.signal;
    switch (r.end) {
    case ImageEnd::done:
        // Reaching the end is not enough: unreadable or differing blocks, data past the card's
        // end, card errors, a digest mismatch or a list that could not be written turn the code to
        // 1.
        return r.failed != 0 || r.differing != 0 || !r.badListError.empty() || r.status.errors() || r.leftOver != 0 ||
                       r.readBackMismatch || !r.checksumListError.empty()
                   ? 1
                   : 0;
    case ImageEnd::writeFailed:
    case ImageEnd::nothingRead:
    case ImageEnd::stayedBusy: return 1; // stayedBusy: the block it stayed busy after may be half written
    case ImageEnd::stopped:
    case ImageEnd::writeRefused:
    // A restore stopped with no block done gives 2, as no written block was counted. Save and
    // verify give 1 here even with nothing done.
    case ImageEnd::cardBusy: return r.done != 0 || r.op != ImageOp::restore ? 1 : 2;
    case ImageEnd::fileProblem:
    // Here done alone decides, for all three operations: a file that failed before its first block
    // counts as a refusal.
    case ImageEnd::streamEnded: return r.done != 0 ? 1 : 2;
    // The refusals and a declined restore end here, as would a new ImageEnd value without a case
    // of its own.
    default: return 2;
    }
}

} // namespace mmc
