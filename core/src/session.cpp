#include "mmcbench/session.h"

#include <algorithm>
#include <stdexcept>

#include "mmcbench/registers.h"
#include "mmcbench/text.h"
#include "mmcbench/trace_port.h"

namespace mmc {

namespace {

constexpr std::uint32_t kBlockStep = 0x200;
constexpr unsigned kNextSectorTries = 10;
constexpr unsigned kScanTriesPerBlock = 2;
constexpr unsigned kScanErrorLimit = 3; // the scan stops once the count is above this
constexpr unsigned kReadBackRetries = 3; // a read-back whose check bytes disagree is read again

void appendLines(Output& out, const std::vector<std::string>& lines)
{
    for (const auto& line : lines)
        out.addLogLine(line);
}

} // namespace

std::string& boxText(Boxes& boxes, Box box)
{
    switch (box) {
    case Box::Edit5: return boxes.Edit5;
    case Box::Edit4: return boxes.Edit4;
    case Box::Edit3: return boxes.Edit3;
    case Box::Edit2: break;
    }
    return boxes.Edit2;
}

namespace {

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Edits (insert, delete, change, swap two neighbours) from a to b, letter case aside.
std::size_t editDistance(std::string_view a, std::string_view b)
{
    std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
    for (std::size_t i = 0; i <= a.size(); ++i)
        d[i][0] = i;
    for (std::size_t j = 0; j <= b.size(); ++j)
        d[0][j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i)
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const std::size_t change = lower(a[i - 1]) == lower(b[j - 1]) ? 0 : 1;
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + change});
            if (i > 1 && j > 1 && lower(a[i - 1]) == lower(b[j - 2]) && lower(a[i - 2]) == lower(b[j - 1]))
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
        }
    return d[a.size()][b.size()];
}

} // namespace

bool sameCaption(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower(x) == lower(y); });
}

const ButtonInfo* findButtonByCaption(std::string_view caption)
{
    for (const auto& b : kButtons)
        if (sameCaption(caption, b.caption))
            return &b;
    for (const auto& b : kCardMenu)
        if (sameCaption(caption, b.caption))
            return &b;
    return nullptr;
}

std::string nearestCaption(std::string_view caption)
{
    std::string best;
    std::size_t bestDistance = std::max<std::size_t>(2, caption.size() / 3) + 1; // closer than this, or no guess
    auto consider = [&](std::string_view candidate) {
        if (const std::size_t d = editDistance(caption, candidate); d < bestDistance) {
            bestDistance = d;
            best = candidate;
        }
    };
    for (const auto& b : kButtons)
        consider(b.caption);
    for (const auto& b : kCardMenu)
        consider(b.caption);
    consider(kStopCaption);
    return best;
}

std::uint64_t addressFromBoxes(const Boxes& boxes)
{
    const auto a = static_cast<std::uint32_t>(StrToInt(boxes.Edit4));
    const auto b = static_cast<std::uint32_t>(StrToInt(boxes.Edit3));
    const auto c = static_cast<std::uint32_t>(StrToInt(boxes.Edit5)); // after the other two: their errors come first
    // A sum, not an OR: the upper byte of Edit4's and Edit3's 16 bits adds
    // into the byte above. Edit5 counts whole (32 bits, unsigned), so that
    // what "read next sector" writes back reaches any block of a 2 TiB card.
    return (std::uint64_t{c} << 24) + (std::uint64_t{a & 0xFFFF} << 16) + (std::uint64_t{b & 0xFFFF} << 8);
}

void showAddressInBoxes(Output& out, std::uint64_t address)
{
    out.setBox(Box::Edit3, "$" + IntToHex((address >> 8) & 0xFF, 2));
    out.setBox(Box::Edit4, "$" + IntToHex((address >> 16) & 0xFF, 2));
    out.setBox(Box::Edit5, "$" + IntToHex(address >> 24, 2));
}

