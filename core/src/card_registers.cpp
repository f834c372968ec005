// Register reads: CSD, CID, OCR and status, checked or as they come.
#include "mmcbench/card.h"

#include <algorithm>
#include <functional>

#include "mmcbench/crc.h"
#include "mmcbench/text.h"
#include "card_internal.h"

namespace mmc {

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
    reg.bytes.resize(n + 4u); // fixed count: the register, its CRC16 and two more
    const DataBlock got = receiveDataBlock(reg.bytes.data(), n, n + 4u);
    reg.token = got.wait.byte;
    if (got.token != BlockToken::start) {
        reg.result = RegisterResult::noToken;
        reg.waited = got.wait.count;
        reg.bytes.clear();
        return reg;
    }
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


} // namespace mmc
