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

namespace mmc {

// The bit-banged link moves a run of 2048 blocks in about a minute: shorter
// runs there keep a cancel prompt.
constexpr std::uint32_t kLineRun = 32;

// Cancel and progress come between runs, so a run on a byte transport is
// what its clock moves in about half a second, up to kMaxRun: some 3600
// blocks at 30 MHz, 1800 at 15 MHz, 180 on a CH341A's 1.5 MHz.
std::uint32_t runLength(const SpiTransport& transport)
{
    if (transport.readAhead() == 0)
        return kLineRun;
    const std::uint64_t halfSecond = transport.clockHz() / 8 / 2 / (kBlockWithCrc + 2);
    return static_cast<std::uint32_t>(std::clamp<std::uint64_t>(halfSecond, 1, kMaxRun));
}

namespace {

// The first byte zero and each byte equal to the one before it: one
// library compare instead of a loop a byte at a time.
bool allZero(const std::uint8_t* block)
{
    return block[0] == 0 && std::memcmp(block, block + 1, kBlockSize - 1) == 0;
}

void addToRanges(BlockRanges& ranges, std::uint64_t block)
{
    if (!ranges.empty() && ranges.back().second + 1 == block)
        ranges.back().second = block;
    else
        ranges.emplace_back(block, block);
}

struct Stopped {}; // a cancel seen at a block boundary

// The file as it stands, when no source is given.
class PathSource final : public ImageSource {
public:
    explicit PathSource(const std::string& path) : file_(path, std::ios::binary)
    {
        std::error_code ec;
        size_ = std::filesystem::file_size(path, ec);
        if (ec)
            error_ = std::strerror(ec.value());
        else if (!file_)
            error_ = std::strerror(errno);
    }
    bool opened() const { return error_.empty(); }
    std::optional<std::uint64_t> size() const override { return size_; }
    std::optional<std::size_t> read(std::uint64_t offset, std::uint8_t* data, std::size_t size) override
    {
        file_.seekg(static_cast<std::streamoff>(offset));
        file_.read(reinterpret_cast<char*>(data), static_cast<std::streamsize>(size));
        const auto got = static_cast<std::size_t>(file_.gcount());
        if (!file_ && !file_.eof()) {
            error_ = "the file could not be read";
            return std::nullopt;
        }
        file_.clear();
        return got;
    }
    std::string error() const override { return error_; }

private:
    std::ifstream file_;
    std::uint64_t size_ = 0;
    std::string error_;
};

// Reads blocks for save, verify and read-back: runs of CMD18, or single
// blocks once the card refused CMD18 twice in a row; every block the check
// bytes do not vouch for read again singly. Nothing is taken unchecked: a
// block's CRC16 matches, or, on a card whose check bytes never match, two
// reads agree.
class BlockReader {
public:
    BlockReader(Card& card, ImageReport& report) : card_(card), report_(report) {}

