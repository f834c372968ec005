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

// Turns a byte address into the argument of a read, write or erase command. A block-addressed card
// takes the block number, so 0x00E20000 becomes 0x7100; a byte-addressed one takes the address
// unchanged. Empty when the argument would not fit 32 bits, so callers check before they send.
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

// The buffer must hold n + 2 bytes, since the CRC16 lands right behind the data. Without a start
// token nothing is written to it. Chip select stays low either way: the caller ends the
// transaction.
Card::DataBlock Card::receiveDataBlock(std::uint8_t* into, std::size_t n, std::size_t then)
{
    DataBlock b{BlockToken::start, dataResponse(then)};
    if (b.wait.byte != kTokenStart) {
        b.token = b.wait.byte == kFill ? BlockToken::missing : BlockToken::error;
        return b;
    }
    bus_.read(into, n + 2);
    b.crcSent = static_cast<std::uint16_t>(bigEndian(into + n, 2));
    b.crcData = crc16(into, n);
    b.check = judge(b.crcSent, b.crcData);
    return b;
}

SectorRead Card::readSector(std::uint32_t argument, SectorBuffer& buffer, R1Rule rule)
{
    sendFrame(cmd::READ_SINGLE_BLOCK, argument);
    const std::uint8_t r1 = waitR1(kTokenGuess + kBlockWithCrc, rule);
    // Refusals and missing tokens return with the transaction still open; clockTestRead, for one,
    // clocks out the rest and closes it.
    if (rule == R1Rule::strict ? r1 != 0x00 : !acceptedReadR1(r1))
        return {ReadResult::commandRefused, r1};
    // Read into a local copy first, so a failed read leaves the caller's buffer as it was.
    SectorBuffer received;
    const DataBlock got = receiveDataBlock(received.data(), kBlockSize, kBlockWithCrc);
    if (got.token == BlockToken::missing)
        return {ReadResult::noData, got.wait.byte, got.wait.count};
    if (got.token == BlockToken::error)
        return {ReadResult::errorToken, got.wait.byte, got.wait.count}; // the card said "no data": keep the buffer
    CloseCommand();
    SectorRead r{ReadResult::ok, got.wait.byte};
    r.crcSent = got.crcSent;
    r.crcData = got.crcData;
    r.check = got.check;
    r.crcMismatch = r.crcSent != r.crcData;
    // Without CRC checking switched on, a mismatch still returns ok and fills the buffer; callers
    // have to look at check or crcMismatch.
    if (r.crcMismatch && kind_.crcChecked) {
        r.result = ReadResult::crcError; // damaged on the wire: not a block to show
        return r;
    }
    buffer = received;
    return r;
}

BlockCheck Card::judge(std::uint16_t sent, std::uint16_t data)
{
    if (sent == data) {
        // Two equal bytes, such as 0xFFFF, may be constant filler that happens to match, so they
        // prove nothing. Once a match with differing bytes is seen, a later mismatch counts as
        // failed, not unproven.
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
        // The card shows its busy state on MISO only while selected.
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
    // sendBlock's outcome replaced the whole struct, so the command's R1 is put back.
    w.r1 = r1;
    // Kept so that waitReleased knows to wait before the next operation.
    busy_ = w.stillBusy;
    CloseCommand();
    return w;
}


} // namespace mmc