std::string dumpLine(const std::uint8_t* bytes)
{
    std::string line;
    line.reserve(64);
    for (int i = 0; i < 32; ++i) {
        const std::uint8_t b = bytes[i];
        if (b >= 21 && b <= 127) { // 21, not 32: 21..31 show as characters
            line += ' ';
            line += static_cast<char>(b);
        } else {
            line += IntToHex(b, 2); // 0A, 0D: no dump line is ever broken
        }
    }
    return line;
}

Session::Session(SpiTransport& transport, Output& out) : out_(out), transport_(transport), card_(transport_) {}

Session::Session(Port& port, Output& out)
    : out_(out), ownLine_(std::make_unique<LineTransport>(port)), transport_(*ownLine_), card_(transport_)
{
}

void Session::setClock(Clock clock) { clock_ = std::move(clock); }

void Session::FormCreate() { transport_.reset(); }

bool Session::cardReleased()
{
    if (card_.waitReleased())
        return true;
    out_.setStatus("Card still busy: the last write has not finished programming");
    out_.addLogLine("The card still holds its data line low after " + IntToStr(static_cast<std::int64_t>(card_.limits().busy)) +
                    " more bytes; wait, or start it again with init MMC");
    return false;
}

void Session::noteTraceLimit()
{
    if (traceLimitReached())
        out_.addLogLine("Trace stopped at its size limit; --trace-max SIZE sets another");
}

void Session::press(ButtonId id, const Boxes& boxes)
{
    if (id == ButtonId::SaveImage || id == ButtonId::VerifyImage || id == ButtonId::RestoreImage)
        throw std::invalid_argument("an image operation needs a file: imageOperation, not press");
    if (id == ButtonId::CheckCard || id == ButtonId::CheckCardFully)
        throw std::invalid_argument("the capacity check keeps blocks in a backup: checkCard, not press");
    struct AfterEach {
        Session& s;
        ~AfterEach() { s.noteTraceLimit(); }
    } after{*this};
    // Everything but halt and clear memo talks to the card.
    if (id != ButtonId::Button1 && id != ButtonId::Button10 && !cardReleased())
        return;
    switch (id) {
    case ButtonId::Button1: break; // halt: the frontend ends the process
    case ButtonId::Button2: Button2Click(boxes); break;
    case ButtonId::Button9: Button9Click(boxes); break;
    case ButtonId::Button5: Button5Click(); break;
    case ButtonId::Button8: Button8Click(); break;
    case ButtonId::Button10: Button10Click(); break;
    case ButtonId::Button11: Button11Click(); break;
    case ButtonId::Button21: Button21Click(); break;
    case ButtonId::Button15: Button15Click(); break;
    case ButtonId::Button17: Button17Click(); break;
    case ButtonId::Button3: Button3Click(); break;
    case ButtonId::CardReport: cardReport(); break;
    case ButtonId::SaveImage:
    case ButtonId::VerifyImage:
    case ButtonId::RestoreImage:
    case ButtonId::CheckCard:
    case ButtonId::CheckCardFully: break; // refused above
    }
}

