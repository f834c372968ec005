// SD commands beyond start-up: ACMD13 SD_STATUS, ACMD51 SEND_SCR, CMD6
// SWITCH_FUNC, the erase sequence CMD32/CMD33/CMD38 and the high speed step.
#include <algorithm>

#include "mmcbench/card.h"
#include "mmcbench/registers.h"

namespace mmc {

namespace {

constexpr std::size_t kSdStatusBytes = 64; // ACMD13 and CMD6 blocks: 512 bits
constexpr std::size_t kScrBytes = 8;       // ACMD51: 64 bits

// Ends a transaction: chip select high, eight clocks to let the card release MISO.
void endTransaction(CardBus& bus)
{
    bus.deselect();
    bus.fill(1);
}

// R1 of a command that stands alone in its transaction (CMD55, CMD32, CMD33).
std::uint8_t shortCommand(Card& card, std::uint8_t index, std::uint32_t argument)
{
    const std::uint8_t r1 = card.strictCommand(index, argument);
    endTransaction(card.bus());
    return r1;
}

// After a command's R1 (and, for R2, its second byte): the start token,
// n bytes and their CRC16, judged as a data block's are.
SdRead readBlockAfter(Card& card, SdRead r, std::size_t n)
{
    std::vector<std::uint8_t> block(n + 2);
    const Card::DataBlock got = card.receiveDataBlock(block.data(), n, n + 2);
    endTransaction(card.bus());
    r.token = got.wait.byte;
    r.waited = got.wait.count;
    if (got.token != Card::BlockToken::start) {
        r.result = SdReadResult::noToken;
        return r;
    }
    r.crcSent = got.crcSent;
    r.crcData = got.crcData;
    r.check = got.check;
    block.erase(block.end() - 2, block.end()); // the check bytes
    r.bytes = std::move(block);
    if (r.check != BlockCheck::crc)
        r.result = SdReadResult::crcError;
    return r;
}

// A data-block command: R1 (R2 when r2), then the block.
SdRead dataCommand(Card& card, std::uint8_t index, std::uint32_t argument, std::size_t n, bool r2)
{
    SdRead r;
    r.r1 = card.strictCommand(index, argument, (r2 ? 1 : 0) + kTokenGuess + n + 2);
    if (r.r1 != 0x00) {
        r.result = SdReadResult::commandRefused;
        endTransaction(card.bus());
        return r;
    }
    if (r2)
        r.r2 = card.bus().read();
    return readBlockAfter(card, std::move(r), n);
}

// CMD55 in its own transaction, then the ACMD.
SdRead appDataCommand(Card& card, std::uint8_t index, std::size_t n, bool r2)
{
    const std::uint8_t app = shortCommand(card, cmd::APP_CMD, 0);
    if (app != 0x00) {
        SdRead r;
        r.result = SdReadResult::appRefused;
        r.r1 = app;
        return r;
    }
    return dataCommand(card, index, 0, n, r2);
}

// Up to kRegisterTries reads until the check bytes vouch for the block, or,
// on a card whose check bytes never match, two reads agree.
template <typename Read>
SdRead checkedRead(Read read)
{
    SdRead r;
    std::vector<std::uint8_t> earlier;
    for (unsigned t = 0; t < kRegisterTries; ++t) {
        r = read();
        if (r.result != SdReadResult::crcError)
            return r; // read, or refused: a refusal is an answer
        if (r.check != BlockCheck::unproven)
            continue;
        if (!earlier.empty() && earlier == r.bytes) {
            r.result = SdReadResult::ok;
            return r;
        }
        earlier = r.bytes;
    }
    return r;
}

bool refusedAsIllegal(const SdRead& r)
{
    return r.result == SdReadResult::commandRefused && r.r1 != kFill && (r.r1 & r1::kIllegalCommand);
}

} // namespace

SdRead Card::readSdStatus()
{
    return checkedRead([&] { return appDataCommand(*this, cmd::SEND_STATUS, kSdStatusBytes, true); });
}

SdRead Card::readScr()
{
    return checkedRead([&] { return appDataCommand(*this, cmd::SEND_SCR, kScrBytes, false); });
}

SdRead Card::readWrittenBlocks() { return appDataCommand(*this, cmd::SEND_NUM_WR_BLOCKS, 4, false); }

SdRead Card::switchFunction(std::uint32_t argument)
{
    // Mode 1 again after a damaged status block only selects the same function again.
    return checkedRead([&] { return dataCommand(*this, cmd::SWITCH_FUNC, argument, kSdStatusBytes, false); });
}

EraseOutcome Card::erase(std::uint64_t first, std::uint64_t last)
{
    const auto from = commandArgument(first);
    const auto to = commandArgument(last);
    if (!from || !to)
        return {EraseResult::unreachable};
    // The erase-reset bit only says an earlier sequence was dropped.
    const auto taken = [](std::uint8_t r1) { return (r1 & ~r1::kEraseReset) == 0; };
    if (const std::uint8_t r1 = shortCommand(*this, cmd::ERASE_WR_BLK_START, *from); !taken(r1))
        return {EraseResult::startRefused, r1};
    if (const std::uint8_t r1 = shortCommand(*this, cmd::ERASE_WR_BLK_END, *to); r1 != 0x00)
        return {EraseResult::endRefused, r1};
    EraseOutcome e;
    e.r1 = strictCommand(cmd::ERASE, 0, kBusyGuess);
    if (e.r1 != 0x00) {
        endTransaction(bus_);
        e.result = EraseResult::eraseRefused;
        return e;
    }
    // R1b: MISO low while the card erases. REVISIT: a large range may take
    // longer than a block's busy bound (SD status ERASE_TIMEOUT says how
    // long); the card then counts as busy and the next operation waits.
    const auto released = bus_.waitWhile(0x00, limits().busy);
    e.busy = released.count;
    busy_ = !released.found();
    endTransaction(bus_);
    if (busy_)
        e.result = EraseResult::stillBusy;
    return e;
}

HighSpeedOutcome Card::highSpeed()
{
    HighSpeedOutcome h;
    h.clockHz = transport_.clockHz();
    if (!kind_.sd())
        return h; // MMC: CMD6 means something else there
    h.check = switchFunction(kSwitchCheckHighSpeed);
    if (!h.check) {
        h.result = refusedAsIllegal(h.check) ? HighSpeedResult::noSwitch : HighSpeedResult::failed;
        return h;
    }
    const SwitchStatus offered = decodeSwitchStatus(std::span<const std::uint8_t, 64>(h.check.bytes.data(), 64));
    if (!offered.offers(1, 1) || !offered.takes(1, 1)) {
        h.result = HighSpeedResult::notOffered;
        return h;
    }
    h.change = switchFunction(kSwitchHighSpeed);
    if (!h.change) {
        h.result = HighSpeedResult::failed;
        return h;
    }
    if (!decodeSwitchStatus(std::span<const std::uint8_t, 64>(h.change.bytes.data(), 64)).takes(1, 1)) {
        h.result = HighSpeedResult::notTaken;
        return h;
    }
    h.result = HighSpeedResult::switched;
    if (const std::uint32_t target = transport_.targetClockHz(); target != 0) {
        std::uint32_t allowed = std::min(target, kHighSpeedClockHz);
        // TRAN_SPEED again (0x5A after the switch): never faster than the card says.
        if (const RegisterRead csd = readCheckedRegister(cmd::SEND_CSD); csd)
            if (const auto kbit = transferRateKbit(csd.bytes[3], true); kbit && *kbit != 0)
                allowed = std::min<std::uint64_t>(allowed, std::uint64_t{*kbit} * 1000);
        transport_.setClock(allowed);
    }
    h.clockHz = transport_.clockHz();
    return h;
}

} // namespace mmc
