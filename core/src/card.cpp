#include "mmcbench/card.h"

#include <algorithm>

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
    bus_.select(); // stays low if an earlier transaction was left open
    bus_.send(frame, sizeof frame);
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
    l.r1 = kNcrMax;
    l.token = bytesIn(kTokenSeconds);
    l.dataResponse = bytesIn(kTokenSeconds);
    l.busy = bytesIn(kind_.blockAddressed() ? kBusySecondsHc : kBusySeconds);
    return l;
}

std::uint8_t Card::waitR1(std::size_t then) { return bus_.waitWhile(kFill, limits().r1, then).byte; }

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
    std::uint32_t allowed = target;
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
    for (StartupClock clock{this, kInitTries};
         clock.more() && result != 0x00 && (!clocked || result == r1::kIdle || result == kFill); ++clock.tries)
        result = Command(cmd::SEND_OP_COND, 0);
    bus_.deselect();
    bus_.fill(1);
    if (result == 0x00)
        raiseClock();
    return result;
}

std::uint8_t Card::sdCommand(std::uint8_t index, std::uint32_t argument, std::uint32_t* extra)
{
    sendFrame(index, argument); // CMD0 too: the SD start-up reads its R1
    const std::uint8_t r1 = waitR1(extra ? 4 : 0);
    // R7 and R3 carry four bytes after R1, MSB first; a refused command sends R1 alone.
    if (extra && r1 != kFill && !(r1 & (r1::kIllegalCommand | r1::kCrcError))) {
        std::uint8_t bytes[4];
        bus_.read(bytes, 4);
        *extra = static_cast<std::uint32_t>(bigEndian(bytes, 4));
    }
    bus_.deselect();
    bus_.fill(1); // eight clocks after deselect let the card release MISO
    return r1;
}