namespace {

std::string triesText(unsigned tries) { return IntToStr(tries) + (tries == 1 ? " try" : " tries"); }

std::string familyText(const CardKind& kind)
{
    switch (kind.family) {
    case CardFamily::sdv1: return "SD 1.x, byte addresses";
    case CardFamily::sdsc: return "SD 2.0 standard capacity (SDSC), byte addresses";
    case CardFamily::sdhc: return "SDHC or SDXC, block addresses";
    case CardFamily::mmc: break;
    }
    return "MMC, byte addresses";
}

const char* stepName(SdStep step)
{
    switch (step) {
    case SdStep::cmd0: return "CMD0";
    case SdStep::cmd8: return "CMD8";
    case SdStep::cmd55: return "CMD55";
    case SdStep::acmd41: return "ACMD41";
    case SdStep::cmd1: return "CMD1";
    case SdStep::cmd58: return "CMD58";
    case SdStep::cmd16: return "CMD16";
    case SdStep::cmd59: return "CMD59";
    }
    return "?";
}

std::string stepLine(const SdStepResult& r)
{
    const std::string name = stepName(r.step);
    if (r.step == SdStep::cmd59) { // a refusal leaves CRC off; the start-up goes on
        const std::string times = r.tries > 1 ? " " + IntToStr(r.tries) + " times" : "";
        return r.verdict == SdVerdict::ok ? "CMD59: CRC checks on"
               : r.verdict == SdVerdict::noAnswer
                   ? "CMD59: no answer" + times + ", CRC checks stay off"
                   : "CMD59: refused" + times + " (last answered " + IntToStr(r.r1) + "), CRC checks stay off";
    }
    const std::string failed = "SD init failed: ";
    switch (r.verdict) {
    case SdVerdict::noAnswer: return failed + "no answer to " + name;
    case SdVerdict::refused: return failed + name + " answered " + IntToStr(r.r1);
    case SdVerdict::wrongEcho:
        return failed + "wrong echo to CMD8, card sent " + IntToHex(r.value & 0xFF, 2) + " for " +
               IntToHex(kIfCondArgument & 0xFF, 2);
    case SdVerdict::badVoltage:
        if (r.step == SdStep::cmd8)
            return failed + "voltage not accepted, CMD8 answered VHS " + IntToStr(r.value >> 8 & 0x0F);
        return failed + "voltage not accepted, OCR " + IntToHex(r.value, 8);
    case SdVerdict::notPoweredUp: return failed + "OCR " + IntToHex(r.value, 8) + " says start-up has not finished";
    case SdVerdict::neverReady:
        return failed + name + " never ready after " + triesText(r.tries) + ", last answer " + IntToStr(r.r1);
    case SdVerdict::illegal:
        switch (r.step) {
        case SdStep::cmd8: return "CMD8: illegal command, an SD 1.x card or an MMC";
        case SdStep::acmd41: return "ACMD41: illegal command, an MMC: CMD1 with CRC7 follows";
        case SdStep::cmd58: return "CMD58: illegal command, byte addresses";
        default: return failed + name + " answered " + IntToStr(r.r1);
        }
    case SdVerdict::ok: break;
    }
    switch (r.step) {
    case SdStep::cmd0: return "CMD0: card idle";
    case SdStep::cmd8: return "CMD8: SD 2.0 or later, 2.7-3.6 V accepted";
    case SdStep::acmd41:
    case SdStep::cmd1: return name + ": card ready after " + triesText(r.tries);
    case SdStep::cmd58:
        return "CMD58: OCR " + IntToHex(r.value, 8) + (r.value & ocr::kCcs ? ", CCS 1" : ", CCS 0");
    case SdStep::cmd16: return "CMD16: block length 512";
    case SdStep::cmd55:
    case SdStep::cmd59: break;
    }
    return name;
}

} // namespace

std::vector<std::string> sdStartupLines(const SdStartup& startup)
{
    std::vector<std::string> lines;
    for (const auto& step : startup.steps)
        lines.push_back(stepLine(step));
    if (startup.ready)
        lines.push_back(startup.kind.sd() ? "SD card initialized: " + familyText(startup.kind) +
                                                (startup.kind.crcChecked ? ", CRC on" : ", CRC off")
                                          : "MMC initialized, CRC7 on every command, byte addresses");
    return lines;
}

