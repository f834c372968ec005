/*
 * Makes and recognises the signature blocks a check writes, runs a check or a restore, and puts
 * the kept blocks back. runCheck and runCheckRestore each hand a body to runProber, which gives it
 * a Prober tied to one report, so what was filled in before an exception is still returned. Both
 * paths can end in putBack, which removes the backup only when no block is left differing.
 */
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

// Least significant byte first, whatever the host's byte order; get64 must mirror it, or
// signatures already on a card would no longer be recognised.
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

// Writes every kept block back, then reads each back. A block the check
// found past the real end held nothing to lose: it may read otherwise.
void Prober::putBack(const CheckBackupData& data, bool probing)
{
    std::uint64_t done = 0;
    const auto total = static_cast<std::uint64_t>(data.blocks.size());
    // With high_ at 1000, block 1000 is excused, and block 999 only if its own probe was lost. On
    // a card that wraps nothing is excused: there high_ is the period, and addresses beyond it
    // still land on real blocks.
    auto pastEnd = [&](std::uint64_t b) {
        if (!probing)
            return false;
        const auto p = probes_.find(b);
        return r_.finding != CheckFinding::wraps && (b >= high_ || (p != probes_.end() && p->second.seen == Seen::lost));
    };
    std::vector<bool> put(data.blocks.size(), false);
    // All writes come before the first read-back, so a later write that lands on an earlier block
    // shows up as a difference.
    for (std::size_t i = 0; i < data.blocks.size(); ++i) {
        checkCancel();
        const KeptBlock& k = data.blocks[i];
        // Each block counts once per pass, hence twice the total.
        progress(CheckProgress::Phase::restoring, ++done, total * 2);
        // A copy of this run's own signature is no data of the card's.
        if (signatureBlock(data.runId, k.data.data()))
            continue;
        if (!write(k.block, k.data.data())) {
            // Entered in both lists: the second one makes the run end as restoreFailed and keeps
            // the backup.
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
        // Without probes, two good reads that differ from each other mean the block stores
        // nothing. The same wrong data twice, or a failed read, counts as a difference.
        if (pastEnd(k.block) || (!probing && got && again && *again != *got)) {
            ++r_.notStored;
            continue;
        }
        r_.restoreDiffers.push_back(k.block);
    }
    // Probing may have listed a block already, and unique drops only neighbours, so sort first: 9,
    // 4, 9 becomes 4, 9.
    std::sort(r_.failedBlocks.begin(), r_.failedBlocks.end());
    r_.failedBlocks.erase(std::unique(r_.failedBlocks.begin(), r_.failedBlocks.end()), r_.failedBlocks.end());
    if (!r_.restoreDiffers.empty()) {
        r_.end = CheckEnd::restoreFailed;
        r_.backupKept = true;
        return;
    }
    // Set before the removal: a backup file that cannot be deleted is reported, but the data is
    // back and the run's end stays as it was.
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
    // Four bytes are filled per draw, so the id's size has to be a multiple of 4.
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
        // An end the body set before it stopped is more precise and is kept.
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
    // For these ends, a backup still needed is reported as kept. The removal is for a check alone:
    // a restore's backup is its input and must survive an early stop.
    if (r.end == CheckEnd::stopped || r.end == CheckEnd::cardBusy || r.end == CheckEnd::portLost) {
        if (p.pending())
            r.backupKept = !r.backupPath.empty();
        else if (probing && !r.backupPath.empty() && control.backup)
            control.backup->remove(); // nothing written: nothing to put back
    }
    r.seconds = p.elapsed();
    // The transport's counters are running totals, so the run's share is the difference; its wire
    // time includes the overhead.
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

// Layout: magic in bytes 0 to 7, run id in 8 to 23, block number in 24 to 31, then a chain of
// mixed words to the end. It depends on run and block alone, so it can be rebuilt for comparison
// at any time.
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

// Returns the block number the data carries, which need not be the address it was read from. If a
// read of block 5000 yields 904, the two addresses share storage, and the difference of 4096 feeds
// the wrap period.
std::optional<std::uint64_t> signatureBlock(const RunId& run, const std::uint8_t* data)
{
    if (std::memcmp(data, kSignatureMagic, sizeof kSignatureMagic) != 0 ||
        !std::equal(run.begin(), run.end(), data + 8))
        return std::nullopt;
    const std::uint64_t block = get64(data + 24);
    // Magic and run id alone are not enough: the whole block must equal the signature rebuilt from
    // its own number.
    const auto s = checkSignature(run, block);
    if (std::memcmp(s.data(), data, kBlockSize) != 0)
        return std::nullopt;
    return block;
}

CheckReport runCheck(Card& card, bool started, const CheckRequest& request, const CheckControl& control)
{
    // A run id of all zeros counts as not given, and a random one is drawn.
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
    // Thrown before the card is touched.
    if (!control.backup)
        throw std::invalid_argument("a restore removes its backup: it needs it");
    return runProber(card, started, control, data.runId, false, [&](Prober& p) {
        if (!p.startCard())
            return;
        CheckReport& r = p.report();
        // Set before any write, so that a restore cut short can report its backup as kept.
        r.backupPath = path;
        r.probeBlocks = data.blocks.size();
        // startCard has just read both values from the card. A mismatch ends the run before
        // putBack could overwrite another card's blocks.
        if (r.cid != data.cid || r.claimedBlocks != data.claimedBlocks) {
            r.end = CheckEnd::foreignBackup;
            return;
        }
        p.putBack(data, false);
    });
}

} // namespace mmc
