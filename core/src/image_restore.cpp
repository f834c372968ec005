// Restore: a file written to the card in write steps, then read back.
#include "mmcbench/image_ops.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>

#include "mmcbench/crc.h"
#include "image_runner.h"

namespace mmc::image_run {

namespace {

// One write step: how many blocks from its first were accepted and done
// programming, and why it ended before the end, if it did.
struct WriteStep {
    enum class Stop : std::uint8_t {
        none,       // every block written
        illegal,    // CMD25 illegal: nothing sent
        damaged,    // a damaged command, data or data response: the block goes again
        writeError, // the card could not write the block
        busy,       // the block was accepted and the card stayed busy past the bound
        refused,    // the command was refused for another reason
        unreachable,
    };
    std::uint32_t written = 0;
    Stop stop = Stop::none;
    RunEnd refusal = RunEnd::done;
    std::uint8_t cardByte = kFill;
};

// A command's R1 that says the frame was damaged on the way, or no R1 came.
bool damagedR1(std::uint8_t r1) { return r1 == kFill || (r1 & 0x80) || (r1 & r1::kCrcError); }

WriteStep::Stop blockStop(BlockResult b)
{
    switch (b) {
    case BlockResult::refused: return WriteStep::Stop::writeError;
    case BlockResult::stillBusy: return WriteStep::Stop::busy;
    default: return WriteStep::Stop::damaged;
    }
}

WriteStep runStep(Card& card, std::uint64_t first, std::uint32_t n, const std::uint8_t* data)
{
    const RunOutcome run = card.writeRun(first, n, data);
    WriteStep s;
    s.written = run.good();
    s.refusal = run.end;
    switch (run.end) {
    case RunEnd::done: break;
    case RunEnd::illegal: s.stop = WriteStep::Stop::illegal; break;
    case RunEnd::unreachable: s.stop = WriteStep::Stop::unreachable; break;
    case RunEnd::refused:
        s.stop = damagedR1(run.r1) ? WriteStep::Stop::damaged : WriteStep::Stop::refused;
        s.cardByte = run.r1;
        break;
    case RunEnd::blockFailed:
    case RunEnd::stillBusy:
        if (s.written < n) {
            s.stop = blockStop(run.blocks[s.written]);
            s.cardByte = run.cardByte;
        }
        // else: every block in, the card busy after 0xFD: the next run waits for it
        break;
    }
    return s;
}

WriteStep singleStep(Card& card, std::uint64_t first, std::uint32_t n, const std::uint8_t* data,
                     const std::function<void()>& between)
{
    WriteStep s;
    for (; s.written < n; ++s.written) {
        if (s.written != 0)
            between();
        const WriteOutcome w = card.writeBlock(first + s.written, data + std::size_t{s.written} * kBlockSize);
        if (!w.sent) {
            s.refusal = RunEnd::refused;
            s.cardByte = w.r1;
            s.stop = !card.commandArgument((first + s.written) * kBlockSize) ? WriteStep::Stop::unreachable
                     : damagedR1(w.r1)                                  ? WriteStep::Stop::damaged
                                                                        : WriteStep::Stop::refused;
            return s;
        }
        const std::uint8_t status = w.response & 0x1F;
        if (status == kDataAccepted && !w.stillBusy)
            continue;
        s.refusal = RunEnd::blockFailed;
        s.cardByte = w.response;
        s.stop = status == kDataAccepted ? WriteStep::Stop::busy
                 : w.stillBusy            ? WriteStep::Stop::busy
                 : status == kDataWriteError ? WriteStep::Stop::writeError
                                             : WriteStep::Stop::damaged;
        return s;
    }
    return s;
}

// CMD13, asked again while its frame comes back refused for its CRC or
// not answered: the second byte means something only after an R1 that ran.
// Error bits are asked once: the card clears them when they are read.
StatusAnswer askStatus(Card& card)
{
    StatusAnswer a;
    a.asked = true;
    for (unsigned tries = 0; tries < 3 && !a.read; ++tries) {
        const RegisterRead reg = card.sendStatus(R1Rule::strict);
        a.r1 = reg.r1;
        if (!reg || reg.r1Only || damagedR1(reg.r1))
            continue;
        a.read = true;
        a.second = reg.bytes[1];
    }
    return a;
}


} // namespace

void Runner::restore()
{
    if (!fileBlocks())
        return;
    if (control_.confirmRestore && !control_.confirmRestore(r_)) {
        r_.end = ImageEnd::declined;
        return;
    }
    fileBuf_.resize(std::size_t{runLength_} * kBlockSize);
    phase_ = ImagePhase::writing;
    std::uint64_t block = r_.first;
    const std::uint64_t end = r_.first + r_.count;
    const std::uint64_t total = r_.stream && !request_.count ? 0 : r_.count;
    std::uint32_t held = 0; // blocks read from `block` on, not yet written: a stream is read once
    unsigned tries = 0;     // sends of the block at `block` that failed on the wire
    unsigned illegals = 0;  // CMD25 called illegal in a row: twice, and one block a command follows
    while (block < end) {
        checkCancel();
        released();
        auto n = static_cast<std::uint32_t>(std::min<std::uint64_t>(runLength_, end - block));
        if (held < n && !ended_) {
            std::uint32_t got = 0;
            if (!readSource(block + held, fileBuf_.data() + std::size_t{held} * kBlockSize, n - held, got))
                return;
            held += got;
        }
        n = std::min(n, held);
        if (n == 0) // the stream's data ended
            break;
        const WriteStep s = r_.singleBlocks ? singleStep(card_, block, n, fileBuf_.data(), [this] { checkCancel(); })
                                            : runStep(card_, block, n, fileBuf_.data());
        illegals = s.stop == WriteStep::Stop::illegal ? illegals + 1 : 0;
        if (illegals == 2)
            r_.singleBlocks = true;
        block += s.written;
        r_.done += s.written;
        if (s.written != 0) {
            noteWritten(fileBuf_.data(), s.written);
            held -= s.written;
            std::memmove(fileBuf_.data(), fileBuf_.data() + std::size_t{s.written} * kBlockSize,
                         std::size_t{held} * kBlockSize);
            tries = 0;
            progress(r_.done, total);
        }
        auto stop = [&](RunEnd refusal) {
            r_.end = ImageEnd::writeRefused;
            r_.refusal = refusal;
            r_.refusedBlock = block;
            r_.cardByte = s.cardByte;
            r_.blockTries = tries;
        };
        switch (s.stop) {
        case WriteStep::Stop::none:
        case WriteStep::Stop::illegal: continue;
        case WriteStep::Stop::busy:
            r_.end = ImageEnd::stayedBusy;
            r_.busyBlock = block;
            return;
        case WriteStep::Stop::refused:
        case WriteStep::Stop::unreachable:
            tries = 1;
            stop(s.refusal);
            return;
        case WriteStep::Stop::writeError: {
            released();
            r_.status = askStatus(card_);
            // A write error leaves its cause in the status. None there, from
            // a CMD13 that ran: the token was damaged, not the write.
            if (r_.status.read && !r_.status.errors()) {
                r_.status = {};
                break;
            }
            ++tries;
            if (card_.kind().sd()) {
                const SdRead wrote = card_.readWrittenBlocks();
                if (wrote)
                    r_.cardWrote = static_cast<std::uint32_t>(bigEndian(wrote.bytes.data(), 4));
            }
            stop(RunEnd::blockFailed);
            return;
        }
        case WriteStep::Stop::damaged: break;
        }
        if (++tries >= kWriteTries) {
            stop(s.refusal);
            return;
        }
        ++r_.resent;
    }
    if (r_.done != 0) {
        released();
        r_.status = askStatus(card_);
    }
    streamEnd();
    if (r_.end != ImageEnd::done)
        return;
    phase_ = ImagePhase::readingBack;
    verify(r_.first, r_.count); // read back
}


} // namespace mmc::image_run
