// Start-up: CMD1 or the SD start-up, the family decision, the first clock raise.
#include "mmcbench/card.h"

#include <algorithm>
#include <functional>

#include "mmcbench/crc.h"
#include "mmcbench/text.h"
#include "card_internal.h"

namespace mmc {

namespace {

bool illegal(std::uint8_t r1) { return r1 != kFill && (r1 & r1::kIllegalCommand); }

// CSD byte 3, TRAN_SPEED: a time value times a rate unit; 0 when unreadable.
std::uint32_t tranSpeedHz(std::uint8_t code)
{
    static constexpr std::uint32_t kUnit[] = {100'000, 1'000'000, 10'000'000, 100'000'000};
    static constexpr std::uint32_t kTenths[] = {0, 10, 12, 13, 15, 20, 25, 30, 35, 40, 45, 50, 55, 60, 70, 80};
    if ((code & 0x07) > 3 || kTenths[code >> 3 & 0x0F] == 0)
        return 0;
    return kUnit[code & 0x07] / 10 * kTenths[code >> 3 & 0x0F];
}

} // namespace

bool Card::StartupClock::more()
{
    if (card->transport_.clockHz() == 0)
        return tries < lineTries;
    // The wire time of the tries so far, at the start-up clock.
    const double seconds = static_cast<double>(card->bus_.clocked() - from) * 8.0 / card->transport_.clockHz();
    return seconds < kStartupSeconds;
}

void Card::raiseClock()
{
    const std::uint32_t target = transport_.targetClockHz();
    if (target == 0)
        return; // the bit-banged link has no clock to raise
    // An SD card runs at default speed until CMD6 switches it, whatever
    // its CSD says or when the CSD cannot be read.
    std::uint32_t allowed = kind_.sd() ? std::min(target, kDefaultSpeedHz) : target;
    // CMD9 for TRAN_SPEED: never clock faster than the card says it takes.
    if (acceptedReadR1(Command(cmd::SEND_CSD, 0, kTokenGuess + 18))) {
        const auto token = bus_.waitWhile(kFill, limits().token, 18);
        if (token.byte == kTokenStart) {
            std::array<std::uint8_t, 18> csd{};
            bus_.read(csd.data(), csd.size());
            if (const std::uint32_t hz = tranSpeedHz(csd[3]); hz != 0)
                allowed = std::min(allowed, hz);
        }
    }
    bus_.deselect();
    bus_.fill(1);
    transport_.setClock(allowed);
}

std::uint8_t Card::initMMC()
{
    kind_ = {};
    checkBytesProven_ = false;
    transport_.setClock(kStartupClockHz);
    bus_.deselect();
    bus_.fill(10); // >= 74 clocks with CS and MOSI high: native mode power-up
    Command(cmd::GO_IDLE_STATE, 0); // CS low with CMD0 puts the card into SPI mode
    bus_.fill(1);
    bus_.deselect();

    // 0x01 while the card is still idle. On a transport with a clock the
    // tries end at the first answer that can never turn into 0x00 (an SD
    // card's illegal command): 2 s of them would only cost time.
    const bool clocked = transport_.clockHz() != 0;
    std::uint8_t result = 1;
    // A card sends 1 bits: at least the fill byte before each R1 (NCR >= 1).
    // A line that only ever reads 0 answers 0x00 to CMD1 with nobody there.
    bool sentOne = false;
    for (StartupClock clock{this, kInitTries};
         clock.more() && result != 0x00 && (!clocked || result == r1::kIdle || result == kFill); ++clock.tries) {
        sendFrame(cmd::SEND_OP_COND, 0);
        const auto r1 = bus_.waitWhile(kFill, limits().r1);
        result = r1.byte;
        sentOne = sentOne || r1.count > 1 || result != 0x00;
    }
    bus_.deselect();
    bus_.fill(1);
    dataLineLow_ = !sentOne;
    if (result == 0x00 && !dataLineLow_) {
        // CMD59, still at the start-up clock: from here on every frame
        // carries its CRC7, so a command a damaged wire changed is refused,
        // not run on another block.
        cmd59Answer_ = crcOn();
        raiseClock();
    }
    return result;
}

std::uint8_t Card::sdCommand(std::uint8_t index, std::uint32_t argument, std::uint32_t* extra)
{
    sendFrame(index, argument); // CMD0 too: the SD start-up reads its R1
    const std::uint8_t r1 = waitR1(extra ? 4 : 0, R1Rule::strict);
    // R7 and R3 carry four bytes after R1, MSB first; a refused command sends R1 alone.
    if (extra && r1 != kFill && !notExecuted(r1)) {
        std::uint8_t bytes[4];
        bus_.read(bytes, 4);
        *extra = static_cast<std::uint32_t>(bigEndian(bytes, 4));
    }
    bus_.deselect();
    bus_.fill(1); // eight clocks after deselect let the card release MISO
    return r1;
}

// The SD start-up's record: one result a step; the last one ended it.
struct Card::Steps {
    SdStartup& s;
    bool ok(SdStep step, std::uint8_t r1, std::uint32_t value = 0, unsigned tries = 0)
    {
        s.steps.push_back({step, SdVerdict::ok, r1, value, tries});
        return true;
    }
    bool fail(SdStep step, SdVerdict verdict, std::uint8_t r1, std::uint32_t value = 0, unsigned tries = 0)
    {
        s.steps.push_back({step, verdict, r1, value, tries});
        return false;
    }
    // An answer that tells what the card is, and the start-up goes on.
    bool finding(SdStep step, std::uint8_t r1)
    {
        s.steps.push_back({step, SdVerdict::illegal, r1, 0, 0});
        return true;
    }
    // An R1 the step cannot go on with.
    bool refused(SdStep step, std::uint8_t r1)
    {
        return fail(step, r1 == kFill ? SdVerdict::noAnswer : SdVerdict::refused, r1);
    }
};

Card::Poll Card::pollUntilReady(const std::function<std::uint8_t()>& tryOnce, const std::function<bool(std::uint8_t)>& stop)
{
    StartupClock clock{this, kSdInitTries};
    Poll p;
    while (clock.more() && p.r1 == r1::kIdle) {
        ++clock.tries;
        p.r1 = tryOnce();
        if (stop(p.r1)) {
            p.stopped = true;
            break;
        }
    }
    p.tries = clock.tries;
    return p;
}

// CMD0 again: the card left idle state under CMD1 or never got there.
bool Card::sdGoIdle(Steps& steps)
{
    std::uint8_t r1 = kFill;
    for (unsigned tries = 0; tries < kCmd0Tries && r1 != r1::kIdle; ++tries)
        r1 = sdCommand(cmd::GO_IDLE_STATE, 0);
    return r1 == r1::kIdle ? steps.ok(SdStep::cmd0, r1) : steps.refused(SdStep::cmd0, r1);
}

// CMD8: an SD 2.0 card echoes the voltage and the check pattern (R7); an
// illegal CMD8 means SD 1.x or an MMC. Sets kind.family and hcs.
bool Card::sdInterfaceCondition(Steps& steps, CardKind& kind, bool& hcs)
{
    std::uint32_t r7 = 0;
    const std::uint8_t r1 = sdCommand(cmd::SEND_IF_COND, kIfCondArgument, &r7);
    if (illegal(r1)) {
        kind.family = CardFamily::sdv1;
        return steps.finding(SdStep::cmd8, r1);
    }
    if (r1 != r1::kIdle)
        return steps.refused(SdStep::cmd8, r1);
    if ((r7 & 0xFF) != (kIfCondArgument & 0xFF))
        return steps.fail(SdStep::cmd8, SdVerdict::wrongEcho, r1, r7);
    if ((r7 >> 8 & 0x0F) != (kIfCondArgument >> 8 & 0x0F))
        return steps.fail(SdStep::cmd8, SdVerdict::badVoltage, r1, r7);
    kind.family = CardFamily::sdsc; // until CCS says block addresses
    hcs = true;
    return steps.ok(SdStep::cmd8, r1, r7);
}

// ACMD41 until the card leaves idle state; HCS only after a proper R7. After
// an illegal CMD8, an illegal CMD55 or ACMD41 means an MMC (that refused
// CMD1 for its check byte): it starts with CMD1 and CRC7.
bool Card::sdOperatingCondition(Steps& steps, CardKind& kind, bool hcs)
{
    auto mmcAnswer = [&](std::uint8_t r1) { return !hcs && illegal(r1); };
    std::uint8_t app = r1::kIdle;
    const Poll p = pollUntilReady(
        [&] {
            app = sdCommand(cmd::APP_CMD, 0);
            if (app != r1::kIdle && app != 0x00)
                return app;
            return sdCommand(cmd::SD_SEND_OP_COND, hcs ? kHcs : 0);
        },
        [&](std::uint8_t r1) { return r1 != r1::kIdle && r1 != 0x00 ? true : mmcAnswer(r1); });
    if (p.stopped && app != r1::kIdle && app != 0x00 && !mmcAnswer(app))
        return steps.refused(SdStep::cmd55, app);
    if (p.stopped && mmcAnswer(p.r1)) {
        steps.finding(SdStep::acmd41, p.r1);
        kind.family = CardFamily::mmc;
        const Poll mmc = pollUntilReady([&] { return sdCommand(cmd::SEND_OP_COND, 0); },
                                        [](std::uint8_t) { return false; });
        if (mmc.r1 == r1::kIdle)
            return steps.fail(SdStep::cmd1, SdVerdict::neverReady, mmc.r1, 0, mmc.tries);
        if (mmc.r1 != 0x00)
            return steps.refused(SdStep::cmd1, mmc.r1);
        return steps.ok(SdStep::cmd1, mmc.r1, 0, mmc.tries);
    }
    if (p.r1 == r1::kIdle)
        return steps.fail(SdStep::acmd41, SdVerdict::neverReady, p.r1, 0, p.tries);
    if (p.r1 != 0x00)
        return steps.refused(SdStep::acmd41, p.r1);
    return steps.ok(SdStep::acmd41, p.r1, 0, p.tries);
}

// CMD58: the OCR; CCS (valid with the power-up bit) tells block addresses.
bool Card::sdReadOcr(Steps& steps, CardKind& kind, bool hcs)
{
    std::uint32_t value = 0;
    const std::uint8_t r1 = sdCommand(cmd::READ_OCR, 0, &value);
    if (illegal(r1) && kind.family == CardFamily::sdv1)
        return steps.finding(SdStep::cmd58, r1); // optional on SD 1.x: byte addresses
    if (r1 != 0x00)
        return steps.refused(SdStep::cmd58, r1);
    if (!(value & ocr::kPowerUp))
        return steps.fail(SdStep::cmd58, SdVerdict::notPoweredUp, r1, value);
    if (!(value & ocr::kVdd27to36))
        return steps.fail(SdStep::cmd58, SdVerdict::badVoltage, r1, value);
    if (hcs && (value & ocr::kCcs))
        kind.family = CardFamily::sdhc;
    return steps.ok(SdStep::cmd58, r1, value);
}

// CMD59: ask the card to check CRCs, so that the host may check its blocks
// too. A damaged frame or answer must not leave CRC off: up to three tries.
void Card::sdCrcOn(Steps& steps, CardKind& kind)
{
    std::uint8_t r1 = kFill;
    unsigned tries = 0;
    while (r1 != 0x00 && tries < kCmd59Tries) {
        r1 = sdCommand(cmd::CRC_ON_OFF, 1);
        ++tries;
    }
    kind.crcChecked = r1 == 0x00;
    if (kind.crcChecked)
        steps.ok(SdStep::cmd59, r1, 0, tries);
    else
        steps.fail(SdStep::cmd59, r1 == kFill ? SdVerdict::noAnswer : SdVerdict::refused, r1, 0,
                   tries); // CRC stays off; the start-up goes on
}

SdStartup Card::initSD()
{
    SdStartup s;
    Steps steps{s};
    CardKind kind;
    kind.crcFrames = true; // some cards check CRC7 in SPI mode whatever the host asks
    kind_ = kind;
    checkBytesProven_ = false;
    bool hcs = false;
    const bool ready = sdGoIdle(steps) && sdInterfaceCondition(steps, kind, hcs) &&
                       sdOperatingCondition(steps, kind, hcs);
    if (ready && kind.family == CardFamily::mmc) {
        sdCrcOn(steps, kind); // as after an MMC start-up under plain CMD1
        kind_ = kind;
        MmcFollowUp length;
        mmcBlockLength(length);
        if (length.cmd16Sent && length.cmd16 != 0x00) {
            steps.refused(SdStep::cmd16, length.cmd16);
            kind_ = {};
            return s;
        }
        if (length.cmd16Sent)
            steps.ok(SdStep::cmd16, length.cmd16);
        kind_ = s.kind = kind;
        s.ready = true; // the clock is raised by mmcBlockLength
        return s;
    }
    if (!ready || !sdReadOcr(steps, kind, hcs)) {
        kind_ = {}; // a failed start-up: the card counts as an MMC again
        return s;
    }
    // Byte-addressed cards: 512-byte blocks, as SDHC/SDXC have them fixed.
    if (!kind.blockAddressed()) {
        const std::uint8_t r1 = sdCommand(cmd::SET_BLOCKLEN, kBlockSize);
        if (r1 != 0x00) {
            steps.refused(SdStep::cmd16, r1);
            kind_ = {};
            return s;
        }
        steps.ok(SdStep::cmd16, r1);
    }
    sdCrcOn(steps, kind);
    kind_ = s.kind = kind;
    s.ready = true;
    raiseClock();
    return s;
}


bool MmcFollowUp::ready() const
{
    switch (family) {
    case FamilyCheck::sd: return sd.ready;
    case FamilyCheck::mmc: return !cmd16Sent || cmd16 == 0x00;
    case FamilyCheck::unclear: break;
    }
    return false;
}

MmcFollowUp Card::afterMmcStartup()
{
    MmcFollowUp f;
    f.family = FamilyCheck::unclear;
    // Identification speed until the family is known: the clock just
    // raised went by an MMC's CSD.
    transport_.setClock(kStartupClockHz);
    // An SD card takes ACMD41 (R1 0x00 or 0x01); an MMC calls CMD55 or
    // CMD41 illegal (0x04 or 0x05). R1 carries no CRC and one flipped bit
    // turns 0x01 into 0x05, so the family is decided by two answers in a row
    // that agree; a disagreement asks again. A damaged frame or no answer
    // (anything else) tells nothing and is passed over.
    auto takes = [](std::uint8_t r1) { return r1 == 0x00 || r1 == r1::kIdle; };
    auto refuses = [](std::uint8_t r1) { return (r1 & ~r1::kIdle) == r1::kIllegalCommand; };
    FamilyCheck previous = FamilyCheck::unclear;
    while (f.familyTries < kFamilyTries && f.family == FamilyCheck::unclear) {
        ++f.familyTries;
        FamilyCheck answer = FamilyCheck::unclear;
        f.acmd41 = kFill;
        f.cmd55 = sdCommand(cmd::APP_CMD, 0);
        if (refuses(f.cmd55)) {
            answer = FamilyCheck::mmc;
        } else if (takes(f.cmd55)) {
            f.acmd41 = sdCommand(cmd::SD_SEND_OP_COND, 0);
            answer = refuses(f.acmd41) ? FamilyCheck::mmc : takes(f.acmd41) ? FamilyCheck::sd : FamilyCheck::unclear;
        }
        if (answer == FamilyCheck::unclear)
            continue;
        f.sdAnswers += answer == FamilyCheck::sd;
        f.mmcAnswers += answer == FamilyCheck::mmc;
        if (answer == previous)
            f.family = answer;
        previous = answer;
    }
    if (f.family == FamilyCheck::unclear)
        return f;
    if (f.family == FamilyCheck::sd) {
        f.sd = initSD(); // CMD0 again, and its own clock raise
        return f;
    }
    mmcBlockLength(f);
    return f;
}

// An MMC's blocks are READ_BL_LEN long until CMD16 (a 2 GB card: 1024).
// A CSD that cannot be read leaves it unknown: CMD16 makes it sure.
void Card::mmcBlockLength(MmcFollowUp& f)
{
    const RegisterRead csd = readCheckedRegister(cmd::SEND_CSD);
    f.csdRead = static_cast<bool>(csd);
    f.readBlLen = csd ? csd.bytes[5] & 0x0F : 0; // [83:80]
    if (f.readBlLen != 9) {
        f.cmd16Sent = true;
        f.cmd16 = sdCommand(cmd::SET_BLOCKLEN, kBlockSize);
    }
    // Then the clock the transport wants, within the CSD's TRAN_SPEED.
    if (const std::uint32_t target = transport_.targetClockHz(); target != 0) {
        const std::uint32_t hz = csd ? tranSpeedHz(csd.bytes[3]) : 0;
        transport_.setClock(hz != 0 ? std::min(target, hz) : target);
    }
}


} // namespace mmc
