#include "mmcbench/image_ops.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

namespace mmc {

namespace {

// The bit-banged link moves a run of 2048 blocks in about a minute: shorter
// runs there keep a cancel prompt.
constexpr std::uint32_t kLineRun = 32;

// Cancel and progress come between runs, so a run on a byte transport is
// what its clock moves in about half a second, up to kMaxRun: some 1800
// blocks at 15 MHz, 1200 at 10 MHz, 180 on a CH341A's 1.5 MHz.
std::uint32_t runLength(const SpiTransport& transport)
{
    if (transport.readAhead() == 0)
        return kLineRun;
    const std::uint64_t halfSecond = transport.clockHz() / 8 / 2 / (kBlockWithCrc + 2);
    return static_cast<std::uint32_t>(std::clamp<std::uint64_t>(halfSecond, 1, kMaxRun));
}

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
    // The blocks a file holds; false (and said) when it cannot serve.
    bool fileBlocks();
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
    void checkCancel() const
    {
        if (control_.cancel && control_.cancel->load(std::memory_order_relaxed))
            throw Stopped{};
    }
    bool fileFailed(const char* why)
    {
        r_.end = ImageEnd::fileProblem;
        r_.fileError = why;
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
};

bool Runner::range(std::uint64_t limit, ImageEnd beyond)
{
    r_.first = request_.first;
    if (r_.first > limit || (request_.count && *request_.count > limit - r_.first)) {
        r_.end = beyond;
        return false;
    }
    r_.count = request_.count ? *request_.count : limit - r_.first;
    return true;
}

bool Runner::fileBlocks()
{
    std::error_code ec;
    const auto size = std::filesystem::file_size(request_.path, ec);
    if (ec)
        return fileFailed(std::strerror(ec.value()));
    r_.fileSize = size;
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

void Runner::save()
{
    if (!range(r_.capacity / kBlockSize, ImageEnd::rangeBeyondCard))
        return;
    std::error_code ec;
    const bool exists = std::filesystem::exists(request_.path, ec);
    if (exists && !request_.force) {
        r_.end = ImageEnd::fileExists;
        return;
    }
    // A range saved over an existing file keeps the rest of it: a later
    // save of the ranges in FILE.bad mends just those.
    const bool keep = exists && (request_.count.has_value() || request_.first != 0);
    const std::uint64_t keptSize = keep ? std::filesystem::file_size(request_.path, ec) : 0;
    std::fstream file(request_.path, std::ios::binary | std::ios::out | (keep ? std::ios::in : std::ios::trunc));
    if (!file) {
        fileFailed(std::strerror(errno));
        return;
    }
    cardBuf_.resize(std::size_t{runLength_} * kBlockSize);
    struct Finish {
        Runner& run;
        std::fstream& file;
        std::uint64_t keptSize;
        ~Finish()
        {
            file.close();
            // Holes up to the last block done: the file is whole to there.
            const std::uint64_t size = std::max(keptSize, (run.r_.first + run.r_.done) * kBlockSize);
            std::error_code ec;
            std::filesystem::resize_file(run.request_.path, size, ec);
            if (ec && run.r_.end != ImageEnd::fileProblem) // a short file is no whole image
                run.fileFailed(std::strerror(ec.value()));
        }
    } finish{*this, file, keptSize};
    std::uint64_t block = r_.first;
    const std::uint64_t end = r_.first + r_.count;
    std::uint64_t filePos = 0; // where the stream writes next
    while (block < end) {
        checkCancel();
        released();
        const auto n = static_cast<std::uint32_t>(std::min<std::uint64_t>(runLength_, end - block));
        const std::uint32_t got = reader_.next(block, n, cardBuf_.data(), failed_);
        for (std::uint32_t i = 0; i < got; ++i) {
            if (failed_[i]) {
                ++r_.failed;
                addToRanges(r_.failedRanges, block + i);
            }
        }
        auto hole = [&](std::uint32_t i) {
            return allZero(cardBuf_.data() + std::size_t{i} * kBlockSize) && (block + i) * kBlockSize >= keptSize;
        };
        // Blocks between holes go out in one write; a seek only after a
        // hole, as each seek of a file stream is a system call.
        for (std::uint32_t i = 0; i < got;) {
            if (hole(i)) {
                ++i;
                continue;
            }
            std::uint32_t to = i + 1;
            while (to < got && !hole(to))
                ++to;
            const std::uint64_t offset = (block + i) * kBlockSize;
            if (offset != filePos)
                file.seekp(static_cast<std::streamoff>(offset));
            file.write(reinterpret_cast<const char*>(cardBuf_.data() + std::size_t{i} * kBlockSize),
                       static_cast<std::streamsize>(to - i) * kBlockSize);
            filePos = (block + to) * kBlockSize;
            i = to;
        }
        file.flush();
        if (!file) {
            fileFailed(std::strerror(errno));
            return;
        }
        block += got;
        r_.done += got;
        progress(r_.done, r_.count);
    }
}

void Runner::verify(std::uint64_t first, std::uint64_t count)
{
    std::ifstream file(request_.path, std::ios::binary);
    if (!file) {
        fileFailed(std::strerror(errno));
        return;
    }
    cardBuf_.resize(std::size_t{runLength_} * kBlockSize);
    fileBuf_.resize(cardBuf_.size());
    std::uint64_t block = first;
    const std::uint64_t end = first + count;
    std::uint64_t& done = r_.op == ImageOp::restore ? r_.checked : r_.done;
    while (block < end) {
        checkCancel();
        released();
        const auto n = static_cast<std::uint32_t>(std::min<std::uint64_t>(runLength_, end - block));
        const std::uint32_t got = reader_.next(block, n, cardBuf_.data(), failed_);
        file.seekg(static_cast<std::streamoff>(block * kBlockSize));
        file.read(reinterpret_cast<char*>(fileBuf_.data()), std::streamsize{got} * kBlockSize);
        if (!file) {
            fileFailed("the file ended early or could not be read");
            return;
        }
        for (std::uint32_t i = 0; i < got; ++i) {
            const std::uint8_t* c = cardBuf_.data() + std::size_t{i} * kBlockSize;
            const std::uint8_t* f = fileBuf_.data() + std::size_t{i} * kBlockSize;
            if (failed_[i]) {
                ++r_.failed;
                addToRanges(r_.failedRanges, block + i);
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
        progress(done, count);
    }
}

void Runner::restore()
{
    if (!fileBlocks())
        return;
    std::ifstream file(request_.path, std::ios::binary);
    if (!file) {
        fileFailed(std::strerror(errno));
        return;
    }
    if (control_.confirmRestore && !control_.confirmRestore(r_)) {
        r_.end = ImageEnd::declined;
        return;
    }
    fileBuf_.resize(std::size_t{runLength_} * kBlockSize);
    phase_ = ImagePhase::writing;
    std::uint64_t block = r_.first;
    const std::uint64_t end = r_.first + r_.count;
    while (block < end) {
        checkCancel();
        released();
        const auto n = static_cast<std::uint32_t>(std::min<std::uint64_t>(runLength_, end - block));
        file.seekg(static_cast<std::streamoff>(block * kBlockSize));
        file.read(reinterpret_cast<char*>(fileBuf_.data()), std::streamsize{n} * kBlockSize);
        if (!file) {
            fileFailed("the file ended early or could not be read");
            return;
        }
        std::uint32_t written = 0;
        if (!r_.singleBlocks) {
            const RunOutcome run = card_.writeRun(block, n, fileBuf_.data());
            if (run.end == RunEnd::illegal) {
                r_.singleBlocks = true;
            } else {
                written = run.good();
                if (run.end == RunEnd::refused || run.end == RunEnd::unreachable || run.end == RunEnd::blockFailed) {
                    r_.done += written;
                    r_.end = ImageEnd::writeRefused;
                    r_.refusal = run.end;
                    r_.refusedBlock = block + written;
                    r_.cardByte = run.end == RunEnd::blockFailed ? run.cardByte : run.r1;
                    return;
                }
            }
        }
        if (r_.singleBlocks) {
            for (; written < n; ++written) {
                if (written != 0)
                    checkCancel();
                const WriteOutcome w = card_.writeBlock(block + written, fileBuf_.data() + std::size_t{written} * kBlockSize);
                if (!w.sent || (w.response & kDataResponseMask) != kDataAccepted) {
                    r_.done += written;
                    r_.end = ImageEnd::writeRefused;
                    r_.refusal = w.sent ? RunEnd::blockFailed : RunEnd::refused;
                    r_.refusedBlock = block + written;
                    r_.cardByte = w.sent ? w.response : w.r1;
                    return;
                }
                if (w.stillBusy)
                    released();
            }
        }
        block += n;
        r_.done += n;
        progress(r_.done, r_.count);
    }
    file.close();
    phase_ = ImagePhase::readingBack;
    verify(r_.first, r_.count); // read back
}

} // namespace

std::optional<std::pair<std::uint64_t, std::optional<std::uint64_t>>> parseBlockRange(std::string_view text)
{
    auto number = [](std::string_view digits) -> std::optional<std::uint64_t> {
        if (digits.empty() || digits.size() > 18)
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
        return report;
    }
    const std::uint64_t tripsBefore = card.transport().stats().roundTrips;
    Runner run(card, request, control, report);
    try {
        if (!card.waitReleased()) {
            report.end = ImageEnd::cardBusy;
            return report;
        }
        const Card::Capacity capacity = card.capacity();
        report.capacity = capacity.bytes;
        report.family = card.kind().family; // the CSD may have settled the addressing
        if (capacity.addressingConflict) {
            report.end = ImageEnd::addressing;
            return report;
        }
        if (report.capacity == 0) {
            report.end = ImageEnd::noCapacity;
            return report;
        }
        switch (request.op) {
        case ImageOp::save: run.save(); break;
        case ImageOp::verify:
            if (run.fileBlocks())
                run.verify(report.first, report.count);
            break;
        case ImageOp::restore: run.restore(); break;
        }
    } catch (const Stopped&) {
        if (report.end == ImageEnd::done)
            report.end = ImageEnd::stopped;
    } catch (const OperationStopped&) {
        report.end = ImageEnd::stopped;
        report.halted = true;
    }
    report.seconds = run.elapsed();
    report.roundTrips = card.transport().stats().roundTrips - tripsBefore;
    if (request.op == ImageOp::save) {
        std::error_code ec;
        if (report.failed != 0) {
            std::ofstream bad(badListPath(request.path), std::ios::trunc);
            for (const auto& [first, last] : report.failedRanges)
                bad << first << '+' << (last - first + 1) << '\n';
        } else if (report.end == ImageEnd::done && request.first == 0 && !request.count) {
            std::filesystem::remove(badListPath(request.path), ec); // a whole card saved clean: no stale list
        }
    }
    return report;
}

} // namespace mmc