namespace {

// What came after a CMD1 start-up: the family check, then CMD16 or the SD start-up.
std::vector<std::string> followUpLines(const MmcFollowUp& f)
{
    if (f.family == FamilyCheck::unclear) {
        const std::string last = "CMD55 answered " + IntToStr(f.cmd55) +
                                 (f.acmd41 == kFill ? std::string() : ", ACMD41 " + IntToStr(f.acmd41));
        if (f.sdAnswers == 0 && f.mmcAnswers == 0)
            return {"MMC init failed: " + last + ", neither an SD card's answer nor an MMC's"};
        return {"MMC init failed: no two answers in a row agree on the family in " + IntToStr(f.familyTries) +
                " tries (" + IntToStr(f.sdAnswers) + " as an SD card, " + IntToStr(f.mmcAnswers) +
                " as an MMC), last " + last};
    }
    if (f.family == FamilyCheck::sd) {
        std::vector<std::string> lines{"ACMD41 accepted: an SD card that takes CMD1 too, started the SD way"};
        for (auto& line : sdStartupLines(f.sd))
            lines.push_back(std::move(line));
        return lines;
    }
    if (!f.cmd16Sent)
        return {};
    const std::string blocks = f.csdRead ? IntToStr(1 << f.readBlLen) : std::string("unknown");
    if (f.cmd16 != 0x00)
        return {"MMC init failed: CMD16 answered " + IntToStr(f.cmd16) + ", blocks stay " +
                (f.csdRead ? blocks + " bytes" : "of unknown length")};
    return {"CMD16: 512-byte blocks (" + (f.csdRead ? "the CSD says " + blocks : "the CSD could not be read") + ")"};
}

} // namespace

void Session::Button2Click(const Boxes& boxes)
{
    const std::uint8_t last = card_.initMMC();
    out_.clearLog();
    started_ = last == 0x00 && !card_.dataLineLow();
    if (card_.dataLineLow()) {
        out_.addLogLine("MMC init failed: the card's data line stays low (check the wiring)");
    } else if (last == 0x00) {
        const std::uint8_t r1 = card_.cmd59Answer();
        out_.addLogLine(r1 == 0x00   ? "MMC initialized, CRC on"
                        : r1 == kFill ? "MMC initialized, CRC off (no answer to CMD59)"
                                      : "MMC initialized, CRC off (CMD59 answered " + IntToStr(r1) + ")");
        const MmcFollowUp f = card_.afterMmcStartup();
        started_ = f.ready();
        appendLines(out_, followUpLines(f));
    } else if (last == kFill) {
        out_.addLogLine("MMC init failed: no answer");
    } else {
        // A card is there but did not start under CMD1: try it as an SD card.
        // An SD card refuses CMD1 as illegal, and a high-capacity one that
        // takes CMD1 stays idle without HCS: no failure of the card either way.
        const bool r1 = !(last & 0x80);
        out_.addLogLine(r1 && (last & r1::kIllegalCommand) ? "CMD1: not an MMC (illegal command), trying SD"
                        : last == r1::kIdle                 ? "CMD1: card still idle, trying SD"
                                                            : "MMC init failed: card answered " + IntToStr(last));
        const SdStartup sd = card_.initSD();
        started_ = sd.ready;
        appendLines(out_, sdStartupLines(sd));
    }
    // Above default speed only after the CMD6 switch to high speed.
    if (started_ && card_.kind().sd() && transport_.targetClockHz() > kDefaultSpeedHz)
        out_.addLogLine(highSpeedSwitchLine(card_.highSpeed()));
    // speed=auto: the fastest clock whose test reads come back clean.
    if (started_ && transport_.autoClock()) {
        const ClockSettle settle = card_.settleClock();
        out_.addLogLine(clockSettleLine(settle));
        started_ = settle.settled;
    }
    cardAddress_ = addressFromBoxes(boxes);
}

void Session::Button10Click() { out_.clearLog(); }

