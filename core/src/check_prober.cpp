// The prober's rounds: start-up, reads, writes and read-backs that find the real end.
#include "mmcbench/check.h"

#include "check_prober.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <numeric>
#include <random>
#include <stdexcept>

#include "mmcbench/port.h"
#include "mmcbench/registers.h"

namespace mmc::check_detail {

// A block read until its check bytes vouch for it, or two reads agree on a
// card whose check bytes never match; nullopt when neither within kReadTries.
std::optional<Block> Prober::read(std::uint64_t block)
{
    CheckedReader::Reads reads;
    reads.single = [this](std::uint32_t argument, SectorBuffer& sector) {
        released();
        const SectorRead r = card_.readSector(argument, sector, R1Rule::strict);
        ++r_.blocksRead;
        return r;
    };
    Block got;
    if (!reader_.readSingly(block, got.data(), nullptr, reads).clean)
        return std::nullopt;
    return got;
}

// CMD24; true once the card accepted the block and its busy ended. A block
// damaged on the way (CRC response, no response) goes again.
bool Prober::write(std::uint64_t block, const std::uint8_t* data)
{
    for (unsigned t = 0; t < kProbeWriteTries; ++t) {
        released();
        wrote_ = true;
        const WriteOutcome w = card_.writeBlock(block, data);
        const std::uint8_t status = w.response & 0x1F;
        if (w.sent && status == kDataAccepted && !w.stillBusy) {
            ++r_.blocksWritten;
            return true;
        }
        if (!w.sent && w.r1 != kFill && (w.r1 & 0x80) == 0 && (w.r1 & r1::kCrcError) == 0)
            return false; // refused as such, not damaged
        if (w.sent && status == kDataWriteError)
            return false;
    }
    return false;
}

bool Prober::startCard()
{
    if (!card_.waitReleased()) {
        r_.end = CheckEnd::cardBusy;
        return false;
    }
    const Card::Capacity capacity = card_.capacity();
    r_.family = card_.kind().family;
    if (capacity.addressingConflict) {
        r_.end = CheckEnd::addressing;
        return false;
    }
    if (capacity.bytes == 0) {
        r_.end = CheckEnd::noCapacity;
        return false;
    }
    r_.claimedBlocks = capacity.bytes / kBlockSize;
    const RegisterRead cid = card_.readCheckedRegister(cmd::SEND_CID);
    if (!cid) {
        r_.end = CheckEnd::noCid;
        return false;
    }
    std::copy_n(cid.bytes.begin(), r_.cid.size(), r_.cid.begin());
    r_.cidRead = true;
    const Register16 reg(r_.cid.data(), 16);
    if (card_.kind().sd()) {
        const SdCidFields f = decodeSdCID(reg);
        r_.maker = f.mid;
        r_.oem = f.oid;
        r_.product = f.pnm;
        r_.serial = f.psn;
        r_.year = f.year;
        r_.month = f.month;
    } else {
        const CidFields f = decodeCID(reg);
        r_.maker = f.mid;
        r_.oem = hexBytes(r_.cid.data() + 1, 2);
        r_.product = f.pnm;
        r_.serial = f.psn;
        r_.year = f.year;
        r_.month = f.month;
    }
    return true;
}

// An earlier check of a card with this CID left its backup: offered only
// when a block it kept still carries that run's signature, since fakes
// often share serials.
bool Prober::pendingEarlier()
{
    for (const auto& [path, data] : c_.backup->earlier(r_.cid)) {
        if (data.claimedBlocks != r_.claimedBlocks)
            continue;
        for (const KeptBlock& k : data.blocks) {
            checkCancel();
            if (k.block >= r_.claimedBlocks)
                break;
            const auto now = read(k.block);
            if (now && signatureBlock(data.runId, now->data())) {
                r_.end = CheckEnd::pendingRestore;
                r_.pendingFile = path;
                return true;
            }
        }
    }
    return false;
}

// Reads the new probe blocks and stores them before any of them is
// written. A block that shows this run's signature already is an address
// that lands on a block written before: nothing to keep, nothing to write.
// false: the backup could not be stored, or (before any write) a block was unreadable.
bool Prober::keepRound(const std::vector<std::uint64_t>& blocks)
{
    std::uint64_t done = 0;
    bool unreadable = false;
    for (const std::uint64_t b : blocks) {
        checkCancel();
        Probe& p = probes_[b];
        const auto got = read(b);
        progress(CheckProgress::Phase::reading, ++done, blocks.size());
        if (!got) {
            p.seen = Seen::failed;
            r_.failedBlocks.push_back(b);
            unreadable = true;
            continue;
        }
        if (const auto other = signatureBlock(r_.runId, got->data())) {
            p.seen = *other == b ? Seen::good : Seen::alias;
            p.other = *other;
            continue;
        }
        p.kept = backup_.blocks.size();
        backup_.blocks.push_back({b, *got});
    }
    if (unreadable && !wrote_) {
        r_.end = CheckEnd::unreadable;
        return false;
    }
    if (!c_.backup->keep(backup_)) {
        r_.backupError = c_.backup->error();
        if (!wrote_)
            r_.end = CheckEnd::backupFailed;
        return false;
    }
    r_.backupPath = c_.backup->path();
    r_.probeBlocks = backup_.blocks.size();
    return true;
}

void Prober::writeRound(const std::vector<std::uint64_t>& blocks)
{
    std::uint64_t done = 0;
    for (const std::uint64_t b : blocks) {
        checkCancel();
        Probe& p = probes_[b];
        progress(CheckProgress::Phase::writing, ++done, blocks.size());
        if (!p.kept)
            continue;
        const Block sig = checkSignature(r_.runId, b);
        p.written = true;
        r_.probes.push_back(b);
        if (!write(b, sig.data())) {
            p.seen = Seen::failed;
            r_.failedBlocks.push_back(b);
        }
    }
}

void Prober::readBack(const std::vector<std::uint64_t>& blocks)
{
    std::uint64_t done = 0;
    for (const std::uint64_t b : blocks) {
        checkCancel();
        Probe& p = probes_[b];
        progress(CheckProgress::Phase::readingBack, ++done, blocks.size());
        if (!p.written || p.seen == Seen::failed)
            continue;
        const auto got = read(b);
        if (!got) {
            p.seen = Seen::failed;
            r_.failedBlocks.push_back(b);
            continue;
        }
        const auto other = signatureBlock(r_.runId, got->data());
        p.seen = !other ? Seen::lost : *other == b ? Seen::good : Seen::alias;
        p.other = other.value_or(0);
        if (p.seen == Seen::lost && p.kept) // old data or zeros, or junk
            r_.finding = *got == backup_.blocks[*p.kept].data ? CheckFinding::drops : CheckFinding::junk;
    }
}

// Every block written takes a write cache's slot, whatever its address:
// rewriting the filler blocks (kept, put back at the end) more than the
// cache holds leaves nothing of the probes in it.
void Prober::pushCacheOut()
{
    if (filler_ == 0 || defeat_ == 0)
        return;
    std::vector<std::uint8_t> run(std::size_t{kFillerBlocks} * kBlockSize);
    for (unsigned i = 0; i < kFillerBlocks; ++i) {
        const Block sig = checkSignature(r_.runId, filler_ + i);
        std::copy(sig.begin(), sig.end(), run.begin() + std::ptrdiff_t{i} * kBlockSize);
    }
    const std::uint64_t total = defeat_ / kBlockSize + kFillerBlocks; // more than the cache holds
    std::uint64_t done = 0;
    unsigned illegals = 0;
    while (done < total) {
        checkCancel();
        released();
        wrote_ = true;
        progress(CheckProgress::Phase::flushing, done, total);
        if (!singleWrites_) {
            const RunOutcome o = card_.writeRun(filler_, kFillerBlocks, run.data());
            const std::uint32_t good = o.good();
            done += good;
            r_.blocksWritten += good;
            r_.defeatBlocks += good;
            illegals = o.end == RunEnd::illegal ? illegals + 1 : 0;
            singleWrites_ = illegals >= 2;
            if (o.end == RunEnd::done || o.end == RunEnd::illegal || good == kFillerBlocks)
                continue; // a card busy after the run is waited for before the next
            // A block the run could not take: one at a time, or the end.
            if (!write(filler_ + good, run.data() + std::size_t{good} * kBlockSize)) {
                r_.failedBlocks.push_back(filler_ + good);
                return;
            }
            ++done;
            ++r_.defeatBlocks;
            continue;
        }
        for (unsigned i = 0; i < kFillerBlocks && done < total; ++i, ++done) {
            checkCancel();
            if (!write(filler_ + i, run.data() + std::size_t{i} * kBlockSize)) {
                r_.failedBlocks.push_back(filler_ + i);
                return;
            }
            ++r_.defeatBlocks;
        }
    }
    progress(CheckProgress::Phase::flushing, done, total);
}

// From the probes read back: a wrap (its period from where signatures
// landed), else the real end between the last good probe and the first bad.
void Prober::assess()
{
    std::uint64_t period = 0;
    for (const auto& [b, p] : probes_)
        if (p.seen == Seen::alias)
            period = std::gcd(period, b > p.other ? b - p.other : p.other - b);
    if (period != 0) {
        r_.finding = CheckFinding::wraps;
        low_ = high_ = period;
        return;
    }
    high_ = r_.claimedBlocks;
    for (const auto& [b, p] : probes_)
        if (p.seen == Seen::lost) {
            high_ = b;
            break;
        }
    low_ = 0;
    for (const auto& [b, p] : probes_) {
        if (b >= high_)
            break;
        if (p.seen == Seen::good)
            low_ = b + 1;
    }
    if (high_ == r_.claimedBlocks)
        low_ = high_; // no probe lost: as claimed
}

// New probes spread between the last good block and the first bad one.
std::vector<std::uint64_t> Prober::between(unsigned points) const
{
    std::vector<std::uint64_t> blocks;
    // Candidates: low_ .. high_ - 1; the real end is one of low_ .. high_.
    const std::uint64_t n = high_ - low_;
    for (std::uint64_t i = 1; i <= points && i <= n; ++i) {
        const std::uint64_t b = n <= points ? low_ + i - 1 : low_ + n * i / (points + 1);
        if (!probes_.contains(b) && (filler_ == 0 || b < filler_ || b >= filler_ + kFillerBlocks))
            blocks.push_back(b);
    }
    return blocks;
}

void Prober::check(const CheckRequest& request)
{
    if (!c_.backup)
        throw std::invalid_argument("a check needs somewhere to keep the blocks it writes");
    if (!startCard() || pendingEarlier())
        return;
    const std::uint64_t c = r_.claimedBlocks;
    if (c < 2 * (kFillerFrom + kFillerBlocks)) {
        r_.end = CheckEnd::tooSmall;
        return;
    }
    backup_.cid = r_.cid;
    backup_.runId = r_.runId;
    backup_.claimedBlocks = c;
    defeat_ = request.defeatBytes;

    // Both ends, the powers of two, and an even spread.
    std::vector<std::uint64_t> first{0, c - 1};
    for (std::uint64_t b = 1; b < c; b <<= 1)
        first.push_back(b);
    for (unsigned i = 1; i < kSpread; ++i)
        first.push_back(c * i / kSpread);
    std::sort(first.begin(), first.end());
    first.erase(std::unique(first.begin(), first.end()), first.end());
    filler_ = kFillerFrom;
    for (bool moved = true; moved;) {
        moved = false;
        for (const std::uint64_t b : first)
            if (b >= filler_ && b < filler_ + kFillerBlocks) {
                filler_ = b + 1;
                moved = true;
            }
    }
    std::vector<std::uint64_t> kept = first;
    if (defeat_ != 0)
        for (unsigned i = 0; i < kFillerBlocks; ++i)
            kept.push_back(filler_ + i);
    else
        filler_ = 0;
    std::sort(kept.begin(), kept.end());

    if (!keepRound(kept))
        return;
    for (const std::uint64_t b : kept)
        probes_[b].written = false;
    writeRound(first);
    readBack(first);
    std::vector<std::uint64_t> written = first;
    assess();
    // Narrowing without the cache push: exact on a card without a cache.
    while (r_.finding != CheckFinding::wraps && high_ > low_) {
        const auto next = between(kRoundPoints);
        if (next.empty() || !keepRound(next))
            break;
        writeRound(next);
        readBack(next);
        written.insert(written.end(), next.begin(), next.end());
        assess();
    }
    if (filler_ != 0) {
        std::map<std::uint64_t, Seen> before;
        for (const auto& [b, p] : probes_)
            before[b] = p.seen;
        pushCacheOut();
        std::sort(written.begin(), written.end());
        readBack(written);
        for (const auto& [b, p] : probes_)
            if (before[b] == Seen::good && (p.seen == Seen::lost || p.seen == Seen::alias))
                r_.cacheFound = true;
        assess();
        // The cache hid the end: narrow again, each round pushed out.
        // Each round costs a whole push: narrowed to 0.1% is enough.
        for (unsigned round = 0; r_.cacheFound && r_.finding != CheckFinding::wraps &&
                                 (high_ - low_) * 1000 > low_ && round < kCacheRounds;
             ++round) {
            const auto next = between(kCacheRoundPoints);
            if (next.empty() || !keepRound(next))
                break;
            writeRound(next);
            pushCacheOut();
            readBack(next);
            assess();
        }
    }
    if (r_.finding == CheckFinding::none || low_ == c)
        r_.finding = low_ == c ? CheckFinding::genuine : CheckFinding::drops;
    r_.realBlocks = low_;
    r_.lastGoodBlock = low_ == 0 ? 0 : low_ - 1;
    r_.firstBadBlock = high_;
    r_.exact = low_ == high_;
    putBack(backup_, true);
}

} // namespace mmc::check_detail