SdStartup Card::initSD()
{
    SdStartup s;
    CardKind kind;
    kind.crcFrames = true; // some cards check CRC7 in SPI mode whatever the host asks
    kind_ = kind;
    auto record = [&](SdStep step, SdVerdict verdict, std::uint8_t r1, std::uint32_t value = 0, unsigned tries = 0) {
        s.steps.push_back({step, verdict, r1, value, tries});
        return verdict == SdVerdict::ok;
    };
    // Ends a failed start-up: the card counts as an MMC again.
    auto stop = [&](SdStep step, SdVerdict verdict, std::uint8_t r1, std::uint32_t value = 0, unsigned tries = 0) {
        record(step, verdict, r1, value, tries);
        kind_ = {};
        return s;
    };
    auto fail = [&](SdStep step, std::uint8_t r1) {
        return stop(step, r1 == kFill ? SdVerdict::noAnswer : SdVerdict::refused, r1);
    };

    // CMD0 again: the card left idle state under CMD1 or never got there.
    std::uint8_t r1 = kFill;
    for (unsigned tries = 0; tries < kCmd0Tries && r1 != r1::kIdle; ++tries)
        r1 = sdCommand(cmd::GO_IDLE_STATE, 0);
    if (r1 != r1::kIdle)
        return fail(SdStep::cmd0, r1);
    record(SdStep::cmd0, SdVerdict::ok, r1);

    // CMD8: an SD 2.0 card echoes the voltage and the check pattern (R7).
    std::uint32_t r7 = 0;
    r1 = sdCommand(cmd::SEND_IF_COND, kIfCondArgument, &r7);
    bool hcs = false;
    if (r1 != kFill && (r1 & r1::kIllegalCommand)) {
        record(SdStep::cmd8, SdVerdict::illegal, r1); // SD 1.x, or an MMC
        kind.family = CardFamily::sdV1;
    } else if (r1 != r1::kIdle) {
        return fail(SdStep::cmd8, r1);
    } else if ((r7 & 0xFF) != (kIfCondArgument & 0xFF)) {
        return stop(SdStep::cmd8, SdVerdict::wrongEcho, r1, r7);
    } else if ((r7 >> 8 & 0x0F) != (kIfCondArgument >> 8 & 0x0F)) {
        return stop(SdStep::cmd8, SdVerdict::badVoltage, r1, r7);
    } else {
        record(SdStep::cmd8, SdVerdict::ok, r1, r7);
        kind.family = CardFamily::sdSc; // until CCS says block addresses
        hcs = true;
    }

    // ACMD41 until the card leaves idle state; HCS only after a proper R7.
    StartupClock clock{this, kSdInitTries};
    unsigned& tries = clock.tries;
    r1 = r1::kIdle;
    // After an illegal CMD8, an illegal CMD55 or ACMD41 means an MMC (that
    // refused CMD1 for its check byte): it starts with CMD1 and CRC7.
    auto mmcAnswer = [&](std::uint8_t answer) { return !hcs && answer != kFill && (answer & r1::kIllegalCommand); };
    std::optional<std::uint8_t> mmc;
    while (clock.more() && r1 == r1::kIdle) {
        ++tries;
        const std::uint8_t app = sdCommand(cmd::APP_CMD, 0);
        if (app != r1::kIdle && app != 0x00) {
            if (mmcAnswer(app)) {
                mmc = app;
                break;
            }
            return fail(SdStep::cmd55, app);
        }
        r1 = sdCommand(cmd::SD_SEND_OP_COND, hcs ? kHcs : 0);
        if (mmcAnswer(r1)) {
            mmc = r1;
            break;
        }
    }
    if (mmc) {
        record(SdStep::acmd41, SdVerdict::illegal, *mmc);
        kind.family = CardFamily::mmc;
        clock = StartupClock{this, kSdInitTries};
        r1 = r1::kIdle;
        while (clock.more() && r1 == r1::kIdle) {
            ++tries;
            r1 = sdCommand(cmd::SEND_OP_COND, 0);
        }
        if (r1 == r1::kIdle)
            return stop(SdStep::cmd1, SdVerdict::neverReady, r1, 0, tries);
        if (r1 != 0x00)
            return fail(SdStep::cmd1, r1);
        record(SdStep::cmd1, SdVerdict::ok, r1, 0, tries);
        s.ready = true;
        s.kind = kind;
        kind_ = kind;
        raiseClock();
        return s;
    }
    if (r1 == r1::kIdle)
        return stop(SdStep::acmd41, SdVerdict::neverReady, r1, 0, tries);
    if (r1 != 0x00)
        return fail(SdStep::acmd41, r1);
    record(SdStep::acmd41, SdVerdict::ok, r1, 0, tries);

    // CMD58: the OCR; CCS (valid with the power-up bit) tells block addresses.
    std::uint32_t ocrValue = 0;
    r1 = sdCommand(cmd::READ_OCR, 0, &ocrValue);
    if (r1 != kFill && (r1 & r1::kIllegalCommand) && kind.family == CardFamily::sdV1) {
        record(SdStep::cmd58, SdVerdict::illegal, r1); // optional on SD 1.x: byte addresses
    } else if (r1 != 0x00) {
        return fail(SdStep::cmd58, r1);
    } else if (!(ocrValue & ocr::kPowerUp)) {
        return stop(SdStep::cmd58, SdVerdict::notPoweredUp, r1, ocrValue);
    } else if (!(ocrValue & ocr::kVdd27to36)) {
        return stop(SdStep::cmd58, SdVerdict::badVoltage, r1, ocrValue);
    } else {
        record(SdStep::cmd58, SdVerdict::ok, r1, ocrValue);
        if (hcs && (ocrValue & ocr::kCcs))
            kind.family = CardFamily::sdHc;
    }

    // Byte-addressed cards: 512-byte blocks, as SDHC/SDXC have them fixed.
    if (!kind.blockAddressed()) {
        r1 = sdCommand(cmd::SET_BLOCKLEN, kBlockSize);
        if (r1 != 0x00)
            return fail(SdStep::cmd16, r1);
        record(SdStep::cmd16, SdVerdict::ok, r1);
    }

    // CMD59: ask the card to check CRCs, so that the host may check its blocks too.
    r1 = sdCommand(cmd::CRC_ON_OFF, 1);
    if (r1 == 0x00) {
        record(SdStep::cmd59, SdVerdict::ok, r1);
        kind.crcChecked = true;
    } else {
        record(SdStep::cmd59, r1 == kFill ? SdVerdict::noAnswer : SdVerdict::refused, r1); // CRC stays off
    }
    s.ready = true;
    s.kind = kind;
    kind_ = kind;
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

std::uint8_t Card::dataResponse(std::size_t then)
{
    const auto w = bus_.waitWhile(kFill, limits().token, then);
    if (w.byte == kTokenStart)
        return w.byte;
    out_.setStatus("Received error: " + IntToStr(w.byte));
    out_.addLogLine("error received after " + IntToStr(w.count) + " rcv loops");
    return w.byte;
}

SectorRead Card::readSector(std::uint32_t argument, SectorBuffer& buffer)
{
    const std::uint8_t r1 = Command(cmd::READ_SINGLE_BLOCK, argument, kTokenGuess + kBlockWithCrc);
    if (!acceptedReadR1(r1))
        return {ReadResult::commandRefused, r1};
    const std::uint8_t token = dataResponse(kBlockWithCrc);
    if (token == kFill)
        return {ReadResult::noData, token};
    if (token != kTokenStart)
        return {ReadResult::errorToken, token}; // the card said "no data": keep the buffer
    SectorBuffer received;
    bus_.read(received.data(), received.size());
    CloseCommand();
    SectorRead r{ReadResult::ok, token};
    r.crcSent = static_cast<std::uint16_t>(received[kBlockSize] << 8 | received[kBlockSize + 1]);
    r.crcData = crc16(received.data(), kBlockSize);
    r.crcMismatch = r.crcSent != r.crcData;
    if (r.crcMismatch && kind_.crcChecked) {
        r.result = ReadResult::crcError; // damaged on the wire: not a block to show
        return r;
    }
    buffer = received;
    return r;
}

void Card::listBytes(const std::vector<std::uint8_t>& bytes)
{
    out_.clearLog();
    for (std::size_t i = 0; i < bytes.size(); ++i)
        out_.addLogLine(registerLine(static_cast<unsigned>(i + 1), bytes[i]));
}

std::optional<RegisterBytes> Card::readRegister(std::uint8_t index, std::uint8_t n)
{
    if (n > 60)
        n = 60; // the listing holds at most 64 bytes
    const std::uint8_t r1 = Command(index, 0, kTokenGuess + n + 4u);
    if (!acceptedReadR1(r1)) {
        out_.setStatus("Received cmd error: " + IntToStr(r1));
        return std::nullopt;
    }
    const std::uint8_t token = dataResponse(n + 4u);
    if (token != kTokenStart) {
        out_.setStatus("Received data error: " + IntToStr(token));
        return std::nullopt;
    }
    RegisterBytes reg;
    reg.bytes.resize(n + 4u);
    bus_.read(reg.bytes.data(), reg.bytes.size()); // fixed count: the register, its CRC16 and two more
    bus_.deselect();
    bus_.fill(1);
    out_.setStatus("Break at index " + IntToStr(n + 4) + " because result is " + IntToStr(token));
    listBytes(reg.bytes);
    return reg;
}

std::optional<RegisterBytes> Card::readOCR()
{
    const std::uint8_t r1 = Command(cmd::READ_OCR, 0, 4);
    if (r1 != 0x00 && r1 != r1::kIdle) { // the OCR can be read while the card is idle
        out_.setStatus("Received cmd error: " + IntToStr(r1));
        return std::nullopt;
    }
    RegisterBytes reg;
    reg.bytes.resize(4); // R3: R1, then the 32-bit OCR, MSB first
    bus_.read(reg.bytes.data(), reg.bytes.size());
    bus_.deselect();
    bus_.fill(1);
    const auto ocr = static_cast<std::uint32_t>(bigEndian(reg.bytes.data(), 4));
    out_.setStatus("OCR " + IntToHex(ocr, 8));
    listBytes(reg.bytes);
    return reg;
}

std::optional<RegisterBytes> Card::readStatus()
{
    const std::uint8_t r1 = Command(cmd::SEND_STATUS, 0, 1);
    if (r1 == kFill) {
        out_.setStatus("Received cmd error: " + IntToStr(r1));
        return std::nullopt;
    }
    RegisterBytes reg;
    reg.bytes = {r1, bus_.read()}; // R2: R1, then the second status byte
    reg.r1Only = (r1 & r1::kIllegalCommand) != 0;  // an illegal command is answered with R1 only
    bus_.deselect();
    bus_.fill(1);
    out_.setStatus("Status " + IntToHex(static_cast<std::uint32_t>(r1) << 8 | reg.bytes[1], 4));
    listBytes(reg.bytes);
    return reg;
}

WriteOutcome Card::writeSector()
{
    WriteOutcome w;
    out_.clearLog();
    out_.addLogLine("write sector 00 E2 00 00");
    w.r1 = Command(cmd::WRITE_BLOCK, *commandArgument(kTestBlockAddress));
    if (w.r1 != 0x00) { // 0xFE is no acceptance here
        w.status = "Received error: " + IntToStr(w.r1);
        out_.setStatus(w.status);
        return w;
    }
    w.sent = true;
    const auto& block = testBlock();
    // Token, block and check bytes go out as one string: on a byte transport
    // the block is sent whole or not at all.
    std::array<std::uint8_t, 1 + kBlockWithCrc> data;
    data[0] = kTokenStart;
    std::copy(block.begin(), block.end(), data.begin() + 1);
    if (kind_.crcFrames) {
        // Cards that check CRCs refuse a block without its CRC16.
        static const std::uint16_t crc = crc16(block.data(), block.size());
        data[1 + kBlockSize] = static_cast<std::uint8_t>(crc >> 8);
        data[2 + kBlockSize] = static_cast<std::uint8_t>(crc);
    } else {
        data[1 + kBlockSize] = kFill; // where the block's CRC16 goes; an MMC does not check it in SPI mode
        data[2 + kBlockSize] = kFill;
    }
    bus_.send(data.data(), data.size());

    const WaitLimits limit = limits();
    const auto response = bus_.waitWhile(kFill, limit.dataResponse, kBusyGuess);
    w.response = response.byte;
    w.delay = static_cast<unsigned>(response.count);
    if (w.response != kFill) {
        // The card holds MISO low while it programs the block; closing now
        // would let the next command read that 0x00 as its R1.
        w.stillBusy = !bus_.waitWhile(0x00, limit.busy).found();
    }

    std::string status = "Write delay of " + IntToStr(w.delay);
    switch (w.response & kDataResponseMask) {
    case kDataAccepted: status += " Write success"; break;
    case kDataCrcError: status += "Rejected: CRC error"; break;
    case kDataWriteError: status += "Rejected: write error"; break;
    default: break;
    }
    if (w.stillBusy)
        status += ", card still busy";
    out_.setStatus(status);
    w.status = status;
    CloseCommand();
    return w;
}

} // namespace mmc