ImageReport Session::imageOperation(const ImageRequest& request, std::function<void(const ImageProgress&)> progress,
                                    std::function<bool(const std::string& question)> confirmRestore, ImageSink* sink,
                                    ImageSource* source, ImageDigest* digest, ImageDigest* writtenDigest)
{
    struct ForgetStop {
        std::atomic<bool>& flag;
        ~ForgetStop() { flag.store(false, std::memory_order_relaxed); }
    } forget{stopRequested_};
    ImageControl control;
    control.cancel = &stopRequested_;
    control.progress = std::move(progress);
    if (confirmRestore)
        control.confirmRestore = [this, ask = std::move(confirmRestore)](const ImageReport& report) {
            // Which card: its name and serial, read now, on the card about to be written.
            std::optional<CardIdentity> identity;
            if (const RegisterRead cid = card_.readCheckedRegister(cmd::SEND_CID); cid)
                identity = cardIdentity(Register16(cid.bytes.data(), 16), card_.kind().sd());
            return ask(restoreQuestion(report, identity));
        };
    control.clock = clock_;
    control.sink = sink;
    control.source = source;
    control.digest = digest;
    control.writtenDigest = writtenDigest;
    control.signal = interruptSignal_;
    const ImageReport report = runImage(card_, request, started_, control);
    showImageReport(report);
    return report;
}

namespace {

struct StopForgotten {
    std::atomic<bool>& flag;
    ~StopForgotten() { flag.store(false, std::memory_order_relaxed); }
};

} // namespace

CheckControl Session::checkControl(CheckBackup& backup, std::function<void(const CheckProgress&)> progress)
{
    CheckControl control;
    control.cancel = &stopRequested_;
    control.signal = interruptSignal_;
    control.progress = std::move(progress);
    control.clock = clock_;
    // A simulated card's wall time is the host's CPU: its figures come
    // from the transport's model of the wire instead.
    if (transport_.modelledTime())
        control.clock = [&transport = transport_] {
            const TransportStats s = transport.stats();
            return std::chrono::steady_clock::time_point(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                std::chrono::duration<double>(s.wireSeconds + s.overheadSeconds)));
        };
    control.backup = &backup;
    return control;
}

CheckReport Session::checkCard(CheckBackup& backup, std::function<void(const CheckProgress&)> progress,
                               const CheckRequest& request)
{
    StopForgotten forget{stopRequested_};
    const CheckControl control = checkControl(backup, std::move(progress));
    const CheckReport report = runCheck(card_, started_, request, control);
    showCheckReport(report);
    return report;
}

CheckReport Session::checkRestore(const CheckBackupData& data, CheckBackup& backup,
                                  std::function<void(const CheckProgress&)> progress)
{
    StopForgotten forget{stopRequested_};
    const CheckControl control = checkControl(backup, std::move(progress));
    const CheckReport report = runCheckRestore(card_, started_, data, backup.path(), control);
    showCheckReport(report);
    return report;
}

void Session::showCheckReport(const CheckReport& report)
{
    out_.clearLog();
    appendLines(out_, checkLines(report));
    out_.setStatus(checkSummary(report));
    noteTraceLimit();
}

void Session::showImageReport(const ImageReport& report)
{
    out_.clearLog();
    appendLines(out_, imageLines(report));
    out_.setStatus(imageSummary(report));
    noteTraceLimit();
}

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

void showRegisterRead(Output& out, const RegisterRead& reg, unsigned n)
{
    switch (reg.result) {
    case RegisterResult::commandRefused: out.setStatus("Received cmd error: " + IntToStr(reg.r1)); return;
    case RegisterResult::noToken:
        out.addLogLine("error received after " + IntToStr(static_cast<std::int64_t>(reg.waited)) + " rcv loops");
        out.setStatus("Received data error: " + IntToStr(reg.token));
        return;
    case RegisterResult::crcError: // only the checked reads give it
    case RegisterResult::ok: break;
    }
    out.setStatus("Break at index " + IntToStr(n + 4) + " because result is " + IntToStr(reg.token));
    out.clearLog();
    for (std::size_t i = 0; i < reg.bytes.size(); ++i)
        out.addLogLine(registerLine(static_cast<unsigned>(i + 1), reg.bytes[i]));
}

