// The sector buttons: read a sector, read the next, scan, write the test block.
#include <algorithm>

#include "mmcbench/registers.h"
#include "mmcbench/session.h"
#include "mmcbench/text.h"

namespace mmc {

namespace {

constexpr std::uint32_t kBlockStep = 0x200;
constexpr unsigned kNextSectorTries = 10;
constexpr unsigned kScanTriesPerBlock = 2;
constexpr unsigned kScanErrorLimit = 3; // the scan stops once the count is above this
constexpr unsigned kReadBackRetries = 3; // a read-back whose check bytes disagree is read again

} // namespace

std::string Session::unreachableText() const
{
    return "Read refused: address " + IntToHex(cardAddress_, 4) +
           (card_.kind().blockAddressed() ? " is at or past 2 TiB, beyond any block number"
                                          : " is at or past 4 GiB, beyond this byte-addressed card");
}

SectorRead Session::readInto(std::uint32_t argument, SectorBuffer& buffer, R1Rule rule)
{
    const SectorRead r = card_.readSector(argument, buffer, rule);
    if (r.result == ReadResult::noData || r.result == ReadResult::errorToken) {
        // A scan leaves this status standing; the other reads word their own.
        out_.setStatus("Received error: " + IntToStr(r.cardByte));
        out_.addLogLine("error received after " + IntToStr(static_cast<std::int64_t>(r.waited)) + " rcv loops");
    }
    return r;
}

SectorRead Session::readBlock()
{
    const auto argument = card_.commandArgument(cardAddress_);
    if (!argument)
        return {ReadResult::unreachable, 0};
    return readInto(*argument, sectorBuffer_);
}

namespace {

std::string crcPair(const SectorRead& r)
{
    return "card sent " + IntToHex(r.crcSent, 4) + ", data gives " + IntToHex(r.crcData, 4);
}

// Why a read failed, without the "Read failed: " in front.
std::string reasonText(const SectorRead& r)
{
    switch (r.result) {
    case ReadResult::commandRefused: return "command refused, answer " + IntToStr(r.cardByte);
    case ReadResult::noData: return "no data token";
    case ReadResult::errorToken: return "error token " + IntToStr(r.cardByte);
    case ReadResult::crcError: return "CRC error, " + crcPair(r);
    case ReadResult::unreachable: return "address out of reach";
    case ReadResult::ok: break;
    }
    return {};
}

// With CRC off the card need not send good check bytes: said, not failed.
std::string mismatchLine(const SectorRead& r) { return "Check bytes do not match the data: " + crcPair(r); }

// value with `decimals` digits after the point, rounded: "1.234", "976.9".
std::string fixed(double value, int decimals)
{
    std::int64_t scale = 1;
    for (int i = 0; i < decimals; ++i)
        scale *= 10;
    if (!(value > 0))
        value = 0; // a clock that went backwards, or no time at all
    const auto scaled = static_cast<std::int64_t>(value * static_cast<double>(scale) + 0.5);
    const std::string frac = IntToStr(scaled % scale);
    return IntToStr(scaled / scale) + "." + std::string(static_cast<std::size_t>(decimals) - frac.size(), '0') + frac;
}

} // namespace

std::string Session::failureText(const SectorRead& r) const
{
    if (r.result == ReadResult::unreachable)
        return unreachableText();
    if (r.result == ReadResult::ok)
        return {};
    return "Read failed: " + reasonText(r);
}

std::string scanSummary(const ScanCounts& c, std::uint64_t lastAddress, double seconds, ScanEnd end)
{
    const char* why = end == ScanEnd::cardEnd ? ", ended at the card's end"
                      : end == ScanEnd::stopped ? ", stopped"
                                                : ", ended at the failed-read limit";
    std::string line = "Scan summary: last address " + IntToHex(lastAddress, 4) + ", " + IntToStr(c.blocksRead) +
                       " blocks read, " +
                       (c.pastEnd != 0 ? IntToStr(c.pastEnd) + (c.pastEnd == 1 ? " read" : " reads") + " past the end, "
                                       : std::string()) +
                       IntToStr(c.failedReads) + " failed reads, " + IntToStr(c.crcMismatches) +
                       " CRC disagreements, " + fixed(seconds, 3) + " s, ";
    if (!(seconds > 0.0))
        return line + "speed not measurable" + why;
    return line + fixed(static_cast<double>(c.blocksRead) * kBlockSize / 1024.0 / seconds, 1) + " KiB/s" + why;
}

void Session::Button9Click(const Boxes& boxes)
{
    out_.clearLog();
    cardAddress_ = addressFromBoxes(boxes);
    // Edit5 in front once it is part of the address.
    const std::string request = "read sector " + (StrToInt(boxes.Edit5) != 0 ? boxes.Edit5 : std::string()) +
                                boxes.Edit4 + boxes.Edit3 + boxes.Edit2 + " address " + IntToHex(cardAddress_, 4);
    out_.addLogLine(request);
    const SectorRead r = readBlock();
    if (r.result != ReadResult::ok) {
        // No dump: the buffer holds an earlier block, not this one.
        out_.setStatus(failureText(r));
        if (r.result == ReadResult::commandRefused && r.cardByte != kFill)
            out_.addLogLine("R1 bits: " + r1Bits(r.cardByte));
        return;
    }
    for (unsigned line = 0; line < 16; ++line)
        out_.addLogLine(dumpLine(sectorBuffer_.data() + line * 32));
    if (r.crcMismatch)
        out_.addLogLine(mismatchLine(r));
    out_.setStatus(request);
}

void Session::Button21Click()
{
    cardAddress_ += kBlockStep; // carries on into bit 24 and beyond
    showAddressInBoxes(out_, cardAddress_);
    out_.clearLog();
    out_.addLogLine("Reading address " + IntToHex(cardAddress_, 4));
    SectorRead r{};
    for (unsigned tries = 0; tries < kNextSectorTries; ++tries) {
        r = readBlock();
        if (r.result == ReadResult::ok) {
            if (r.crcMismatch)
                out_.addLogLine(mismatchLine(r));
            return;
        }
        if (r.result == ReadResult::unreachable)
            break; // the same address every try
    }
    out_.setStatus(failureText(r));
}

namespace {

// Out of range (the parameter or address error bit), or no command argument
// reaches the address: a read past the card's end, not a failed one.
bool pastTheEnd(const SectorRead& r)
{
    return r.result == ReadResult::unreachable ||
           (r.result == ReadResult::commandRefused && r.cardByte != kFill &&
            (r.cardByte & (r1::kParameterError | r1::kAddressError)));
}

} // namespace

void Session::Button17Click()
{
    // The stop is forgotten when the scan ends, not when it starts: the
    // operator may ask for it before the scan has begun.
    struct ForgetStop {
        std::atomic<bool>& flag;
        ~ForgetStop() { flag.store(false, std::memory_order_relaxed); }
    } forget{stopRequested_};
    cardAddress_ = 0;
    unsigned errors = 0;
    std::uint32_t blocks = 0;
    ScanCounts counts;
    SectorRead last{ReadResult::ok};
    const auto started = clock_();
    auto summary = [&](ScanEnd end) {
        const std::chrono::duration<double> elapsed = clock_() - started;
        counts.failedReads = errors - counts.pastEnd;
        out_.addLogLine(scanSummary(counts, cardAddress_, elapsed.count(), end));
    };
    for (;;) {
        if (stopRequested_.load(std::memory_order_relaxed)) {
            out_.addLogLine("Scan stopped at " + IntToHex(cardAddress_, 4));
            summary(ScanEnd::stopped);
            return;
        }
        cardAddress_ += kBlockStep; // the first block read is 512, not 0
        out_.scanProgress(cardAddress_, blocks, errors);
        for (unsigned tries = 0; tries < kScanTriesPerBlock; ++tries) {
            const SectorRead r = readBlock();
            last = r;
            if (r.crcMismatch)
                ++counts.crcMismatches;
            if (r.result == ReadResult::ok) {
                ++counts.blocksRead;
                if (r.crcMismatch)
                    out_.addLogLine("Read " + IntToHex(cardAddress_, 4) + ": " + mismatchLine(r));
                break;
            }
            out_.addLogLine("Read " + IntToHex(cardAddress_, 4) + " errs: " + IntToStr(errors));
            ++errors; // past the end too: the same limit ends the scan there
            if (pastTheEnd(r))
                ++counts.pastEnd;
        }
        ++blocks;
        if (errors > kScanErrorLimit) {
            summary(pastTheEnd(last) ? ScanEnd::cardEnd : ScanEnd::errorLimit);
            return;
        }
    }
}

namespace {

// Blank or the test pattern: nothing of the operator's to lose.
bool expendable(const SectorBuffer& block)
{
    const auto& pattern = Card::testBlock();
    return std::all_of(block.begin(), block.begin() + kBlockSize, [](std::uint8_t b) { return b == 0; }) ||
           std::equal(pattern.begin(), pattern.end(), block.begin());
}

// "EB 3C 90 6D ...\n.<.mkfs...": the first 16 bytes in hex, then as characters
// on a line of their own (a proportional font cannot keep columns).
std::string firstBytes(const SectorBuffer& block)
{
    std::string hexText, chars;
    for (unsigned i = 0; i < 16; ++i) {
        hexText += (i ? " " : "") + IntToHex(block[i], 2);
        chars += block[i] >= 32 && block[i] < 127 ? static_cast<char>(block[i]) : '.';
    }
    return hexText + "\n" + chars;
}

} // namespace

void Session::writeSectorAsking(const std::function<bool(const std::string& question)>& ask)
{
    struct AfterEach {
        Session& s;
        ~AfterEach() { s.noteTraceLimit(); }
    } after{*this};
    if (!cardReleased())
        return;
    const std::string block = "Block 0x" + IntToHex(Card::kTestBlockAddress / kBlockSize, 4);
    SectorBuffer before{};
    const SectorRead r = card_.readSector(*card_.commandArgument(Card::kTestBlockAddress), before);
    std::string question;
    if (r.result != ReadResult::ok || r.crcMismatch)
        // Unknown contents may be anyone's data: ask, and say why.
        question = block + " could not be read first (" +
                   (r.result == ReadResult::ok ? std::string("check bytes do not match") : reasonText(r)) +
                   "), so what it holds is unknown. Overwrite it with the test pattern?";
    else if (!expendable(before))
        question = block + " holds data. Overwrite it with the test pattern?\n\nIts first bytes:\n" + firstBytes(before);
    if (!question.empty() && !ask(question)) {
        out_.clearLog();
        out_.addLogLine("write sector 00 E2 00 00");
        out_.addLogLine("Nothing written: " + block + " keeps what it holds");
        out_.setStatus("Write cancelled: nothing written");
        return;
    }
    Button15Click();
}

void Session::Button15Click()
{
    out_.clearLog();
    out_.addLogLine("write sector 00 E2 00 00");
    const WriteOutcome w = card_.writeSector();
    const std::string status = writeStatus(w);
    out_.setStatus(status);
    const bool accepted = (w.response & kDataResponseMask) == kDataAccepted;
    if (!w.sent)
        return;
    if (w.stillBusy) {
        if (accepted)
            out_.addLogLine("read back: not tried, the card is still busy");
        return;
    }
    // The card's own word on the write: any error bit it set.
    RegisterRead st;
    for (unsigned tries = 0; tries < 3; ++tries) {
        st = card_.sendStatus();
        if (st && !st.r1Only && st.r1 != kFill && !(st.r1 & (0x80 | r1::kCrcError)))
            break;
    }
    if (!st || st.r1Only || st.r1 == kFill || (st.r1 & (0x80 | r1::kCrcError)))
        out_.addLogLine("status after the write: no clean answer to CMD13");
    else if ((st.r1 & ~r1::kIdle) != 0 || st.bytes[1] != 0) {
        std::string bits;
        for (const std::string& line : describeStatus(st.r1, st.bytes[1]))
            bits += (bits.empty() ? "" : ", ") + line;
        out_.addLogLine("status after the write: " + bits);
    }
    if (!accepted)
        return; // refused or unanswered: nothing to read back
    // Into a buffer of its own: "read specific sector" keeps what it read.
    // Check bytes that disagree with the data mean the read back itself was
    // damaged on the wire: it is read again, and never taken for the card's.
    // A card whose check bytes never match: two reads that agree.
    SectorBuffer back{}, before{};
    SectorRead r{};
    bool agreed = false;
    for (unsigned tries = 0; tries <= kReadBackRetries && !agreed; ++tries) {
        const bool haveBefore = tries != 0 && r.result == ReadResult::ok && r.check == BlockCheck::unproven;
        r = readInto(*card_.commandArgument(Card::kTestBlockAddress), back, R1Rule::strict);
        if (r.result == ReadResult::ok && r.check == BlockCheck::unproven) {
            agreed = haveBefore && back == before;
            before = back;
            continue;
        }
        if (!(r.result == ReadResult::crcError || (r.result == ReadResult::ok && r.crcMismatch)))
            break;
    }
    out_.setStatus(status);
    if (r.result == ReadResult::crcError || (r.result == ReadResult::ok && r.crcMismatch && !agreed)) {
        out_.addLogLine("read back failed: check bytes do not match, the wire is unreliable");
        return;
    }
    if (r.result != ReadResult::ok) {
        out_.addLogLine("read back failed: " + reasonText(r));
        return;
    }
    const auto& block = Card::testBlock();
    for (unsigned i = 0; i < kBlockSize; ++i) {
        if (back[i] != block[i]) {
            out_.addLogLine("read back: first difference at byte " + IntToStr(i) + ", wrote " + IntToHex(block[i], 2) +
                            ", read " + IntToHex(back[i], 2));
            return;
        }
    }
    out_.addLogLine("read back: same");
}

} // namespace mmc
