#include "mmcbench/card.h"

#include <algorithm>
#include <functional>

#include "mmcbench/crc.h"
#include "mmcbench/text.h"

namespace mmc {

namespace {

// Test block of "write a sector": 128 x "IJKL" at byte address 0x00E20000.
constexpr std::uint8_t kTestPattern[4] = {0x49, 0x4A, 0x4B, 0x4C};

constexpr std::uint64_t kByteArgumentLimit = 1ull << 32;                // a 32-bit byte address
constexpr std::uint64_t kBlockArgumentLimit = std::uint64_t{1} << 41;    // 2^32 blocks of 512 bytes

std::array<std::uint8_t, kBlockSize> makeTestBlock()
{
    std::array<std::uint8_t, kBlockSize> block{};
    for (unsigned i = 0; i < kBlockSize; ++i)
        block[i] = kTestPattern[i % 4];
    return block;
}

bool acceptedReadR1(std::uint8_t r1) { return r1 == 0x00 || r1 == kTokenStart; }
bool notExecuted(std::uint8_t r1) { return r1 != kFill && (r1 & (r1::kIllegalCommand | r1::kCrcError)); }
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

const std::array<std::uint8_t, kBlockSize>& Card::testBlock()
{
    static const auto block = makeTestBlock();
    return block;
}

std::string registerLine(unsigned index, std::uint8_t byte)
{
    std::string line = "index " + IntToStr(index) + " " + IntToHex(byte, 2);
    if (byte > 20 && byte < 128) { // 21, not 32: the codes 21..31 show as characters too
        line += "   ";
        line += static_cast<char>(byte);
    }
    return line;
}

std::uint8_t Card::checkByte(std::uint8_t index, std::uint32_t argument) const
{
    if (!kind_.crcFrames)
        return index == cmd::GO_IDLE_STATE ? kCmd0Crc : kNoCrc;
    const std::uint8_t frame[5] = {static_cast<std::uint8_t>(0x40 | index), static_cast<std::uint8_t>(argument >> 24),
                                   static_cast<std::uint8_t>(argument >> 16), static_cast<std::uint8_t>(argument >> 8),
                                   static_cast<std::uint8_t>(argument)};
    return frameCrc(frame);
}

void Card::sendFrame(std::uint8_t index, std::uint32_t argument)
{
    const std::uint8_t frame[6] = {
        static_cast<std::uint8_t>(0x40 | index), // start bit 0, transmission bit 1
        static_cast<std::uint8_t>(argument >> 24), static_cast<std::uint8_t>(argument >> 16),
        static_cast<std::uint8_t>(argument >> 8),  static_cast<std::uint8_t>(argument),
        checkByte(index, argument)};
    if (openWrite_) // in SPI mode only Stop Tran ends CMD25: a frame now would go into it
        endOpenWrite();
    bus_.select(); // stays low if an earlier transaction was left open
    bus_.send(frame, sizeof frame);
}

void Card::endOpenWrite()
{
    bus_.select();
    const std::size_t bound = limits().busy;
    if (!bus_.waitWhile(0x00, bound).found()) {
        busy_ = true; // still programming: the transfer stays open
        return;
    }
    openWrite_ = false;
    stopTran();
}

std::size_t Card::bytesIn(double seconds) const
{
    const std::uint32_t hz = transport_.clockHz();
    return std::max<std::size_t>(1, static_cast<std::size_t>(seconds * hz / 8));
}

WaitLimits Card::limits() const
{
    if (transport_.clockHz() == 0)
        return {};
    WaitLimits l;
    l.r1 = kR1Window;
    l.token = bytesIn(kTokenSeconds);
    l.dataResponse = bytesIn(kTokenSeconds);
    l.busy = bytesIn(kind_.blockAddressed() ? kBusySecondsHc : kBusySeconds);
    return l;
}

std::uint8_t Card::waitR1(std::size_t then, R1Rule rule)
{
    if (rule == R1Rule::strict)
        return bus_.waitForR1(limits().r1, then).byte;
    return bus_.waitWhile(kFill, limits().r1, then).byte;
}

std::uint8_t Card::strictCommand(std::uint8_t index, std::uint32_t argument, std::size_t then)
{
    sendFrame(index, argument);
    return waitR1(then, R1Rule::strict);
}

std::uint8_t Card::Command(std::uint8_t index, std::uint32_t argument, std::size_t then)
{
    sendFrame(index, argument);
    if (index == cmd::GO_IDLE_STATE) {
        bus_.flush();
        return 0; // its answer is never read
    }
    return waitR1(then); // chip select still low: the caller ends the transaction
}

void Card::CloseCommand()
{
    bus_.fill(2);
    bus_.deselect();
    bus_.fill(2);
}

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

std::optional<std::uint32_t> Card::commandArgument(std::uint64_t address) const
{
    if (kind_.blockAddressed()) {
        if (address >= kBlockArgumentLimit)
            return std::nullopt;
        return static_cast<std::uint32_t>(address / kBlockSize);
    }
    if (address >= kByteArgumentLimit)
        return std::nullopt;
    return static_cast<std::uint32_t>(address);
}

CardBus::Waited Card::dataResponse(std::size_t then) { return bus_.waitWhile(kFill, limits().token, then); }

SectorRead Card::readSector(std::uint32_t argument, SectorBuffer& buffer, R1Rule rule)
{
    sendFrame(cmd::READ_SINGLE_BLOCK, argument);
    const std::uint8_t r1 = waitR1(kTokenGuess + kBlockWithCrc, rule);
    if (rule == R1Rule::strict ? r1 != 0x00 : !acceptedReadR1(r1))
        return {ReadResult::commandRefused, r1};
    const auto token = dataResponse(kBlockWithCrc);
    if (token.byte == kFill)
        return {ReadResult::noData, token.byte, token.count};
    if (token.byte != kTokenStart)
        return {ReadResult::errorToken, token.byte, token.count}; // the card said "no data": keep the buffer
    SectorBuffer received;
    const Received got = receiveBlock(received.data(), kBlockSize);
    CloseCommand();
    SectorRead r{ReadResult::ok, token.byte};
    r.crcSent = got.crcSent;
    r.crcData = got.crcData;
    r.check = got.check;
    r.crcMismatch = r.crcSent != r.crcData;
    if (r.crcMismatch && kind_.crcChecked) {
        r.result = ReadResult::crcError; // damaged on the wire: not a block to show
        return r;
    }
    buffer = received;
    return r;
}

Card::Received Card::receiveBlock(std::uint8_t* into, std::size_t n)
{
    bus_.read(into, n + 2);
    Received r;
    r.crcSent = static_cast<std::uint16_t>(bigEndian(into + n, 2));
    r.crcData = crc16(into, n);
    r.check = judge(r.crcSent, r.crcData);
    return r;
}

BlockCheck Card::judge(std::uint16_t sent, std::uint16_t data)
{
    if (sent == data) {
        if ((sent >> 8) != (sent & 0xFF))
            checkBytesProven_ = true;
        return BlockCheck::crc;
    }
    return kind_.crcChecked || checkBytesProven_ ? BlockCheck::failed : BlockCheck::unproven;
}

RegisterRead Card::readRegister(std::uint8_t index, std::uint8_t n, R1Rule rule)
{
    if (n > 60)
        n = 60; // the listing holds at most 64 bytes
    RegisterRead reg;
    sendFrame(index, 0);
    reg.r1 = waitR1(kTokenGuess + n + 4u, rule);
    if (rule == R1Rule::strict ? reg.r1 != 0x00 : !acceptedReadR1(reg.r1)) {
        reg.result = RegisterResult::commandRefused;
        return reg;
    }
    const auto token = dataResponse(n + 4u);
    reg.token = token.byte;
    if (token.byte != kTokenStart) {
        reg.result = RegisterResult::noToken;
        reg.waited = token.count;
        return reg;
    }
    reg.bytes.resize(n + 4u); // fixed count: the register, its CRC16 and two more
    const Received got = receiveBlock(reg.bytes.data(), n);
    bus_.read(reg.bytes.data() + n + 2, 2);
    bus_.deselect();
    bus_.fill(1);
    reg.crcSent = got.crcSent;
    reg.crcData = got.crcData;
    reg.check = got.check;
    if (n == 16) { // CSD and CID end in their own CRC7, bit 0 always 1
        reg.crc7Sent = reg.bytes[15];
        reg.crc7Data = static_cast<std::uint8_t>(crc7(reg.bytes.data(), 15) << 1 | 1);
    }
    return reg;
}

RegisterRead Card::readCheckedRegister(std::uint8_t index)
{
    RegisterRead reg;
    std::vector<std::uint8_t> earlier; // an unproven read, for a second one to agree with
    for (unsigned t = 0; t < kRegisterTries; ++t) {
        reg = readRegister(index, 16, R1Rule::strict);
        if (!reg)
            continue;
        if (reg.crc7Mismatch() || reg.check == BlockCheck::failed) {
            reg.result = RegisterResult::crcError;
            continue;
        }
        if (reg.check == BlockCheck::crc)
            return reg;
        if (!earlier.empty() && std::equal(earlier.begin(), earlier.end(), reg.bytes.begin()))
            return reg;
        earlier.assign(reg.bytes.begin(), reg.bytes.begin() + 16);
        reg.result = RegisterResult::crcError;
    }
    return reg;
}

bool Card::addressingAgrees(RegisterRead& csd)
{
    if (kind_.family != CardFamily::sdsc && kind_.family != CardFamily::sdhc)
        return true; // MMC and SD 1.x: byte addresses, no CCS
    const auto csdBlocks = [&] { return (csd.bytes[0] >> 6) == 1; }; // CSD_STRUCTURE 1: version 2.0
    if (csdBlocks() == kind_.blockAddressed())
        return true;
    const RegisterRead ocr = readOCR(R1Rule::strict);
    csd = readCheckedRegister(cmd::SEND_CSD);
    if (!ocr || ocr.r1 != 0x00 || !csd)
        return false;
    const auto value = static_cast<std::uint32_t>(bigEndian(ocr.bytes.data(), 4));
    const bool ccs = (value & ocr::kPowerUp) && (value & ocr::kCcs);
    if (ccs != csdBlocks())
        return false;
    if (ccs != kind_.blockAddressed()) {
        // Byte addresses after all: the 512-byte block length the start-up skipped.
        if (!ccs && sdCommand(cmd::SET_BLOCKLEN, kBlockSize) != 0x00)
            return false;
        kind_.family = ccs ? CardFamily::sdhc : CardFamily::sdsc;
    }
    return true;
}

RegisterRead Card::readOCR(R1Rule rule)
{
    RegisterRead reg;
    sendFrame(cmd::READ_OCR, 0);
    reg.r1 = waitR1(4, rule);
    if (reg.r1 != 0x00 && reg.r1 != r1::kIdle) { // the OCR can be read while the card is idle
        reg.result = RegisterResult::commandRefused;
        return reg;
    }
    reg.bytes.resize(4); // R3: R1, then the 32-bit OCR, MSB first
    bus_.read(reg.bytes.data(), reg.bytes.size());
    bus_.deselect();
    bus_.fill(1);
    return reg;
}

RegisterRead Card::sendStatus(R1Rule rule)
{
    RegisterRead reg;
    sendFrame(cmd::SEND_STATUS, 0);
    reg.r1 = waitR1(1, rule);
    if (reg.r1 == kFill) {
        reg.result = RegisterResult::commandRefused;
        return reg;
    }
    reg.bytes = {reg.r1, bus_.read()}; // R2: R1, then the second status byte
    reg.r1Only = notExecuted(reg.r1);  // a command not executed is answered with R1 only
    bus_.deselect();
    bus_.fill(1);
    return reg;
}

std::uint8_t Card::crcOn()
{
    kind_.crcFrames = true; // CMD59 itself carries its CRC7
    const std::uint8_t r1 = sdCommand(cmd::CRC_ON_OFF, 1);
    kind_.crcChecked = r1 == 0x00;
    return r1;
}

bool Card::waitReleased()
{
    if (!busy_ && !openWrite_)
        return true;
    if (openWrite_) {
        endOpenWrite();
    } else {
        bus_.select();
        busy_ = !bus_.waitWhile(0x00, limits().busy).found();
    }
    bus_.deselect();
    bus_.fill(1);
    return !busy_;
}

WriteOutcome Card::writeSector()
{
    WriteOutcome w;
    w.r1 = Command(cmd::WRITE_BLOCK, *commandArgument(kTestBlockAddress));
    if (w.r1 != 0x00) // 0xFE is no acceptance here
        return w;
    const std::uint8_t r1 = w.r1;
    bus_.fill(1); // N_WR: a card looks for the token from the second byte after R1
    w = sendBlock(kTokenStart, testBlock().data(), false);
    w.r1 = r1;
    busy_ = w.stillBusy;
    CloseCommand();
    return w;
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

bool Card::clockTestRead(std::uint32_t block, ReadResult& failed)
{
    const auto argument = commandArgument(std::uint64_t{block} * kBlockSize);
    SectorBuffer first{};
    for (int read = 0; read < 2; ++read) {
        SectorBuffer buffer{};
        const SectorRead r = readSector(*argument, buffer, R1Rule::strict);
        if (r.result != ReadResult::ok) {
            if (r.result != ReadResult::crcError) {
                // Refused or no token: the card may still be sending the
                // block it was asked for. Let it finish before the next frame.
                bus_.fill(kTokenGuess + kBlockWithCrc);
                CloseCommand();
            }
            failed = r.result;
            return false;
        }
        if (r.check == BlockCheck::crc)
            return true;
        if (r.check == BlockCheck::failed) {
            failed = ReadResult::crcError;
            return false;
        }
        // Check bytes that never matched vouch for nothing: a second read
        // must agree with the first.
        if (read == 1 && std::equal(buffer.begin(), buffer.begin() + kBlockSize, first.begin()))
            return true;
        first = buffer;
    }
    failed = ReadResult::crcError;
    return false;
}

// Eight clocks with chip select high at the new rate before the next frame.
std::uint32_t Card::slowerClock(std::uint32_t hz)
{
    bus_.deselect();
    const std::uint32_t taken = transport_.setClock(hz);
    bus_.fill(1);
    return taken;
}

ClockSettle Card::settleClock()
{
    ClockSettle s;
    std::uint32_t hz = transport_.clockHz();
    if (hz == 0) {
        s.settled = true; // the bit-banged link: no clock to settle, nothing sent
        return s;
    }
    for (;;) {
        ClockTry t{hz};
        for (std::uint32_t block = 0; block < kClockTestBlocks; ++block) {
            ReadResult why = ReadResult::ok;
            if (!clockTestRead(block, why) && t.failed++ == 0)
                t.first = why;
        }
        s.tries.push_back(t);
        if (t.failed == 0) {
            s.settled = true;
            break;
        }
        if (hz <= kStartupClockHz)
            break;
        const std::uint32_t next = slowerClock(std::max(hz / 2, kStartupClockHz));
        if (next == 0 || next >= hz)
            break; // nothing slower to try
        hz = next;
    }
    if (!s.settled)
        slowerClock(kStartupClockHz);
    s.clockHz = transport_.clockHz();
    return s;
}

const char* familyName(CardFamily family)
{
    switch (family) {
    case CardFamily::mmc: return "MMC";
    case CardFamily::sdv1: return "SD 1.x";
    case CardFamily::sdsc: return "SDSC";
    case CardFamily::sdhc: return "SDHC/SDXC";
    }
    return "?";
}

} // namespace mmc
