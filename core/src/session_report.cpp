// The card report: every register a person asks about, one short labelled
// line each. Reads only; the card keeps its speed and its data.
#include "mmcbench/registers.h"
#include "mmcbench/session.h"
#include "mmcbench/text.h"

namespace mmc {

namespace {

// The fill byte stands for no answer and is caught first; otherwise its bits would be listed as if
// they were errors from the card.
std::string r1Text(std::uint8_t r1)
{
    if (r1 == kFill)
        return "no answer";
    return "answered " + IntToStr(r1) + " (" + r1Bits(r1) + ")";
}

std::string tokenText(std::uint8_t token, std::size_t waited)
{
    if (token == kFill)
        return "no data token after " + IntToStr(static_cast<std::int64_t>(waited)) + " bytes";
    return "error token " + IntToHex(token, 2);
}

// Meant for a read that failed: whatever is neither a CRC mismatch nor a missing token is worded
// from the R1.
std::string registerFailure(const RegisterRead& reg)
{
    if (reg.result == RegisterResult::crcError)
        return "read failed: check bytes did not match after " + IntToStr(kRegisterTries) + " reads";
    if (reg.result == RegisterResult::noToken)
        return "read failed: " + tokenText(reg.token, reg.waited);
    return "read failed: " + r1Text(reg.r1);
}

// The command argument names the command that should have delivered the data. A refused
// application prefix is blamed on CMD55 instead, because that command was then not reached. A
// successful read gives an empty string.
std::string sdReadFailure(const SdRead& r, const char* command)
{
    switch (r.result) {
    case SdReadResult::appRefused: return "read failed: CMD55 " + r1Text(r.r1);
    case SdReadResult::commandRefused: return std::string("read failed: ") + command + " " + r1Text(r.r1);
    case SdReadResult::noToken: return "read failed: " + tokenText(r.token, r.waited);
    case SdReadResult::crcError:
        return "read failed: check bytes did not match after " + IntToStr(kRegisterTries) + " reads, card sent " +
               IntToHex(r.crcSent, 4) + ", data gives " + IntToHex(r.crcData, 4);
    case SdReadResult::ok: break;
    }
    return {};
}

// SDHC and SDXC share a family on the wire; the CSD's size tells them apart.
std::string reportFamily(const CardKind& kind, const RegisterRead& csd)
{
    if (kind.family != CardFamily::sdhc)
        return familyName(kind.family);
    // Without the CSD there is no size to judge by, so both names are given.
    if (!csd)
        return "SDHC or SDXC";
    // C_SIZE counts units of 512 KiB, less one. So 0x3B37 gives 15160 units, 7580 MiB, and reads
    // "SDHC", while 0x1DBFF is above the limit and reads "SDXC". The limit applies only to CSD
    // structure 1, where the field has this meaning.
    const SdCsdFields f = decodeSdCSD(Register16(csd.bytes.data(), 16));
    return f.csdStructure == 1 && f.cSize > 0xFF5F ? "SDXC" : "SDHC"; // C_SIZE above 0xFF5F: over 32 GB
}

bool refusedAsIllegal(const SdRead& r)
{
    // The fill byte has to be ruled out before the bit test, or a card that did not answer could
    // pass for one that refused CMD6 as illegal.
    return r.result == SdReadResult::commandRefused && r.r1 != kFill && (r.r1 & r1::kIllegalCommand);
}

std::string highSpeedLine(const SdRead& check)
{
    // Tested before the general failure, because an illegal CMD6 tells something about the card
    // and is not a read error.
    if (refusedAsIllegal(check))
        return "High speed: no CMD6 (SD 1.0)";
    if (!check)
        return "High speed: " + sdReadFailure(check, "CMD6");
    const SwitchStatus s = decodeSwitchStatus(std::span<const std::uint8_t, 64>(check.bytes.data(), 64));
    if (!s.offers(1, 1))
        return "High speed: not offered";
    // Offered and available are two questions: a card may list the function and still decline it
    // at present, and then its answer for group 1 is shown.
    if (!s.takes(1, 1))
        return "High speed: offered, not available now (group 1 answers " + IntToHex(s.selected[0], 1) + ")";
    return "High speed: offered, " + IntToStr(s.maxCurrent) + " mA at most";
}

} // namespace

// Splits a labelled line into one line per fact and repeats the label: "Card: SDHC, block
// addresses" becomes "Card: SDHC" and "Card: block addresses". A line without ": " gets an empty
// label and is split the same way.
std::vector<std::string> reportFacts(std::string_view line)
{
    // "LABEL: " in front of every fact; commas inside '...' or (...) are not a split.
    const std::size_t colon = line.find(": ");
    const std::string label = colon == std::string_view::npos ? std::string() : std::string(line.substr(0, colon + 2));
    std::string_view rest = line.substr(label.size());
    std::vector<std::string> facts;
    std::size_t start = 0;
    int depth = 0;
    bool quote = false;
    // The loop runs one step past the end, where a made-up comma closes the last fact through the
    // same branch as the others.
    for (std::size_t i = 0; i <= rest.size(); ++i) {
        const char c = i < rest.size() ? rest[i] : ',';
        // A quote mark toggles quoting, and brackets are counted only outside quotes, so a bracket
        // inside a quoted name cannot upset the depth. A comma also needs a space after it, which
        // keeps "1,000" in one piece.
        if (c == '\'' )
            quote = !quote;
        else if (!quote && c == '(')
            ++depth;
        else if (!quote && c == ')' && depth > 0)
            --depth;
        else if (!quote && depth == 0 && c == ',' && (i == rest.size() || (i + 1 < rest.size() && rest[i + 1] == ' '))) {
            facts.push_back(label + std::string(rest.substr(start, i - start)));
            // Skips the comma and the space that was just checked for.
            start = i + 2;
        }
    }
    // A fact still too long goes on at a space, indented under its label.
    std::vector<std::string> lines;
    for (std::string fact : facts) {
        std::string indent;
        while (fact.size() > kReportWidth) {
            // The search may find a space exactly at kReportWidth, which still leaves a piece of
            // full width, because the space itself is dropped.
            std::size_t cut = fact.rfind(' ', kReportWidth);
            // On continued lines the only space found may be in the indent. Cutting there would
            // put the same text back and the loop would not end, so a long word is cut at the full
            // width instead.
            if (cut == std::string::npos || cut <= indent.size())
                cut = kReportWidth;
            lines.push_back(fact.substr(0, cut));
            indent = "  ";
            fact = indent + fact.substr(fact[cut] == ' ' ? cut + 1 : cut);
        }
        lines.push_back(fact);
    }
    return lines;
}

// Each register is read and reported on its own, so a failed one costs its own lines and the rest
// still follow. The first failure is kept for the status line at the end.
void Session::cardReport()
{
    out_.clearLog();
    // One fact a line, none wider than a dump line.
    const auto addFacts = [this](const std::string& line) {
        for (const auto& fact : reportFacts(line))
            out_.addLogLine(fact);
    };
    std::string failed; // the first read that failed, for the status line
    auto failure = [&](const std::string& what, const std::string& line) {
        // The failure is logged each time, but the name is stored only while none is held, so the
        // status names the first one.
        addFacts(what + ": " + line);
        if (failed.empty())
            failed = what;
    };
    // Read before the others because the family, the capacity and the addressing check all draw on
    // it. Its own fields are listed further down, after the CID.
    RegisterRead csd = card_.readCheckedRegister(cmd::SEND_CSD);
    // The OCR's CCS has no CRC: held against the CSD's structure first.
    const bool agree = !csd || card_.addressingAgrees(csd);
    const CardKind kind = card_.kind();
    const bool sd = kind.sd();
    // With an unreadable CSD there is nothing to hold the OCR against, so the addressing is then
    // given as the card's kind states it.
    const std::string addressing = !agree ? std::string("addresses unclear: the OCR and the CSD disagree")
                                   : kind.blockAddressed() ? "block addresses"
                                                           : "byte addresses";
    addFacts("Card: " + reportFamily(kind, csd) + ", " + addressing);
    if (csd)
        addFacts("Capacity: " + reportCapacity(Register16(csd.bytes.data(), 16), sd));
    // Set ahead of the remaining reads, so a disagreement over addresses takes precedence in the
    // status line over a later failure.
    if (!agree)
        failed = "Addressing";

    if (const RegisterRead cid = card_.readCheckedRegister(cmd::SEND_CID); cid)
        addFacts(reportCID(Register16(cid.bytes.data(), 16), sd));
    else
        failure("CID", registerFailure(cid));

    if (csd)
        for (const auto& line : reportCSD(Register16(csd.bytes.data(), 16), sd))
            addFacts(line);
    else
        failure("CSD", registerFailure(csd));

    if (const RegisterRead ocr = card_.readOCR(R1Rule::strict); ocr)
        addFacts(reportOCR(static_cast<std::uint32_t>(bigEndian(ocr.bytes.data(), 4)), sd));
    else
        failure("OCR", registerFailure(ocr));

    // An MMC still gets the three labels, each with a reason, and the SD-only commands are not
    // sent to it.
    if (!sd) {
        addFacts("SCR: not an SD card");
        addFacts("SD status: not an SD card");
        addFacts("High speed: not an SD card");
    } else {
        if (const SdRead scr = card_.readScr(); scr)
            for (const auto& line : describeSCR(std::span<const std::uint8_t, 8>(scr.bytes.data(), 8)))
                addFacts(line);
        else
            failure("SCR", sdReadFailure(scr, "ACMD51"));
        if (const SdRead status = card_.readSdStatus(); status)
            for (const auto& line : describeSdStatus(std::span<const std::uint8_t, 64>(status.bytes.data(), 64)))
                addFacts(line);
        else
            failure("SD status", sdReadFailure(status, "ACMD13"));
        // Mode 0 only: the check changes nothing on the card.
        const SdRead check = card_.switchFunction(kSwitchCheckHighSpeed);
        addFacts(highSpeedLine(check));
        // The failure helper is not used here, since highSpeedLine has already worded the error
        // and a second line would repeat it.
        if (!check && !refusedAsIllegal(check) && failed.empty())
            failed = "High speed"; // an illegal CMD6 is an answer (SD 1.0), not a failure
    }
    addFacts(kind.crcChecked ? "CRC: checked, CMD59 taken"
                    : kind.crcFrames ? "CRC: not checked, CMD59 not taken; frames carry CRC7"
                                     : "CRC: not checked");
    out_.setStatus(failed.empty() ? "Card report" : "Card report incomplete: " + failed + " read failed");
}

// "30 MHz", "12.5 MHz", "457 Hz"
std::string clockText(std::uint32_t hz)
{
    // Below 1 MHz only whole kilohertz are shortened: 400000 gives "400 kHz", 1500 gives "1500 Hz"
    // and 0 gives "0 Hz".
    if (hz < 1'000'000)
        return hz % 1000 == 0 && hz != 0 ? IntToStr(hz / 1000) + " kHz" : IntToStr(hz) + " Hz";
    std::string mhz = IntToStr(hz / 1'000'000);
    if (const std::uint32_t rest = hz % 1'000'000; rest != 0) {
        // Adding a million keeps the leading zeros of the fraction: for 25050000 the rest 50000
        // becomes "1050000", then "050000", then "05", giving "25.05 MHz". The trimming loop must
        // stop, because a rest other than zero has some other digit.
        std::string frac = IntToStr(1'000'000 + rest).substr(1);
        while (frac.back() == '0')
            frac.pop_back();
        mhz += "." + frac;
    }
    return mhz + " MHz";
}

// Asked above the 25 MHz of default speed: what CMD6 made of it.
std::string highSpeedSwitchLine(const HighSpeedOutcome& h)
{
    const std::string stays = ", clock stays " + clockText(h.clockHz);
    switch (h.result) {
    case HighSpeedResult::switched: return "High speed: switched by CMD6, clock " + clockText(h.clockHz);
    case HighSpeedResult::noSwitch: return "High speed: no CMD6 (SD 1.0)" + stays;
    case HighSpeedResult::notOffered: return "High speed: not offered by the card" + stays;
    case HighSpeedResult::notTaken: return "High speed: the card's switch status says it did not switch" + stays;
    case HighSpeedResult::failed:
        // Two CMD6 reads can fail, the check and then the change. If the check went through, the
        // error is in the change.
        return "High speed: " + sdReadFailure(h.check ? h.change : h.check, "CMD6") + stays;
    case HighSpeedResult::notSd: break;
    }
    return "High speed: an MMC has no CMD6 switch" + stays;
}

namespace {

// "30 MHz (8 of 8, CRC error)": one clock whose test reads failed.
std::string failedTry(const ClockTry& t)
{
    // Stays empty for results that have no wording here, and the brackets then hold just the
    // counts, without a dangling comma.
    std::string how;
    switch (t.first) {
    case ReadResult::crcError: how = "CRC error"; break;
    case ReadResult::commandRefused: how = "CMD17 refused"; break;
    case ReadResult::noData: how = "no data token"; break;
    case ReadResult::errorToken: how = "error token"; break;
    case ReadResult::unreachable:
    case ReadResult::ok: break;
    }
    return clockText(t.hz) + " (" + IntToStr(t.failed) + " of " + IntToStr(kClockTestBlocks) +
           (how.empty() ? "" : ", " + how) + ")";
}

} // namespace

std::string clockSettleLine(const ClockSettle& c)
{
    std::string failed;
    // Tries without a failed read are skipped, so an empty list afterwards means that no clock had
    // to be given up.
    for (const ClockTry& t : c.tries)
        if (t.failed != 0)
            failed += (failed.empty() ? "" : ", ") + failedTry(t);
    // The wording "init failed" matches Button2Click, which takes the unsettled result as the
    // session not being started.
    if (!c.settled)
        return "Clock: no clean test read down to " + clockText(c.clockHz) + ", failed at " + failed +
               "; init failed";
    if (failed.empty())
        return "Clock: " + clockText(c.clockHz) + ", " + IntToStr(kClockTestBlocks) + " test blocks read clean";
    return "Clock: settled at " + clockText(c.clockHz) + " after test reads failed at " + failed;
}

} // namespace mmc