namespace {

void listAnswer(Output& out, const RegisterRead& reg, const std::string& status)
{
    out.setStatus(status);
    out.clearLog();
    for (std::size_t i = 0; i < reg.bytes.size(); ++i)
        out.addLogLine(registerLine(static_cast<unsigned>(i + 1), reg.bytes[i]));
}

} // namespace

void showOcrRead(Output& out, const RegisterRead& reg)
{
    if (!reg)
        return out.setStatus("Received cmd error: " + IntToStr(reg.r1));
    listAnswer(out, reg, "OCR " + IntToHex(bigEndian(reg.bytes.data(), 4), 8));
}

void showStatusRead(Output& out, const RegisterRead& reg)
{
    if (!reg)
        return out.setStatus("Received cmd error: " + IntToStr(reg.r1));
    listAnswer(out, reg, "Status " + IntToHex(bigEndian(reg.bytes.data(), 2), 4));
}

std::string writeStatus(const WriteOutcome& w)
{
    if (!w.sent)
        return "Received error: " + IntToStr(w.r1);
    std::string status = "Write delay of " + IntToStr(w.delay);
    switch (w.response & kDataResponseMask) {
    case kDataAccepted: status += " Write success"; break;
    case kDataCrcError: status += "Rejected: CRC error"; break;
    case kDataWriteError: status += "Rejected: write error"; break;
    default: break;
    }
    if (w.stillBusy)
        status += ", card still busy";
    return status;
}

std::string r1Bits(std::uint8_t r1)
{
    static constexpr const char* kBits[8] = {"in idle state", "erase reset",   "illegal command", "com CRC error",
                                             "erase sequence error", "address error", "parameter error",
                                             "bit 7 set (not a valid R1)"};
    std::string text;
    for (unsigned bit = 0; bit < 8; ++bit)
        if (r1 >> bit & 1)
            text += (text.empty() ? "" : ", ") + std::string(kBits[bit]);
    return text.empty() ? "none set" : text;
}

namespace {

// After a register's listing: its check bytes, when they disagree with it.
void checkLines(Output& out, const RegisterRead& reg)
{
    if (!reg)
        return;
    if (reg.crcSent != reg.crcData)
        out.addLogLine("Check bytes do not match the register: card sent " + IntToHex(reg.crcSent, 4) +
                       ", data gives " + IntToHex(reg.crcData, 4));
    if (reg.crc7Mismatch())
        out.addLogLine("The register's CRC7 does not match: card sent " + IntToHex(reg.crc7Sent, 2) +
                       ", data gives " + IntToHex(reg.crc7Data, 2));
}

} // namespace

void Session::Button5Click()
{
    const RegisterRead reg = card_.readRegister(cmd::SEND_CSD, 16);
    showRegisterRead(out_, reg, 16);
    if (reg)
        appendLines(out_, describeCSD(std::span<const std::uint8_t, 16>(reg.bytes.data(), 16), card_.kind().sd()));
    checkLines(out_, reg);
}

void Session::Button8Click()
{
    const RegisterRead reg = card_.readRegister(cmd::SEND_CID, 16);
    showRegisterRead(out_, reg, 16);
    if (reg)
        appendLines(out_, describeCID(std::span<const std::uint8_t, 16>(reg.bytes.data(), 16), card_.kind().sd()));
    checkLines(out_, reg);
}

void Session::Button11Click()
{
    const RegisterRead reg = card_.readOCR();
    showOcrRead(out_, reg);
    if (reg)
        appendLines(out_, describeOCR(static_cast<std::uint32_t>(bigEndian(reg.bytes.data(), 4)), card_.kind().sd()));
}

void Session::Button3Click()
{
    const RegisterRead reg = card_.sendStatus();
    showStatusRead(out_, reg);
    if (reg)
        appendLines(out_, describeStatus(reg.bytes[0], reg.r1Only ? std::nullopt
                                                                  : std::optional<std::uint8_t>(reg.bytes[1])));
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
