// Runs of blocks: CMD18 ... CMD12 read streams, ACMD23 + CMD25 ... 0xFD
// write streams, CMD24 of any block, and the capacity from CMD9.
#include <algorithm>

#include "mmcbench/card.h"
#include "mmcbench/crc.h"
#include "mmcbench/registers.h"

namespace mmc {

namespace {

bool illegalR1(std::uint8_t r1) { return r1 != kFill && (r1 & r1::kIllegalCommand); }

// A run before any frame: every block not reached yet, and unreachable when
// no argument can name its first block or it has no blocks.
RunOutcome newRun(std::uint32_t count, const std::optional<std::uint32_t>& argument)
{
    RunOutcome run;
    run.blocks.assign(count, BlockResult::notReached);
    if (!argument || count == 0)
        run.end = RunEnd::unreachable;
    return run;
}

} // namespace

std::uint32_t RunOutcome::good() const
{
    const auto bad = std::find_if(blocks.begin(), blocks.end(), [](BlockResult b) { return b != BlockResult::ok; });
    return static_cast<std::uint32_t>(bad - blocks.begin());
}

WriteOutcome Card::sendBlock(std::uint8_t token, const std::uint8_t* block, bool checked)
{
    WriteOutcome w;
    w.sent = true;
    // Token, block and check bytes go out as one string: on a byte transport
    // the block is sent whole or not at all.
    std::array<std::uint8_t, 1 + kBlockWithCrc> data;
    data[0] = token;
    std::copy_n(block, kBlockSize, data.begin() + 1);
    // Cards that check CRCs refuse a block without its CRC16; an MMC without
    // CMD59 does not look at it in SPI mode.
    const std::uint16_t crc = kind_.crcFrames ? crc16(block, kBlockSize) : 0xFFFF;
    data[1 + kBlockSize] = static_cast<std::uint8_t>(crc >> 8);
    data[2 + kBlockSize] = static_cast<std::uint8_t>(crc);
    bus_.send(data.data(), data.size());

    const WaitLimits limit = limits();
    std::size_t waited = 0;
    for (;;) {
        const auto response = bus_.waitWhile(kFill, limit.dataResponse - waited, kBusyGuess);
        waited += response.count;
        w.response = response.byte;
        // A damaged fill byte is no data response: wait on within the bound.
        // Busy (0x00) means the response itself was lost on the wire.
        if (!checked || w.response == kFill || isDataResponse(w.response) || w.response == 0x00 ||
            waited >= limit.dataResponse)
            break;
    }
    w.delay = static_cast<unsigned>(waited);
    if (checked && !isDataResponse(w.response)) {
        if (w.response == 0x00) // programming: wait for it before anything else
            w.stillBusy = !bus_.waitWhile(0x00, limit.busy).found();
        w.response = kFill;
        return w;
    }
    if (w.response != kFill) {
        // The card holds MISO low while it programs the block; closing now
        // would let the next command read that 0x00 as its R1.
        w.stillBusy = !bus_.waitWhile(0x00, limit.busy).found();
    }
    return w;
}

WriteOutcome Card::writeBlock(std::uint64_t block, const std::uint8_t* data)
{
    WriteOutcome w;
    const auto argument = commandArgument(block * kBlockSize);
    if (!argument)
        return w;
    // A damaged fill byte with bit 7 set is no R1: read on.
    w.r1 = strictCommand(cmd::WRITE_BLOCK, *argument);
    if (w.r1 != 0x00) {
        CloseCommand();
        return w;
    }
    const std::uint8_t r1 = w.r1;
    bus_.fill(1); // N_WR
    w = sendBlock(kTokenStart, data, true);
    w.r1 = r1;
    busy_ = w.stillBusy;
    CloseCommand();
    return w;
}

// 0xFD after a fill byte; the card is busy from the byte after it. No busy
// at all: the token may have been damaged on the wire, and a card that did
// not see it takes nothing but tokens, for good. It goes again, up to
// kStopTranTries times; a card that did end the transfer reads 0xFD as a
// fill byte (no command starts with bits 11).
void Card::stopTran()
{
    for (unsigned tries = 0; tries < kStopTranTries; ++tries) {
        bus_.fill(1);
        bus_.send(kTokenStopTran);
        bus_.fill(1);
        const auto busy = bus_.waitWhile(0x00, limits().busy);
        busy_ = !busy.found();
        if (busy_ || busy.count > 1)
            return;
    }
}

// CMD12: the byte after its frame is a stuff byte, then R1, then busy.
std::uint8_t Card::stopTransmission()
{
    sendFrame(cmd::STOP_TRANSMISSION, 0);
    bus_.fill(1);
    const std::uint8_t r1 = waitR1(kBusyGuess, R1Rule::strict);
    if (r1 != kFill)
        busy_ = !bus_.waitWhile(0x00, limits().busy).found();
    CloseCommand();
    return r1;
}

RunOutcome Card::readRun(std::uint64_t first, std::uint32_t count, std::uint8_t* buffer)
{
    const auto argument = commandArgument(first * kBlockSize);
    RunOutcome run = newRun(count, argument);
    if (run.end == RunEnd::unreachable)
        return run;
    run.r1 = strictCommand(cmd::READ_MULTIPLE_BLOCK, *argument, kTokenGuess + kBlockWithCrc);
    if (run.r1 != 0x00) {
        run.end = illegalR1(run.r1) ? RunEnd::illegal : RunEnd::refused;
        CloseCommand();
        return run;
    }
    const bool byteTransport = transport_.readAhead() != 0;
    std::size_t gap = kTokenGuess; // fill bytes and token before each block, learnt from the first
    SectorBuffer received;
    for (std::uint32_t i = 0; i < count; ++i) {
        // One exchange for the rest of the run, as far as the gap is known.
        if (byteTransport)
            bus_.prefetch(gap + kBlockWithCrc, (count - i) * (gap + kBlockWithCrc));
        const DataBlock got = receiveDataBlock(received.data(), kBlockSize, kBlockWithCrc);
        if (got.wait.count != 0 && got.token != BlockToken::missing)
            run.gaps.push_back(static_cast<std::uint32_t>(got.wait.count - 1));
        if (got.token != BlockToken::start) {
            // An error token ends the stream; the card waits for CMD12.
            run.blocks[i] = got.token == BlockToken::missing ? BlockResult::missingToken : BlockResult::errorToken;
            run.cardByte = got.wait.byte;
            run.end = RunEnd::blockFailed;
            break;
        }
        if (i == 0)
            gap = std::max<std::size_t>(got.wait.count, 1);
        std::copy_n(received.begin(), kBlockSize, buffer + std::size_t{i} * kBlockSize);
        // A damaged block does not end the stream: the rest may be good.
        run.blocks[i] = got.check == BlockCheck::crc      ? BlockResult::ok
                        : got.check == BlockCheck::failed ? BlockResult::crcError
                                                          : BlockResult::unproven;
    }
    run.stopR1 = stopTransmission();
    if (run.end == RunEnd::done && busy_)
        run.end = RunEnd::stillBusy;
    return run;
}

RunOutcome Card::writeRun(std::uint64_t first, std::uint32_t count, const std::uint8_t* buffer)
{
    const auto argument = commandArgument(first * kBlockSize);
    RunOutcome run = newRun(count, argument);
    if (run.end == RunEnd::unreachable)
        return run;
    if (kind_.sd()) {
        // ACMD23: blocks to pre-erase; only a hint, so its answer does not matter.
        if (sdCommand(cmd::APP_CMD, 0) == 0x00)
            sdCommand(cmd::SET_WR_BLK_ERASE_COUNT, count);
    }
    run.r1 = strictCommand(cmd::WRITE_MULTIPLE_BLOCK, *argument);
    if (run.r1 != 0x00) {
        run.end = illegalR1(run.r1) ? RunEnd::illegal : RunEnd::refused;
        // The card may have taken CMD25 and its R1 been damaged on the way:
        // only Stop Tran would end that transfer. A card that refused it
        // takes 0xFD for a fill byte.
        stopTran();
        CloseCommand();
        return run;
    }
    for (std::uint32_t i = 0; i < count; ++i) {
        bus_.fill(1); // N_WR: at least one fill byte before each 0xFC
        const WriteOutcome w = sendBlock(kTokenMultiWrite, buffer + std::size_t{i} * kBlockSize, true);
        const std::uint8_t status = w.response & 0x1F;
        if (w.stillBusy) {
            // Still programming at the bound: no token may follow until it
            // lets go. Chip select high; before the next command, once the
            // card lets go, Stop Tran ends this CMD25.
            run.blocks[i] = status == kDataAccepted ? BlockResult::stillBusy : BlockResult::missingToken;
            run.cardByte = w.response;
            run.end = RunEnd::stillBusy;
            busy_ = true;
            openWrite_ = true;
            CloseCommand();
            return run;
        }
        if (status == kDataAccepted) {
            run.blocks[i] = BlockResult::ok;
            continue;
        }
        // The card takes nothing more of this CMD25: it waits for 0xFD.
        run.blocks[i] = status == kDataCrcError     ? BlockResult::crcError
                        : status == kDataWriteError ? BlockResult::refused
                                                    : BlockResult::missingToken;
        run.cardByte = w.response;
        run.end = RunEnd::blockFailed;
        break;
    }
    stopTran();
    run.stopBusy = busy_;
    if (run.end == RunEnd::done && busy_)
        run.end = RunEnd::stillBusy;
    CloseCommand();
    return run;
}

Card::Capacity Card::capacity()
{
    RegisterRead reg = readCheckedRegister(cmd::SEND_CSD);
    if (!reg)
        return {};
    if (!addressingAgrees(reg))
        return {0, true};
    const Register16 csd(reg.bytes.data(), 16);
    return {kind_.sd() ? decodeSdCSD(csd).capacityBytes() : decodeCSD(csd).capacityBytes(), false};
}

} // namespace mmc