    // Reads up to n blocks from first into buf; returns how many it got
    // through (at least 1), failed[i] set for a block read as zeros.
    std::uint32_t next(std::uint64_t first, std::uint32_t n, std::uint8_t* buf, std::vector<bool>& failed)
    {
        failed.assign(n, false);
        if (!report_.singleBlocks) {
            const RunOutcome run = card_.readRun(first, n, buf);
            // One illegal R1 may be a damaged one.
            refusals_ = run.end == RunEnd::illegal ? refusals_ + 1 : 0;
            report_.singleBlocks = refusals_ >= kRunRefusals;
            std::uint32_t i = 0;
            for (; i < n && run.blocks[i] != BlockResult::notReached; ++i) {
                std::uint8_t* block = buf + std::size_t{i} * kBlockSize;
                if (run.blocks[i] == BlockResult::unproven)
                    failed[i] = !retry(first + i, block, block);
                else if (run.blocks[i] != BlockResult::ok)
                    failed[i] = !retry(first + i, block);
            }
            // A stream that ended in anything but the next start token: the
            // block before may be the start of a dead stream whose check
            // bytes matched by chance. Read singly and compared.
            if (run.end == RunEnd::blockFailed && i >= 2 && run.blocks[i - 2] == BlockResult::ok) {
                std::uint8_t* block = buf + std::size_t{i - 2} * kBlockSize;
                failed[i - 2] = !retry(first + i - 2, block, block);
            }
            // So is a CMD12 not answered by a clean R1 (none, or error bits):
            // the stream may have died in the run's last block.
            if (run.stopR1 != 0x00 && i == n && run.blocks[i - 1] == BlockResult::ok) {
                std::uint8_t* block = buf + std::size_t{i - 1} * kBlockSize;
                failed[i - 1] = !retry(first + i - 1, block, block);
            }
            if (i == 0) { // refused before any block: the first one alone
                failed[0] = !retry(first, buf);
                i = 1;
            }
            return i;
        }
        failed[0] = !retry(first, buf);
        return 1;
    }

private:
    // Single-block reads into `into`: the first whose check bytes vouch for
    // it, or one that agrees with the read before (earlier: a copy from a
    // run). Zeros and false when none within kImageRetries.
    bool retry(std::uint64_t block, std::uint8_t* into, const std::uint8_t* earlier = nullptr)
    {
        const auto argument = card_.commandArgument(block * kBlockSize);
        SectorBuffer sector;
        std::array<std::uint8_t, kBlockSize> before;
        bool haveBefore = earlier != nullptr;
        if (earlier)
            std::copy_n(earlier, kBlockSize, before.begin());
        for (unsigned t = 0; argument && t < kImageRetries; ++t) {
            const SectorRead r = card_.readSector(*argument, sector, R1Rule::strict);
            if (r.result != ReadResult::ok || r.check == BlockCheck::failed)
                continue;
            if (r.check == BlockCheck::unproven) {
                report_.doubleReads = true;
                const bool agree = haveBefore && std::equal(before.begin(), before.end(), sector.begin());
                std::copy_n(sector.begin(), kBlockSize, before.begin());
                haveBefore = true;
                if (!agree)
                    continue;
            }
            std::copy_n(sector.begin(), kBlockSize, into);
            return true;
        }
        std::fill_n(into, kBlockSize, 0);
        return false;
    }

    Card& card_;
    ImageReport& report_;
    unsigned refusals_ = 0; // CMD18 refused as illegal, in a row
};

class Runner {
public:
    Runner(Card& card, const ImageRequest& request, const ImageControl& control, ImageReport& report)
        : card_(card), request_(request), control_(control), r_(report), reader_(card, report),
          runLength_(runLength(card.transport()))
    {
    }

    void save();
    void verify(std::uint64_t first, std::uint64_t count);
    void restore();
    // The blocks a file holds; false (and said) when it cannot serve. A
    // stream's range runs to the card's end until its data ends.
    bool fileBlocks();
    // n blocks from the source at `block` into `into`; got says how many came.
    bool readSource(std::uint64_t block, std::uint8_t* into, std::uint32_t n, std::uint32_t& got);
    // After a stream's blocks: where its data ended, or what it held past the card's end.
    void streamEnd();
    void countLeftOver();
    // Restore: blocks the card accepted, for the read-back of a stream.
    void noteWritten(const std::uint8_t* data, std::uint32_t blocks)
    {
        if (control_.writtenDigest)
            control_.writtenDigest->update(data, std::size_t{blocks} * kBlockSize);
        if (r_.stream)
            for (std::uint32_t i = 0; i < blocks; ++i)
                written_.push_back(crc32(data + std::size_t{i} * kBlockSize, kBlockSize));
    }
    // First and count from the request, checked against `limit` blocks.
    bool range(std::uint64_t limit, ImageEnd beyond);
    void progress(std::uint64_t done, std::uint64_t total) const
    {
        if (control_.progress)
            control_.progress({done, total, elapsed(), phase_});
    }
    double elapsed() const
    {
        return std::chrono::duration<double>(control_.clock() - started_).count();
    }
    void digest(std::uint32_t blocks)
    {
        if (control_.digest)
            control_.digest->update(cardBuf_.data(), std::size_t{blocks} * kBlockSize);
    }
    void checkCancel() const
    {
        if (control_.cancel && control_.cancel->load(std::memory_order_relaxed))
            throw Stopped{};
    }
    bool fileFailed(std::string why)
    {
        r_.end = ImageEnd::fileProblem;
        r_.fileError = std::move(why);
        return false;
    }
    // Before each run: a card left busy is waited for.
    void released()
    {
        if (!card_.waitReleased()) {
            r_.end = ImageEnd::cardBusy;
            throw Stopped{};
        }
    }

