// Save and verify: the card read into a file, or against one.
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

// Copies the card's blocks into a sink, or compares them with a file or stream, one run at a time.
// range and fileBlocks settle r_.first and r_.count before blocks move, and fileBlocks also sets
// source_, which readSource and countLeftOver need. The loops in save and verify then check for a
// cancel, wait for the card, read a run, log its failures, write or compare it, and report
// progress. A problem with the file or range is left in r_.end and ends the call early, while a
// cancel or a card that stays busy leaves by throwing Stopped.
bool Runner::range(std::uint64_t limit, ImageEnd beyond)
{
    r_.first = request_.first;
    // Testing first against the limit keeps limit - first from wrapping, and comparing count with
    // that remainder avoids a first + count that could overflow. With a limit of 100 and first 90,
    // a count of 10 passes and 11 is refused.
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
    // No size means a stream: its length shows only when its data ends, so the range is checked
    // against the card instead.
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
    // The whole file must fit the card even when the request asks for a few of its blocks.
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
    // A short read is normal for a stream alone. If 4096 bytes were wanted and 1300 came, got is 2
    // and partial_ is 276.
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
    // Offsets in the stream match those on the card, so blocks before r_.first count towards its
    // size.
    r_.fileSize = (r_.first + r_.done) * kBlockSize + partial_;
    if (!ended_) {
        // With a count in the request the stream may go on past the range, and the rest is not
        // looked at.
        if (!request_.count) // the card's end: anything more did not fit
            countLeftOver();
        return;
    }
    if (partial_ != 0 || r_.done == 0 || (request_.count && r_.done < r_.count)) {
        // A stream with no bytes counts as empty only for a range from block 0; for a later first
        // block it may have held earlier data, so it is said to have ended early.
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
        // leftOver is both the tally and the read position, so each pass asks for the bytes right
        // after those already counted.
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
    // Held blocks are counted from block 0 of the file, not from r_.first: with first 100 and 130
    // held, 30 are resumed and reading goes on at block 130.
    r_.resumed = held > r_.first ? held - r_.first : 0;
    // The part's zeros that were failures stay failures of this image.
    for (const auto& [a, b] : sink->heldFailures()) { // in order, apart
        // Held ranges include their last block, so b + 1 makes the end exclusive for the clipping.
        // With first 100 and 30 resumed, a held range 95-104 becomes 100-104 and adds 5 failures.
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
        // Failures are recorded before this run goes to the sink, so zeros that stand for
        // unreadable blocks do not get there ahead of their record.
        if (r_.failed != failedBefore && !sink->recordFailures(r_)) {
            failedWrite();
            return;
        }
        auto zero = [&](std::uint32_t i) { return allZero(cardBuf_.data() + std::size_t{i} * kBlockSize); };
        // Blocks between zero blocks go out in one write, zero blocks in one call.
        for (std::uint32_t i = 0; i < got;) {
            // Each pass takes the longest stretch of one kind. Two data blocks, three zero blocks
            // and one data block make a write of 1024 bytes, a zeros call of 1536 and a write of
            // 512.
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
    // A restore counts its read-back in checked, so that done keeps the number of blocks written.
    std::uint64_t& done = r_.op == ImageOp::restore ? r_.checked : r_.done;
    // A stream was read once, as it was written: its blocks' CRC-32s stand for it.
    const bool againstWritten = phase_ == ImagePhase::readingBack && r_.stream;
    // A total of 0 tells progressLine that the length is not known.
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
        // Taken after got is cut to the source's blocks, so card blocks past a stream's end stay
        // out of the digest.
        digest(got);
        for (std::uint32_t i = 0; i < got; ++i) {
            const std::uint8_t* c = cardBuf_.data() + std::size_t{i} * kBlockSize;
            const std::uint8_t* f = fileBuf_.data() + std::size_t{i} * kBlockSize;
            // The zeros in the buffer are not the card's data, so comparing them would report a
            // false difference or a false match.
            if (failed_[i]) {
                ++r_.failed;
                addToRanges(r_.failedRanges, block + i);
                continue;
            }
            if (againstWritten) {
                // written_ starts at the first block written, hence the index relative to first:
                // the caller must pass that same block.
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
            // The details stop at kShownDifferences, while the count and the ranges above still
            // take in later blocks.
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

} // namespace mmc::image_run
