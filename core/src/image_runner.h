// What the image operations' files share: the runner that moves blocks
// between the card and a file, and its readers.
#pragma once

#include "mmcbench/image_ops.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <vector>

#include "mmcbench/crc.h"

namespace mmc::image_run {

// The first byte zero and each byte equal to the one before it: one
// library compare instead of a loop a byte at a time.
inline bool allZero(const std::uint8_t* block)
{
    return block[0] == 0 && std::memcmp(block, block + 1, kBlockSize - 1) == 0;
}

inline void addToRanges(BlockRanges& ranges, std::uint64_t block)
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

} // namespace mmc::image_run
