#include "mmcbench/card.h"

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
    const std::uint8_t crc = checkByte(index, argument);
    link_.CSlo(); // stays low if an earlier transaction was left open
    link_.sendgetByte(static_cast<std::uint8_t>(0x40 | index)); // start bit 0, transmission bit 1
    link_.sendgetByte(static_cast<std::uint8_t>(argument >> 24));
    link_.sendgetByte(static_cast<std::uint8_t>(argument >> 16));
    link_.sendgetByte(static_cast<std::uint8_t>(argument >> 8));
    link_.sendgetByte(static_cast<std::uint8_t>(argument));
    link_.sendgetByte(crc);
}

std::uint8_t Card::waitR1()
{
    std::uint8_t r1 = kFill;
    for (unsigned count = 0; count < kR1Wait && r1 == kFill; ++count)
        r1 = link_.sendgetByte(kFill);
    return r1;
}

std::uint8_t Card::Command(std::uint8_t index, std::uint32_t argument)
{
    sendFrame(index, argument);
    if (index == cmd::GO_IDLE_STATE)
        return 0; // its answer is never read
    return waitR1(); // chip select still low: the caller ends the transaction
}

void Card::CloseCommand()
{
    link_.sendgetByte(kFill);
    link_.sendgetByte(kFill);
    link_.CShi();
    link_.sendgetByte(kFill);
    link_.sendgetByte(kFill);
}

std::uint8_t Card::initMMC()
{
    kind_ = {};
    link_.CShi();
    for (int i = 0; i < 10; ++i) // >= 74 clocks with CS and MOSI high: native mode power-up
        link_.sendgetByte(kFill);
    Command(cmd::GO_IDLE_STATE, 0); // CS low with CMD0 puts the card into SPI mode
    link_.sendgetByte(kFill);
    link_.CShi();

    std::uint8_t result = 1;
    for (unsigned tries = 0; tries < kInitTries && result != 0x00; ++tries)
        result = Command(cmd::SEND_OP_COND, 0); // 0x01 while the card is still idle
    link_.CShi();
    link_.sendgetByte(kFill);
    return result;
}

