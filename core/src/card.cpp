#include "mmcbench/card.h"

#include "mmcbench/text.h"

namespace mmc {

namespace {

// Test block of "write a sector": 128 x "IJKL" at byte address 0x00E20000.
constexpr std::uint32_t kTestBlockAddress = 0x00E20000;
constexpr std::uint8_t kTestPattern[4] = {0x49, 0x4A, 0x4B, 0x4C};

bool acceptedReadR1(std::uint8_t r1) { return r1 == 0x00 || r1 == kTokenStart; }

} // namespace

std::string registerLine(unsigned index, std::uint8_t byte)
{
    std::string line = "index " + IntToStr(index) + " " + IntToHex(byte, 2);
    if (byte > 20 && byte < 128) { // 21, not 32: the codes 21..31 show as characters too
        line += "   ";
        line += static_cast<char>(byte);
    }
    return line;
}

std::uint8_t Card::Command(std::uint8_t index, std::uint32_t argument)
{
    const std::uint8_t crc = index == cmd::GO_IDLE_STATE ? kCmd0Crc : kNoCrc;
    link_.CSlo(); // stays low if an earlier transaction was left open
    link_.sendgetByte(static_cast<std::uint8_t>(0x40 | index)); // start bit 0, transmission bit 1
    link_.sendgetByte(static_cast<std::uint8_t>(argument >> 24));
    link_.sendgetByte(static_cast<std::uint8_t>(argument >> 16));
    link_.sendgetByte(static_cast<std::uint8_t>(argument >> 8));
    link_.sendgetByte(static_cast<std::uint8_t>(argument));
    link_.sendgetByte(crc);
    if (index == cmd::GO_IDLE_STATE)
        return 0; // its answer is never read

    std::uint8_t r1 = kFill;
    for (unsigned count = 0; count < kR1Wait && r1 == kFill; ++count)
        r1 = link_.sendgetByte(kFill);
    return r1; // chip select still low: the caller ends the transaction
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

SectorRead Card::readSector(std::uint32_t address, SectorBuffer& buffer)
{
    const std::uint8_t r1 = Command(cmd::READ_SINGLE_BLOCK, address);
    if (!acceptedReadR1(r1))
        return {ReadResult::commandRefused, r1};
    const std::uint8_t token = dataResponse();
    if (token == kFill)
        return {ReadResult::noData, token};
    if (token != kTokenStart)
        return {ReadResult::errorToken, token}; // the card said "no data": keep the buffer
    for (auto& byte : buffer)
        byte = link_.sendgetByte(kFill);
    CloseCommand();
    return {ReadResult::ok, token};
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
    w.r1 = Command(cmd::WRITE_BLOCK, kTestBlockAddress);
    if (w.r1 != 0x00) { // 0xFE is no acceptance here
        out_.setStatus("Received error: " + IntToStr(w.r1));
        return w;
    }
    w.sent = true;
    link_.sendgetByte(kTokenStart);
    for (unsigned i = 0; i < kBlockSize; ++i)
        link_.sendgetByte(kTestPattern[i % 4]);
    link_.sendgetByte(kFill); // where the block's CRC16 goes; not checked in SPI mode
    link_.sendgetByte(kFill);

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
    CloseCommand();
    return w;
}

} // namespace mmc
