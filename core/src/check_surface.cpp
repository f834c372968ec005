// --check full: after the probe, every block of the claimed capacity read
// (the surface), write rates and each sampled write's time from CMD24 to
// the card's release, and what the card's SD status claims; destructive,
// a pattern keyed by block number written over the whole card and read back.
#include <algorithm>
#include <cmath>
#include <map>
#include <utility>

#include "check_prober.h"
#include "mmcbench/image_ops.h"
#include "mmcbench/registers.h"

namespace mmc::check_detail {

namespace {

constexpr std::uint64_t kSampleBlocks = 64; // consecutive blocks timed in each region
constexpr double kSlowFactor = 4;           // a block read slower than 4x the median ...
constexpr double kSlowFloor = 1e-3;         // ... and than 1 ms counts slow
// Block read times kept for the median: 32 buckets an octave from 100 ns,
// some 2% wide, up to hours.
constexpr std::size_t kBuckets = 2048;
constexpr double kBucketBase = 1e-7;
constexpr double kBucketsPerOctave = 32;

class TimeHistogram {
public:
    void add(double seconds)
    {
        ++counts_[bucket(seconds)];
        ++n_;
    }
    // The median's bucket, at its middle; 0 before any time.
    double median() const
    {
        std::uint64_t seen = 0;
        for (std::size_t b = 0; b < kBuckets; ++b) {
            seen += counts_[b];
            if (seen * 2 >= n_ && seen != 0)
                return kBucketBase * std::exp2((static_cast<double>(b) + 0.5) / kBucketsPerOctave);
        }
        return 0;
    }

private:
    static std::size_t bucket(double seconds)
    {
        if (!(seconds > kBucketBase))
            return 0;
        const double b = std::log2(seconds / kBucketBase) * kBucketsPerOctave;
        return std::min(static_cast<std::size_t>(b), kBuckets - 1);
    }
    std::array<std::uint64_t, kBuckets> counts_{};
    std::uint64_t n_ = 0;
};

// Blocks come in ascending order: a block right after a range extends it.
void addRange(CheckRanges& ranges, std::uint64_t block)
{
    if (!ranges.empty() && ranges.back().second + 1 == block)
        ranges.back().second = block;
    else
        ranges.emplace_back(block, block);
}

bool inRanges(const CheckRanges& ranges, std::uint64_t first, std::uint64_t last)
{
    return std::any_of(ranges.begin(), ranges.end(),
                       [&](const auto& r) { return r.first <= last && r.second >= first; });
}

// Nearest-rank percentiles over the samples.
LatencyFigures figures(std::vector<double> v)
{
    LatencyFigures f;
    f.samples = v.size();
    if (v.empty())
        return f;
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    f.median = n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
    f.p99 = v[(99 * n + 99) / 100 - 1];
    f.max = v.back();
    return f;
}

std::size_t regionOf(const SurfaceReport& s, std::uint64_t block)
{
    const auto it = std::upper_bound(s.regions.begin(), s.regions.end(), block,
                                     [](std::uint64_t b, const SurfaceRegion& r) { return b < r.first; });
    return static_cast<std::size_t>(it - s.regions.begin()) - 1;
}

} // namespace

Prober::Mark Prober::mark() const
{
    return {c_.clock(), card_.bus().clocked(), card_.bus().overshoot()};
}

double Prober::since(const Mark& from) const
{
    double seconds = std::chrono::duration<double>(c_.clock() - from.time).count();
    // Answers clocked past the byte the protocol stopped at came after the card was done.
    if (const std::uint32_t hz = card_.transport().clockHz(); hz != 0)
        seconds -= static_cast<double>(card_.bus().overshoot() - from.overshoot) * 8.0 / hz;
    return std::max(seconds, 0.0);
}

std::uint64_t Prober::usefulBytes(const Mark& from) const
{
    return (card_.bus().clocked() - from.clocked) - (card_.bus().overshoot() - from.overshoot);
}

template <typename Each>
double Prober::readBlocks(std::uint64_t first, std::uint64_t count, Each each)
{
    const std::uint32_t most = runLength(card_.transport());
    std::vector<std::uint8_t> buf(std::size_t{most} * kBlockSize);
    double total = 0;
    std::uint64_t block = first;
    double perByte = 0;              // the last run's time per byte the protocol read
    std::vector<std::uint32_t> gaps; // and the fill bytes before each of its tokens
    double single = 0;               // the last single read's time
    CheckedReader::Reads reads;
    reads.run = [&](std::uint64_t from, std::uint32_t n, std::uint8_t* into) {
        const Mark t0 = mark();
        RunOutcome run = card_.readRun(from, n, into);
        const double seconds = since(t0);
        const std::uint64_t useful = usefulBytes(t0);
        total += seconds;
        perByte = useful > 0 ? seconds / static_cast<double>(useful) : 0;
        gaps = run.gaps;
        r_.blocksRead += static_cast<std::uint64_t>(
            std::count_if(run.blocks.begin(), run.blocks.end(), [](BlockResult b) { return b != BlockResult::notReached; }));
        return run;
    };
    reads.single = [&](std::uint32_t argument, SectorBuffer& sector) {
        released();
        const Mark t0 = mark();
        const SectorRead r = card_.readSector(argument, sector, R1Rule::strict);
        single = since(t0);
        ++r_.blocksRead;
        return r;
    };
    reads.settled = [&](const CheckedReader::Got& got) {
        using Taken = CheckedReader::Taken;
        std::uint8_t* data = buf.data() + std::size_t{got.index} * kBlockSize;
        // A block of a run: the bytes it took, its wait for the token
        // included, at the run's time per byte.
        const double share =
            perByte * static_cast<double>((got.index < gaps.size() ? gaps[got.index] : 0) + 1 + kBlockWithCrc);
        if (got.taken == Taken::run) {
            each(BlockRead{block + got.index, data, Read::good, share});
            return;
        }
        const double seconds = std::exchange(single, 0.0); // its last single read (none: no argument reaches it)
        total += seconds;
        const bool retried = got.taken == Taken::reread || got.failedBefore;
        const Read kind = !got.clean ? Read::failed : retried ? Read::retried : Read::good;
        const bool ownTime = got.taken == Taken::single || (got.taken == Taken::reread && got.clean);
        each(BlockRead{block + got.index, got.clean ? data : nullptr, kind, ownTime ? seconds : share});
    };
    const std::uint64_t end = first + count;
    while (block < end) {
        checkCancel();
        released();
        const auto n = static_cast<std::uint32_t>(std::min<std::uint64_t>(most, end - block));
        block += reader_.next(block, n, buf.data(), reads);
    }
    return total;
}

void Prober::claims()
{
    SpeedClaims& c = r_.surface.claims;
    c.clockHz = card_.transport().clockHz();
    c.wireBytesPerSecond = c.clockHz / 8;
    if (!card_.kind().sd())
        return;
    released();
    const SdRead status = card_.readSdStatus();
    if (!status || status.bytes.size() < 64)
        return;
    const SdStatusFields f = decodeSdStatus(std::span<const std::uint8_t, 64>(status.bytes.data(), 64));
    c.sdStatusRead = true;
    c.speedClass = f.speedClassNumber();
    c.uhsSpeedGrade = f.uhsSpeedGrade;
    c.videoSpeedClass = f.videoSpeedClass;
    c.auBytes = f.auBytes();
    if (!c.auBytes && f.uhsAuSize != 0) { // UHS_AU_SIZE codes AU sizes as AU_SIZE does
        SdStatusFields uhs = f;
        uhs.auSize = f.uhsAuSize;
        c.auBytes = uhs.auBytes();
    }
}

// Every block read; the slow ones are told once the median of all is known.
void Prober::surface()
{
    SurfaceReport& s = r_.surface;
    TimeHistogram histogram;
    std::vector<std::pair<std::uint64_t, double>> candidates; // slower than the floor and twice the median so far
    double cut = kSlowFloor;
    std::uint64_t done = 0;
    for (SurfaceRegion& region : s.regions) {
        progress(CheckProgress::Phase::surface, done, s.blocks);
        const double seconds = readBlocks(region.first, region.count, [&](const BlockRead& b) {
            if (++done % 1024 == 0) {
                cut = std::max(kSlowFloor, 2 * histogram.median());
                progress(CheckProgress::Phase::surface, done, s.blocks);
            }
            switch (b.kind) {
            case Read::good: ++region.good; break;
            case Read::retried:
                ++region.retried;
                addRange(s.retried, b.block);
                break;
            case Read::failed:
                ++region.failed;
                addRange(s.failed, b.block);
                return;
            }
            histogram.add(b.seconds);
            if (b.seconds > cut)
                candidates.emplace_back(b.block, b.seconds);
        });
        if (seconds > 0)
            region.readBytesPerSecond = static_cast<double>(region.count * kBlockSize) / seconds;
    }
    progress(CheckProgress::Phase::surface, done, s.blocks);
    s.slowSeconds = std::max(kSlowFloor, kSlowFactor * histogram.median());
    for (const auto& [block, seconds] : candidates)
        if (seconds > s.slowSeconds) {
            ++s.regions[regionOf(s, block)].slow;
            addRange(s.slow, block);
        }
}

bool Prober::timedWrite(std::uint64_t block, const std::uint8_t* data)
{
    released();
    wrote_ = true;
    const Mark t0 = mark();
    const WriteOutcome w = card_.writeBlock(block, data);
    const double seconds = since(t0);
    if (w.sent && (w.response & 0x1F) == kDataAccepted && !w.stillBusy) {
        ++r_.blocksWritten;
        r_.surface.writeLatencies.push_back(seconds);
        r_.surface.latencyBlocks.push_back(block);
        return true;
    }
    return write(block, data); // damaged on the way: again, untimed
}

// Not destructive: in each region below the real end, its last blocks are
// kept, written one by one by CMD24 (each timed), then as one CMD25 run,
// and put back.
void Prober::timing()
{
    SurfaceReport& s = r_.surface;
    struct Sample {
        std::size_t region;
        std::uint64_t first, count;
    };
    std::vector<Sample> samples;
    backup_.blocks.clear();
    std::uint64_t total = 0;
    for (std::size_t k = 0; k < s.regions.size(); ++k) {
        const SurfaceRegion& region = s.regions[k];
        const std::uint64_t n = std::min(kSampleBlocks, region.count);
        const std::uint64_t first = region.first + region.count - n;
        // Past the real end a write lands elsewhere, on blocks nobody kept.
        if (first + n > r_.realBlocks || inRanges(s.failed, first, first + n - 1))
            continue;
        std::vector<KeptBlock> kept;
        for (std::uint64_t b = first; b < first + n; ++b) {
            checkCancel();
            const auto got = read(b);
            if (!got)
                break;
            kept.push_back({b, *got});
        }
        if (kept.size() != n)
            continue;
        backup_.blocks.insert(backup_.blocks.end(), kept.begin(), kept.end());
        samples.push_back({k, first, n});
        total += n;
    }
    if (samples.empty())
        return;
    if (!c_.backup->keep(backup_)) {
        r_.backupError = c_.backup->error();
        return;
    }
    r_.backupPath = c_.backup->path();
    allBack_ = false;
    std::uint64_t done = 0;
    std::vector<std::uint8_t> run;
    for (const Sample& sample : samples) {
        run.resize(sample.count * kBlockSize);
        for (std::uint64_t i = 0; i < sample.count; ++i) {
            const Block sig = checkSignature(r_.runId, sample.first + i);
            std::copy(sig.begin(), sig.end(), run.begin() + static_cast<std::ptrdiff_t>(i * kBlockSize));
        }
        for (std::uint64_t i = 0; i < sample.count; ++i) {
            checkCancel();
            progress(CheckProgress::Phase::timing, ++done, total);
            if (!timedWrite(sample.first + i, run.data() + i * kBlockSize))
                r_.failedBlocks.push_back(sample.first + i);
        }
        checkCancel();
        released();
        const Mark t0 = mark();
        const RunOutcome o = card_.writeRun(sample.first, static_cast<std::uint32_t>(sample.count), run.data());
        const double seconds = since(t0);
        const std::uint32_t good = o.good();
        r_.blocksWritten += good;
        if (good == sample.count && seconds > 0)
            s.regions[sample.region].writeBytesPerSecond = static_cast<double>(sample.count * kBlockSize) / seconds;
        else if (o.end == RunEnd::illegal) { // no CMD25 on this card: the single writes' rate
            double sum = 0;
            for (std::size_t i = s.writeLatencies.size() - std::min<std::size_t>(sample.count, s.writeLatencies.size());
                 i < s.writeLatencies.size(); ++i)
                sum += s.writeLatencies[i];
            if (sum > 0)
                s.regions[sample.region].writeBytesPerSecond = static_cast<double>(sample.count * kBlockSize) / sum;
        }
        for (std::uint64_t i = good; i < sample.count && o.end != RunEnd::illegal; ++i)
            if (!write(sample.first + i, run.data() + i * kBlockSize))
                r_.failedBlocks.push_back(sample.first + i);
    }
    putBack(backup_, true);
}

// Destructive: every block gets its own signature, in CMD25 runs (the
// first of each region by CMD24, timed), then all are read back.
void Prober::patterning()
{
    SurfaceReport& s = r_.surface;
    const std::uint32_t most = runLength(card_.transport());
    std::vector<std::uint8_t> run(std::size_t{most} * kBlockSize);
    const std::uint64_t total = 2 * s.blocks;
    std::uint64_t done = 0;
    bool written = true;
    for (SurfaceRegion& region : s.regions) {
        const Mark t0 = mark();
        const std::uint64_t end = region.first + region.count;
        std::uint64_t block = region.first;
        {
            checkCancel();
            const Block sig = checkSignature(r_.runId, block);
            written = timedWrite(block, sig.data()) && written;
            ++block;
            ++done;
        }
        while (block < end) {
            checkCancel();
            progress(CheckProgress::Phase::patterning, done, total);
            const auto n = static_cast<std::uint32_t>(std::min<std::uint64_t>(most, end - block));
            for (std::uint32_t i = 0; i < n; ++i) {
                const Block sig = checkSignature(r_.runId, block + i);
                std::copy(sig.begin(), sig.end(), run.begin() + std::ptrdiff_t{i} * kBlockSize);
            }
            released();
            std::uint32_t good = 0;
            if (!singleWrites_) {
                wrote_ = true;
                const RunOutcome o = card_.writeRun(block, n, run.data());
                good = o.good();
                r_.blocksWritten += good;
                singleWrites_ = o.end == RunEnd::illegal;
            }
            if (good < n) { // the block the run could not take, one at a time (all of them without CMD25)
                const std::uint32_t upTo = singleWrites_ ? n : good + 1;
                for (std::uint32_t i = good; i < upTo; ++i) {
                    checkCancel();
                    written = write(block + i, run.data() + std::size_t{i} * kBlockSize) && written;
                }
                good = upTo;
            }
            block += good;
            done += good;
        }
        const double seconds = since(t0);
        if (seconds > 0)
            region.writeBytesPerSecond = static_cast<double>(region.count * kBlockSize) / seconds;
    }
    for (SurfaceRegion& region : s.regions)
        readBlocks(region.first, region.count, [&](const BlockRead& b) {
            if (++done % 1024 == 0)
                progress(CheckProgress::Phase::patterning, done, total);
            if (!b.data || signatureBlock(r_.runId, b.data) != b.block)
                addRange(s.differs, b.block);
        });
    progress(CheckProgress::Phase::patterning, done, total);
    s.complete = s.complete && written;
}

void Prober::full(const CheckRequest& request)
{
    if (r_.end != CheckEnd::done || r_.backupKept)
        return; // the probe's blocks are not back: nothing more is written
    SurfaceReport& s = r_.surface;
    s.ran = true;
    s.destructive = request.destructive;
    const std::uint64_t c = r_.claimedBlocks;
    s.blocks = c;
    const std::uint64_t n = std::min<std::uint64_t>(kSurfaceRegions, c);
    for (std::uint64_t k = 0; k < n; ++k) {
        SurfaceRegion region;
        region.first = c * k / n;
        region.count = c * (k + 1) / n - region.first;
        region.pastRealEnd = r_.finding != CheckFinding::genuine && region.first >= r_.realBlocks;
        s.regions.push_back(region);
    }
    claims();
    surface();
    s.complete = true; // every block had its read
    if (request.destructive)
        patterning();
    else
        timing();
    s.latency = figures(s.writeLatencies);
    if (s.claims.auBytes && *s.claims.auBytes >= kBlockSize) {
        const std::uint64_t auBlocks = *s.claims.auBytes / kBlockSize;
        std::map<std::uint64_t, std::vector<double>> byAu;
        for (std::size_t i = 0; i < s.writeLatencies.size(); ++i)
            byAu[s.latencyBlocks[i] / auBlocks].push_back(s.writeLatencies[i]);
        for (const auto& [au, times] : byAu)
            s.perAu.push_back({au, au * auBlocks, figures(times)});
    }
}

} // namespace mmc::check_detail
