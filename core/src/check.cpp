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

namespace mmc {

using namespace check_detail;

namespace {

constexpr char kSignatureMagic[8] = {'M', 'M', 'C', 'B', '-', 'C', 'H', 'K'};

std::uint64_t mix(std::uint64_t x) // splitmix64's finaliser
{
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

void put64(std::uint8_t* to, std::uint64_t v)
{
    for (int i = 0; i < 8; ++i)
        to[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

std::uint64_t get64(const std::uint8_t* from)
{
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i)
        v = v << 8 | from[i];
    return v;
}

} // namespace

namespace check_detail {

// A block read until its check bytes vouch for it, or two reads agree on a
// card whose check bytes never match; nullopt when neither within kReadTries.
std::optional<Block> Prober::read(std::uint64_t block)
{
    const auto argument = card_.commandArgument(block * kBlockSize);
    if (!argument)
        return std::nullopt;
    SectorBuffer sector;
    std::optional<Block> before;
    for (unsigned t = 0; t < kReadTries; ++t) {
        released();
        const SectorRead s = card_.readSector(*argument, sector, R1Rule::strict);
        ++r_.blocksRead;
        if (s.result != ReadResult::ok || s.check == BlockCheck::failed)
            continue;
        Block got;
        std::copy_n(sector.begin(), kBlockSize, got.begin());
        if (s.check == BlockCheck::unproven) {
            if (before && *before == got)
                return got;
            before = got;
            continue;
        }
        return got;
    }
    return std::nullopt;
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

// Writes every kept block back, then reads each back. A block the check
// found past the real end held nothing to lose: it may read otherwise.
void Prober::putBack(const CheckBackupData& data, bool probing)
{
    std::uint64_t done = 0;
    const auto total = static_cast<std::uint64_t>(data.blocks.size());
    auto pastEnd = [&](std::uint64_t b) {
        if (!probing)
            return false;
        const auto p = probes_.find(b);
        return r_.finding != CheckFinding::wraps && (b >= high_ || (p != probes_.end() && p->second.seen == Seen::lost));
    };
    std::vector<bool> put(data.blocks.size(), false);
    for (std::size_t i = 0; i < data.blocks.size(); ++i) {
        checkCancel();
        const KeptBlock& k = data.blocks[i];
        progress(CheckProgress::Phase::restoring, ++done, total * 2);
        // A copy of this run's own signature is no data of the card's.
        if (signatureBlock(data.runId, k.data.data()))
            continue;
        if (!write(k.block, k.data.data())) {
            r_.failedBlocks.push_back(k.block);
            r_.restoreDiffers.push_back(k.block);
            continue;
        }
        put[i] = true;
    }
    for (std::size_t i = 0; i < data.blocks.size(); ++i) {
        checkCancel();
        const KeptBlock& k = data.blocks[i];
        progress(CheckProgress::Phase::restoring, ++done, total * 2);
        if (!put[i])
            continue;
        const auto got = read(k.block);
        if (got && *got == k.data) {
            ++r_.restored;
            continue;
        }
        // Past the real end, or (a backup alone tells no end) reads that change each time.
        const auto again = got ? read(k.block) : std::nullopt;
        if (pastEnd(k.block) || (!probing && got && again && *again != *got)) {
            ++r_.notStored;
            continue;
        }
        r_.restoreDiffers.push_back(k.block);
    }
    std::sort(r_.failedBlocks.begin(), r_.failedBlocks.end());
    r_.failedBlocks.erase(std::unique(r_.failedBlocks.begin(), r_.failedBlocks.end()), r_.failedBlocks.end());
    if (!r_.restoreDiffers.empty()) {
        r_.end = CheckEnd::restoreFailed;
        r_.backupKept = true;
        return;
    }
    allBack_ = true;
    if (!c_.backup->remove()) {
        r_.backupError = c_.backup->error();
        r_.backupKept = true;
    }
}

} // namespace check_detail

namespace {

RunId randomRunId()
{
    std::random_device random;
    RunId id{};
    for (std::size_t i = 0; i < id.size(); i += 4) {
        const std::uint32_t v = random();
        for (std::size_t j = 0; j < 4; ++j)
            id[i + j] = static_cast<std::uint8_t>(v >> (8 * j));
    }
    return id;
}

template <typename Body>
CheckReport runProber(Card& card, bool started, const CheckControl& control, RunId runId, bool probing, Body body)
{
    CheckReport r;
    r.family = card.kind().family;
    r.runId = runId;
    if (!started) {
        r.end = CheckEnd::notStarted;
        return r;
    }
    const TransportStats before = card.transport().stats();
    Prober p(card, control, r);
    try {
        body(p);
    } catch (const Stopped&) {
        if (r.end == CheckEnd::done) {
            r.end = CheckEnd::stopped;
            if (control.signal)
                r.signal = control.signal->load(std::memory_order_relaxed);
        }
    } catch (const OperationStopped&) {
        r.end = CheckEnd::stopped;
        r.halted = true;
    } catch (const PortError& e) {
        r.end = CheckEnd::portLost;
        r.portError = e.what();
    }
    if (r.end == CheckEnd::stopped || r.end == CheckEnd::cardBusy || r.end == CheckEnd::portLost) {
        if (p.pending())
            r.backupKept = !r.backupPath.empty();
        else if (probing && !r.backupPath.empty() && control.backup)
            control.backup->remove(); // nothing written: nothing to put back
    }
    r.seconds = p.elapsed();
    const TransportStats after = card.transport().stats();
    r.roundTrips = after.roundTrips - before.roundTrips;
    r.wireSeconds = after.wireSeconds + after.overheadSeconds - before.wireSeconds - before.overheadSeconds;
    return r;
}

} // namespace

std::string hexBytes(const std::uint8_t* bytes, std::size_t n)
{
    static constexpr char digits[] = "0123456789abcdef";
    std::string s;
    for (std::size_t i = 0; i < n; ++i) {
        s += digits[bytes[i] >> 4];
        s += digits[bytes[i] & 0x0F];
    }
    return s;
}

std::array<std::uint8_t, kBlockSize> checkSignature(const RunId& run, std::uint64_t block)
{
    std::array<std::uint8_t, kBlockSize> s{};
    std::memcpy(s.data(), kSignatureMagic, sizeof kSignatureMagic);
    std::copy(run.begin(), run.end(), s.begin() + 8);
    put64(s.data() + 24, block);
    // The rest from the block and the run too: a block half written, or
    // shifted, is not taken for a signature.
    std::uint64_t x = mix(block ^ get64(run.data()) ^ mix(get64(run.data() + 8)));
    for (std::size_t i = 32; i < s.size(); i += 8) {
        x = mix(x);
        put64(s.data() + i, x);
    }
    return s;
}

std::optional<std::uint64_t> signatureBlock(const RunId& run, const std::uint8_t* data)
{
    if (std::memcmp(data, kSignatureMagic, sizeof kSignatureMagic) != 0 ||
        !std::equal(run.begin(), run.end(), data + 8))
        return std::nullopt;
    const std::uint64_t block = get64(data + 24);
    const auto s = checkSignature(run, block);
    if (std::memcmp(s.data(), data, kBlockSize) != 0)
        return std::nullopt;
    return block;
}

CheckReport runCheck(Card& card, bool started, const CheckRequest& request, const CheckControl& control)
{
    const bool unset = std::all_of(request.runId.begin(), request.runId.end(), [](auto b) { return b == 0; });
    return runProber(card, started, control, unset ? randomRunId() : request.runId, true, [&](Prober& p) {
        p.check(request);
        if (request.full)
            p.full(request);
    });
}

CheckReport runCheckRestore(Card& card, bool started, const CheckBackupData& data, const std::string& path,
                            const CheckControl& control)
{
    if (!control.backup)
        throw std::invalid_argument("a restore removes its backup: it needs it");
    return runProber(card, started, control, data.runId, false, [&](Prober& p) {
        if (!p.startCard())
            return;
        CheckReport& r = p.report();
        r.backupPath = path;
        r.probeBlocks = data.blocks.size();
        if (r.cid != data.cid || r.claimedBlocks != data.claimedBlocks) {
            r.end = CheckEnd::foreignBackup;
            return;
        }
        p.putBack(data, false);
    });
}

} // namespace mmc
