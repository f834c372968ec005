// Commands on the wire: frames, check bytes, R1 waits, the test block.
#include "mmcbench/card.h"

#include <algorithm>
#include <functional>

#include "mmcbench/crc.h"
#include "mmcbench/text.h"

namespace mmc {

namespace {

// Test block of "write a sector": 128 x "IJKL" at byte address 0x00E20000.
constexpr std::uint8_t kTestPattern[4] = {0x49, 0x4A, 0x4B, 0x4C};

std::array<std::uint8_t, kBlockSize> makeTestBlock()
{
    std::array<std::uint8_t, kBlockSize> block{};
    for (unsigned i = 0; i < kBlockSize; ++i)
        block[i] = kTestPattern[i % 4];
    return block;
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
