// Start-up: init MMC and the lines that word each step of it.
#include "mmcbench/registers.h"
#include "mmcbench/session.h"
#include "mmcbench/text.h"
#include "session_internal.h"

namespace mmc {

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
    // Reached only by a value outside the enumeration, as the switch has no default.
    return "?";
}

// Words one start-up step in three stages: CMD59 first, because its refusal is no failure, then
// the verdicts that end the start-up or steer it, and last the successes by step.
std::string stepLine(const SdStepResult& r)
{
    const std::string name = stepName(r.step);
    if (r.step == SdStep::cmd59) { // a refusal leaves CRC off; the start-up goes on
        // The count appears only when the command was repeated: one refusal reads "refused", three
        // read "refused 3 times".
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
        // The value means different things by step. For CMD8 it is the echoed word, whose bits 8
        // to 11 hold the voltage: 0x1AA gives 1. For other steps it is shown whole as the OCR.
        if (r.step == SdStep::cmd8)
            return failed + "voltage not accepted, CMD8 answered VHS " + IntToStr(r.value >> 8 & 0x0F);
        return failed + "voltage not accepted, OCR " + IntToHex(r.value, 8);
    case SdVerdict::notPoweredUp: return failed + "OCR " + IntToHex(r.value, 8) + " says start-up has not finished";
    case SdVerdict::neverReady:
        return failed + name + " never ready after " + triesText(r.tries) + ", last answer " + IntToStr(r.r1);
    case SdVerdict::illegal:
        // For these three steps an illegal command tells the card's type and is worded as a
        // finding; for any other step it is a failure.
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
    // CMD55 has no success text of its own, so its bare name is returned below. CMD59 has already
    // returned above.
    case SdStep::cmd55:
    case SdStep::cmd59: break;
    }
    return name;
}

} // namespace

// One line per recorded step, in order. The closing line is added only for a ready card, so a
// failed start-up ends with its last step. Both an SD start-up after a refused CMD1 and one after
// an accepted CMD1 are worded here.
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
        // The ACMD41 answer is left out when it is the fill byte, as there is then no answer to
        // quote.
        const std::string last = "CMD55 answered " + IntToStr(f.cmd55) +
                                 (f.acmd41 == kFill ? std::string() : ", ACMD41 " + IntToStr(f.acmd41));
        // No recognised answer at all is told apart from answers that kept changing sides; only
        // the second case gives the counts.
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
    // Without a CMD16 there is nothing to report, and the caller appends no line.
    if (!f.cmd16Sent)
        return {};
    // The CSD holds the block length as a power of two: 9 gives 512 bytes and 10 gives 1024.
    const std::string blocks = f.csdRead ? IntToStr(1 << f.readBlLen) : std::string("unknown");
    if (f.cmd16 != 0x00)
        return {"MMC init failed: CMD16 answered " + IntToStr(f.cmd16) + ", blocks stay " +
                (f.csdRead ? blocks + " bytes" : "of unknown length")};
    return {"CMD16: 512-byte blocks (" + (f.csdRead ? "the CSD says " + blocks : "the CSD could not be read") + ")"};
}

} // namespace

// Tries the MMC start-up first and falls back to the SD one. The started_ flag is set anew as each
// stage ends, and later stages run only while it holds; the check and image runs are given it
// afterwards.
void Session::Button2Click(const Boxes& boxes)
{
    const std::uint8_t last = card_.initMMC();
    out_.clearLog();
    // An R1 of zero is not enough: with the data line held low the card could not deliver data, so
    // that case is tested ahead of the answer.
    started_ = last == 0x00 && !card_.dataLineLow();
    if (card_.dataLineLow()) {
        out_.addLogLine("MMC init failed: the card's data line stays low (check the wiring)");
    } else if (last == 0x00) {
        const std::uint8_t r1 = card_.cmd59Answer();
        out_.addLogLine(r1 == 0x00   ? "MMC initialized, CRC on"
                        : r1 == kFill ? "MMC initialized, CRC off (no answer to CMD59)"
                                      : "MMC initialized, CRC off (CMD59 answered " + IntToStr(r1) + ")");
        const MmcFollowUp f = card_.afterMmcStartup();
        // Replaces the first verdict, because the family check or CMD16 can still fail after CMD1
        // has succeeded.
        started_ = f.ready();
        appendLines(out_, followUpLines(f));
    } else if (last == kFill) {
        out_.addLogLine("MMC init failed: no answer");
    } else {
        // A card is there but did not start under CMD1: try it as an SD card.
        // An SD card refuses CMD1 as illegal, and a high-capacity one that
        // takes CMD1 stays idle without HCS: no failure of the card either way.
        const bool r1 = !(last & 0x80);
        // A valid R1 has bit 7 clear, so the illegal-command bit is trusted only then. For
        // example, 0x05 reads as not an MMC and 0x01 as still idle. The SD start-up follows in all
        // three cases, even after the failure wording.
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
        // Comes after the high-speed switch, and has the last word: if no clock passes its test
        // reads, the card no longer counts as started.
        const ClockSettle settle = card_.settleClock();
        out_.addLogLine(clockSettleLine(settle));
        started_ = settle.settled;
    }
    // Taken from the boxes whatever the outcome of the start-up.
    cardAddress_ = addressFromBoxes(boxes);
}

void Session::Button10Click() { out_.clearLog(); }

} // namespace mmc