std::uint8_t Card::sdCommand(std::uint8_t index, std::uint32_t argument, std::uint32_t* extra)
{
    sendFrame(index, argument); // CMD0 too: the SD start-up reads its R1
    const std::uint8_t r1 = waitR1();
    // R7 and R3 carry four bytes after R1, MSB first; a refused command sends R1 alone.
    if (extra && r1 != kFill && !(r1 & (r1::kIllegalCommand | r1::kCrcError))) {
        std::uint32_t value = 0;
        for (int i = 0; i < 4; ++i)
            value = value << 8 | link_.sendgetByte(kFill);
        *extra = value;
    }
    link_.CShi();
    link_.sendgetByte(kFill); // eight clocks after deselect let the card release MISO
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
    unsigned tries = 0;
    r1 = r1::kIdle;
    // After an illegal CMD8, an illegal CMD55 or ACMD41 means an MMC (that
    // refused CMD1 for its check byte): it starts with CMD1 and CRC7.
    auto mmcAnswer = [&](std::uint8_t answer) { return !hcs && answer != kFill && (answer & r1::kIllegalCommand); };
    std::optional<std::uint8_t> mmc;
    while (tries < kSdInitTries && r1 == r1::kIdle) {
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
        tries = 0;
        r1 = r1::kIdle;
        while (tries < kSdInitTries && r1 == r1::kIdle) {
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

std::uint8_t Card::dataResponse()
{
    std::uint8_t received = kFill;
    unsigned count = 0;
    while (count < kTokenWait && received == kFill) {
        received = link_.sendgetByte(kFill);
        ++count;
    }
    if (received == kTokenStart)
        return received;
    out_.setStatus("Received error: " + IntToStr(received));
    out_.addLogLine("error received after " + IntToStr(count) + " rcv loops");
    return received;
}

SectorRead Card::readSector(std::uint32_t argument, SectorBuffer& buffer)
{
    const std::uint8_t r1 = Command(cmd::READ_SINGLE_BLOCK, argument);
    if (!acceptedReadR1(r1))
        return {ReadResult::commandRefused, r1};
    const std::uint8_t token = dataResponse();
    if (token == kFill)
        return {ReadResult::noData, token};
    if (token != kTokenStart)
        return {ReadResult::errorToken, token}; // the card said "no data": keep the buffer
    SectorBuffer received;
    for (auto& byte : received)
        byte = link_.sendgetByte(kFill);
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
    const std::uint8_t r1 = Command(index, 0);
    if (!acceptedReadR1(r1)) {
        out_.setStatus("Received cmd error: " + IntToStr(r1));
        return std::nullopt;
    }
    const std::uint8_t token = dataResponse();
    if (token != kTokenStart) {
        out_.setStatus("Received data error: " + IntToStr(token));
        return std::nullopt;
    }
    RegisterBytes reg;
    reg.bytes.resize(n + 4u);
    for (auto& byte : reg.bytes) // fixed count: the register, its CRC16 and two more
        byte = link_.sendgetByte(kFill);
    link_.CShi();
    link_.sendgetByte(kFill);
    out_.setStatus("Break at index " + IntToStr(n + 4) + " because result is " + IntToStr(token));
    listBytes(reg.bytes);
    return reg;
}

std::optional<RegisterBytes> Card::readOCR()
{
    const std::uint8_t r1 = Command(cmd::READ_OCR, 0);
    if (r1 != 0x00 && r1 != r1::kIdle) { // the OCR can be read while the card is idle
        out_.setStatus("Received cmd error: " + IntToStr(r1));
        return std::nullopt;
    }
    RegisterBytes reg;
    reg.bytes.resize(4); // R3: R1, then the 32-bit OCR, MSB first
    for (auto& byte : reg.bytes)
        byte = link_.sendgetByte(kFill);
    link_.CShi();
    link_.sendgetByte(kFill);
    const std::uint32_t ocr = static_cast<std::uint32_t>(reg.bytes[0]) << 24 |
                              static_cast<std::uint32_t>(reg.bytes[1]) << 16 |
                              static_cast<std::uint32_t>(reg.bytes[2]) << 8 | reg.bytes[3];
    out_.setStatus("OCR " + IntToHex(ocr, 8));
    listBytes(reg.bytes);
    return reg;
}

std::optional<RegisterBytes> Card::readStatus()
{
    const std::uint8_t r1 = Command(cmd::SEND_STATUS, 0);
    if (r1 == kFill) {
        out_.setStatus("Received cmd error: " + IntToStr(r1));
        return std::nullopt;
    }
    RegisterBytes reg;
    reg.bytes = {r1, link_.sendgetByte(kFill)}; // R2: R1, then the second status byte
    reg.r1Only = (r1 & r1::kIllegalCommand) != 0;  // an illegal command is answered with R1 only
    link_.CShi();
    link_.sendgetByte(kFill);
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
    link_.sendgetByte(kTokenStart);
    const auto& block = testBlock();
    for (const std::uint8_t b : block)
        link_.sendgetByte(b);
    if (kind_.crcFrames) {
        // Cards that check CRCs refuse a block without its CRC16.
        static const std::uint16_t crc = crc16(block.data(), block.size());
        link_.sendgetByte(static_cast<std::uint8_t>(crc >> 8));
        link_.sendgetByte(static_cast<std::uint8_t>(crc));
    } else {
        link_.sendgetByte(kFill); // where the block's CRC16 goes; an MMC does not check it in SPI mode
        link_.sendgetByte(kFill);
    }

    w.response = kFill;
    while (w.delay < kDataResponseWait && w.response == kFill) {
        w.response = link_.sendgetByte(kFill);
        ++w.delay;
    }
    if (w.response != kFill) {
        // The card holds MISO low while it programs the block; closing now
        // would let the next command read that 0x00 as its R1.
        unsigned waited = 0;
        while (waited < kProgramWait && link_.sendgetByte(kFill) == 0x00)
            ++waited;
        w.stillBusy = waited == kProgramWait;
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
