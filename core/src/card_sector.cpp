// One block: the command argument, its read, its write, the busy wait.
#include "mmcbench/card.h"

#include <algorithm>
#include <functional>

#include "mmcbench/crc.h"
#include "mmcbench/text.h"
#include "card_internal.h"

namespace mmc {

namespace {

constexpr std::uint64_t kByteArgumentLimit = 1ull << 32;                // a 32-bit byte address
constexpr std::uint64_t kBlockArgumentLimit = std::uint64_t{1} << 41;    // 2^32 blocks of 512 bytes

} // namespace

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


} // namespace mmc