    Card& card_;
    const ImageRequest& request_;
    const ImageControl& control_;
    ImageReport& r_;
    BlockReader reader_;
    std::uint32_t runLength_;
    std::chrono::steady_clock::time_point started_ = control_.clock();
    ImagePhase phase_ = ImagePhase::reading;
    std::vector<std::uint8_t> cardBuf_, fileBuf_;
    std::vector<bool> failed_;
    std::uint64_t saveEnd_ = 0; // save: the file's size once done
    std::unique_ptr<PathSource> pathSource_;
    ImageSource* source_ = nullptr; // verify, restore: set by fileBlocks
    bool ended_ = false;            // the stream's data ended
    std::size_t partial_ = 0;       // bytes of a last block it did not finish
    // Restore from a stream, which cannot be read twice: each written
    // block's CRC-32, 4 bytes a block, for the read-back to compare.
    std::vector<std::uint32_t> written_;
};

bool Runner::range(std::uint64_t limit, ImageEnd beyond)
{
    r_.first = request_.first;
    if (r_.first > limit || (request_.count && *request_.count > limit - r_.first)) {
        r_.end = beyond;
        return false;
    }
    r_.count = request_.count ? *request_.count : limit - r_.first;
    if (r_.count == 0) { // FIRST at the end: no work is no success
        r_.end = ImageEnd::rangeEmpty;
        return false;
    }
    return true;
}

bool Runner::fileBlocks()
{
    source_ = control_.source;
    if (!source_) {
        pathSource_ = std::make_unique<PathSource>(request_.path);
        if (!pathSource_->opened())
            return fileFailed(pathSource_->error());
        source_ = pathSource_.get();
    }
    const std::optional<std::uint64_t> known = source_->size();
    if (!known) {
        r_.stream = true;
        return range(r_.capacity / kBlockSize, ImageEnd::rangeBeyondCard);
    }
    const std::uint64_t size = *known;
    r_.fileSize = size;
    if (size == 0) {
        r_.end = ImageEnd::fileEmpty;
        return false;
    }
    if (size % kBlockSize != 0) {
        r_.end = ImageEnd::fileNotBlocks;
        return false;
    }
    if (size > r_.capacity) {
        r_.end = ImageEnd::fileTooLarge;
        return false;
    }
    return range(size / kBlockSize, ImageEnd::rangeBeyondFile);
}

bool Runner::readSource(std::uint64_t block, std::uint8_t* into, std::uint32_t n, std::uint32_t& got)
{
    const std::size_t want = std::size_t{n} * kBlockSize;
    const std::optional<std::size_t> bytes = source_->read(block * kBlockSize, into, want);
    if (!bytes)
        return fileFailed(source_->error());
    if (*bytes < want) {
        if (!r_.stream) // its size was checked: the file changed
            return fileFailed("the file ended early");
        ended_ = true;
        partial_ = *bytes % kBlockSize;
    }
    got = static_cast<std::uint32_t>(*bytes / kBlockSize);
    return true;
}

void Runner::streamEnd()
{
    if (!r_.stream || r_.end != ImageEnd::done)
        return;
    r_.fileSize = (r_.first + r_.done) * kBlockSize + partial_;
    if (!ended_) {
        if (!request_.count) // the card's end: anything more did not fit
            countLeftOver();
        return;
    }
    if (partial_ != 0 || r_.done == 0 || (request_.count && r_.done < r_.count)) {
        r_.end = r_.done == 0 && partial_ == 0 && r_.first == 0 ? ImageEnd::fileEmpty : ImageEnd::streamEnded;
        return;
    }
    r_.count = r_.done; // the image ends before the card does
}

// Read to the data's end, counted and dropped; a cancel stops the count.
void Runner::countLeftOver()
{
    const std::uint64_t at = (r_.first + r_.count) * kBlockSize;
    std::vector<std::uint8_t> buf(64 * 1024);
    for (;;) {
        if (control_.cancel && control_.cancel->load(std::memory_order_relaxed)) {
            r_.leftOverCut = true;
            return;
        }
        const std::optional<std::size_t> n = source_->read(at + r_.leftOver, buf.data(), buf.size());
        if (!n) {
            fileFailed(source_->error());
            return;
        }
        if (*n == 0)
            return;
        r_.leftOver += *n;
    }
}

void Runner::save()
{
    ImageSink* sink = control_.sink;
    if (!sink)
        throw std::invalid_argument("a save needs a sink: where its blocks go");
    r_.writtenPath = sink->path();
    if (!range(r_.capacity / kBlockSize, ImageEnd::rangeBeyondCard))
        return;
    const std::uint64_t end = r_.first + r_.count;
    const std::uint64_t held = sink->heldBlocks();
    if (held > end) { // not the part of this card and range
        r_.end = ImageEnd::partTooLarge;
        r_.fileSize = held * kBlockSize;
        return;
    }
    r_.resumed = held > r_.first ? held - r_.first : 0;
    // The part's zeros that were failures stay failures of this image.
    for (const auto& [a, b] : sink->heldFailures()) { // in order, apart
        const std::uint64_t from = std::max(a, r_.first), to = std::min(b + 1, r_.first + r_.resumed);
        if (from < to) {
            r_.failed += to - from;
            r_.failedRanges.emplace_back(from, to - 1);
        }
    }
    cardBuf_.resize(std::size_t{runLength_} * kBlockSize);
    std::uint64_t block = r_.first + r_.resumed;
    auto failedWrite = [&] {
        r_.end = ImageEnd::writeFailed;
        r_.fileError = sink->error();
    };
    while (block < end) {
        checkCancel();
        released();
        const auto n = static_cast<std::uint32_t>(std::min<std::uint64_t>(runLength_, end - block));
        const std::uint32_t got = reader_.next(block, n, cardBuf_.data(), failed_);
        digest(got);
        const std::uint64_t failedBefore = r_.failed;
        for (std::uint32_t i = 0; i < got; ++i) {
            if (failed_[i]) {
                ++r_.failed;
                addToRanges(r_.failedRanges, block + i);
            }
        }
        if (r_.failed != failedBefore && !sink->recordFailures(r_)) {
            failedWrite();
            return;
        }
        auto zero = [&](std::uint32_t i) { return allZero(cardBuf_.data() + std::size_t{i} * kBlockSize); };
        // Blocks between zero blocks go out in one write, zero blocks in one call.
        for (std::uint32_t i = 0; i < got;) {
            const bool zeros = zero(i);
            std::uint32_t to = i + 1;
            while (to < got && zero(to) == zeros)
                ++to;
            const std::uint64_t offset = (block + i) * kBlockSize;
            const std::size_t size = std::size_t{to - i} * kBlockSize;
            if (!(zeros ? sink->zeros(offset, size)
                        : sink->write(offset, cardBuf_.data() + std::size_t{i} * kBlockSize, size))) {
                r_.done += i; // the blocks before it are in the file
                failedWrite();
                return;
            }
            i = to;
        }
        block += got;
        r_.done += got;
        progress(r_.done, r_.count - r_.resumed);
    }
}

void Runner::verify(std::uint64_t first, std::uint64_t count)
{
    cardBuf_.resize(std::size_t{runLength_} * kBlockSize);
    fileBuf_.resize(cardBuf_.size());
    std::uint64_t block = first;
    const std::uint64_t end = first + count;
    std::uint64_t& done = r_.op == ImageOp::restore ? r_.checked : r_.done;
    // A stream was read once, as it was written: its blocks' CRC-32s stand for it.
    const bool againstWritten = phase_ == ImagePhase::readingBack && r_.stream;
    const std::uint64_t total = r_.stream && !request_.count && !againstWritten ? 0 : count;
    while (block < end) {
        checkCancel();
        released();
        const auto n = static_cast<std::uint32_t>(std::min<std::uint64_t>(runLength_, end - block));
        std::uint32_t got = reader_.next(block, n, cardBuf_.data(), failed_);
        if (!againstWritten) {
            std::uint32_t inFile = 0;
            if (!readSource(block, fileBuf_.data(), got, inFile))
                return;
            got = inFile; // a stream that ended: the card's blocks past it are not compared
        }
        digest(got);
        for (std::uint32_t i = 0; i < got; ++i) {
            const std::uint8_t* c = cardBuf_.data() + std::size_t{i} * kBlockSize;
            const std::uint8_t* f = fileBuf_.data() + std::size_t{i} * kBlockSize;
            if (failed_[i]) {
                ++r_.failed;
                addToRanges(r_.failedRanges, block + i);
                continue;
            }
            if (againstWritten) {
                if (crc32(c, kBlockSize) != written_[block - first + i]) {
                    ++r_.differing;
                    addToRanges(r_.differingRanges, block + i);
                }
                continue;
            }
            if (std::memcmp(c, f, kBlockSize) == 0)
                continue;
            const auto [cd, fd] = std::mismatch(c, c + kBlockSize, f);
            ++r_.differing;
            addToRanges(r_.differingRanges, block + i);
            if (r_.differences.size() < kShownDifferences)
                r_.differences.push_back({block + i, static_cast<unsigned>(cd - c), *cd, *fd});
        }
        block += got;
        done += got;
        progress(done, total);
        if (ended_)
            return;
    }
}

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

} // namespace

std::optional<std::pair<std::uint64_t, std::optional<std::uint64_t>>> parseBlockRange(std::string_view text)
{
    auto number = [](std::string_view digits) -> std::optional<std::uint64_t> {
        // Leading zeros are no size: at most 18 digits after them.
        if (digits.empty() || digits.substr(std::min(digits.find_first_not_of('0'), digits.size())).size() > 18)
            return std::nullopt;
        std::uint64_t v = 0;
        for (const char c : digits) {
            if (c < '0' || c > '9')
                return std::nullopt;
            v = v * 10 + static_cast<std::uint64_t>(c - '0');
        }
        return v;
    };
    const auto plus = text.find('+');
    const auto first = number(text.substr(0, plus));
    if (!first)
        return std::nullopt;
    if (plus == std::string_view::npos)
        return std::pair{*first, std::optional<std::uint64_t>{}};
    const auto count = number(text.substr(plus + 1));
    if (!count || *count == 0)
        return std::nullopt;
    return std::pair{*first, std::optional<std::uint64_t>{count}};
}

ImageReport runImage(Card& card, const ImageRequest& request, bool started, const ImageControl& control)
{
    ImageReport report;
    report.op = request.op;
    report.path = request.path;
    report.family = card.kind().family;
    if (!started) {
        report.end = ImageEnd::notStarted;
        if (request.op == ImageOp::save && control.sink)
            control.sink->abort(report);
        return report;
    }
    const std::uint64_t tripsBefore = card.transport().stats().roundTrips;
    Runner run(card, request, control, report);
    try {
        if (!card.waitReleased()) {
            report.end = ImageEnd::cardBusy;
        } else {
            const Card::Capacity capacity = card.capacity();
            report.capacity = capacity.bytes;
            report.family = card.kind().family; // the CSD may have settled the addressing
            if (capacity.addressingConflict)
                report.end = ImageEnd::addressing;
            else if (report.capacity == 0)
                report.end = ImageEnd::noCapacity;
        }
        if (report.end == ImageEnd::done) switch (request.op) {
        case ImageOp::save: run.save(); break;
        case ImageOp::verify:
            if (run.fileBlocks()) {
                run.verify(report.first, report.count);
                run.streamEnd();
            }
            break;
        case ImageOp::restore: run.restore(); break;
        }
    } catch (const Stopped&) {
        if (report.end == ImageEnd::done) {
            report.end = ImageEnd::stopped;
            if (control.signal)
                report.signal = control.signal->load(std::memory_order_relaxed);
        }
    } catch (const OperationStopped&) {
        report.end = ImageEnd::stopped;
        report.halted = true;
    }
    // The whole range's blocks went through it, and no more.
    if (report.end == ImageEnd::done && control.digest && report.resumed == 0 &&
        (request.op != ImageOp::restore || report.checked == report.count))
        report.sha256 = control.digest->hex();
    if (report.end == ImageEnd::done && control.writtenDigest && report.checked == report.count) {
        report.writtenSha256 = control.writtenDigest->hex();
        // A difference every block's CRC-32 missed: never a false success.
        report.readBackMismatch = report.stream && report.failed == 0 && report.differing == 0 &&
                                  report.sha256 != report.writtenSha256;
    }
    report.seconds = run.elapsed();
    report.roundTrips = card.transport().stats().roundTrips - tripsBefore;
    // A dead card's zeros are no image to put in FILE's place (in place, the range is the operator's).
    if (request.op == ImageOp::save && report.end == ImageEnd::done && report.failed != 0 &&
        report.failed == report.resumed + report.done && report.writtenPath != report.path)
        report.end = ImageEnd::nothingRead;
    if (request.op == ImageOp::save && control.sink) {
        if (report.end == ImageEnd::done)
            control.sink->commit(report);
        else
            control.sink->abort(report);
    }
    return report;
}

} // namespace mmc
