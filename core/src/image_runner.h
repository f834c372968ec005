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
#include "block_reader.h"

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

// Reads blocks for save, verify and read-back by the checked reader; a
// block none of its tries vouched for is read as zeros.
class BlockReader {
public:
    BlockReader(Card& card, ImageReport& report)
        : report_(report), reader_(card, {kImageRetries, true}, report.singleBlocks)
    {
    }

    // Reads up to n blocks from first into buf; returns how many it got
    // through (at least 1), failed[i] set for a block read as zeros.
    std::uint32_t next(std::uint64_t first, std::uint32_t n, std::uint8_t* buf, std::vector<bool>& failed)
    {
        failed.assign(n, false);
        CheckedReader::Reads reads;
        reads.settled = [&](const CheckedReader::Got& got) {
            if (got.clean)
                return;
            failed[got.index] = true;
            std::fill_n(buf + std::size_t{got.index} * kBlockSize, kBlockSize, 0);
        };
        const std::uint32_t got = reader_.next(first, n, buf, reads);
        if (reader_.doubleReads())
            report_.doubleReads = true;
        return got;
    }

private:
    ImageReport& report_;
    CheckedReader reader_;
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
