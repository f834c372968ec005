// The counterfeit-capacity check: is the card as large as its CSD says?
// Probe blocks across the claimed capacity are read and kept (in a backup
// the caller stores before the first write), written with a signature of
// the block and this run, read back, and put back at the end. A wrapping
// card shows one block's signature at another; a card that drops writes or
// returns junk shows something else; a write cache that hides either is
// pushed out by writing more than it holds before the last read-back.
// Outcomes are values; check_texts.cpp words them.
//
// Layer rule: standard C++ only.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "mmcbench/card.h"

namespace mmc {

using RunId = std::array<std::uint8_t, 16>;
using CidBytes = std::array<std::uint8_t, 16>;

// A block as it was before the check wrote it.
struct KeptBlock {
    std::uint64_t block = 0;
    std::array<std::uint8_t, kBlockSize> data{};
};

// What a backup holds: enough to put the blocks back on this card, and to
// tell this card from another.
struct CheckBackupData {
    CidBytes cid{};
    RunId runId{};
    std::uint64_t claimedBlocks = 0;
    std::vector<KeptBlock> blocks; // in the order they were read
};

// Where the kept blocks are stored: a file, which imagefiles/ handles.
class CheckBackup {
public:
    virtual ~CheckBackup() = default;
    // Stores every block kept so far, in place of the copy before, on disk
    // for good (synced) before it returns. false: error().
    virtual bool keep(const CheckBackupData& data) = 0;
    // The blocks are back and verified: the copy goes.
    virtual bool remove() = 0;
    // Copies an earlier check of a card with this CID left (interrupted).
    virtual std::vector<std::pair<std::string, CheckBackupData>> earlier(const CidBytes& cid) = 0;
    virtual std::string path() const = 0; // empty before the first keep
    virtual std::string error() const = 0;
};

// What the probe found about the card's capacity.
enum class CheckFinding : std::uint8_t {
    none,    // the check never got to tell
    genuine, // every probe block kept its own signature
    wraps,   // past realBlocks the addresses wrap: block B lands on B mod realBlocks
    drops,   // past the real end writes are lost: the blocks read zeros or old data
    junk,    // past the real end reads return other data each time
};

enum class CheckEnd : std::uint8_t {
    done,
    stopped,         // cancel or halt: the blocks written are not back yet (backupKept)
    portLost,        // the port failed (an adapter pulled): portError says how; backupKept once anything was written
    notStarted,      // no started card
    cardBusy,        // the card never let go of MISO
    noCapacity,      // CMD9 failed
    addressing,      // SD: OCR and CSD disagree about the addressing
    noCid,           // CMD10 failed: the backup could not be named after the card
    tooSmall,        // fewer blocks than a probe needs
    unreadable,      // a probe block could not be read before any write: nothing written
    backupFailed,    // the backup could not be stored: nothing written
    pendingRestore,  // an interrupted check's blocks are still on the card: pendingFile puts them back
    restoreFailed,   // blocks did not read back as kept: the backup stays
    // --check-restore
    foreignBackup,   // the file belongs to another card (CID) or another capacity
    backupUnreadable, // the file is damaged, cut short or no backup: backupError says which
};

inline constexpr std::uint64_t kCacheDefeatBytes = 64ull << 20; // write caches up to this size are pushed out
inline constexpr unsigned kFillerBlocks = 64;                    // blocks rewritten to push the cache out

inline constexpr unsigned kSurfaceRegions = 64; // the card's blocks in this many equal regions

struct CheckRequest {
    RunId runId{};                          // all zero: a random one
    std::uint64_t defeatBytes = kCacheDefeatBytes; // 0: no write-cache defeat
    // --check full: after the probe, read every block (the surface), time
    // reads and writes per region and each sampled write's busy.
    bool full = false;
    // With full: write and read back a pattern keyed by block number over
    // the whole card instead of the kept samples. The card's data is lost.
    bool destructive = false;
};

struct CheckProgress {
    enum class Phase : std::uint8_t {
        reading,
        writing,
        flushing,
        readingBack,
        restoring,
        surface,   // full: reading every block
        timing,    // full: the write samples, kept and put back
        patterning // full, destructive: writing and reading back every block
    } phase = Phase::reading;
    std::uint64_t done = 0, total = 0; // blocks of this phase
    double seconds = 0;
};

struct CheckControl {
    const std::atomic<bool>* cancel = nullptr; // checked between blocks
    const std::atomic<int>* signal = nullptr;  // the signal that set cancel
    std::function<void(const CheckProgress&)> progress;
    std::function<std::chrono::steady_clock::time_point()> clock = [] { return std::chrono::steady_clock::now(); };
    CheckBackup* backup = nullptr;
};

// Block ranges, first and last, in order.
using CheckRanges = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

// One of the kSurfaceRegions regions of a full check.
struct SurfaceRegion {
    std::uint64_t first = 0, count = 0; // blocks
    std::uint64_t good = 0, retried = 0, failed = 0, slow = 0; // surface blocks by kind (slow ones also count good or retried)
    bool pastRealEnd = false;           // starts at or past the probe's real end
    double readBytesPerSecond = 0;      // sequential read over the region; 0: not measured
    double writeBytesPerSecond = 0;     // sequential write of the region's sample (or all of it, destructive); 0: not measured
};

// Per-block write busy times, seconds.
struct LatencyFigures {
    std::uint64_t samples = 0;
    double median = 0, p99 = 0, max = 0;
};

struct AuLatency {
    std::uint64_t au = 0;         // allocation unit number (block x 512 / AU size)
    std::uint64_t firstBlock = 0; // of the AU
    LatencyFigures latency;
};

// What the card says of its speed (SD status, ACMD13) and what the wire allows.
struct SpeedClaims {
    bool sdStatusRead = false;
    std::optional<unsigned> speedClass;   // MB/s: 0, 2, 4, 6, 10
    unsigned uhsSpeedGrade = 0;           // 0, 1 (10 MB/s), 3 (30 MB/s)
    unsigned videoSpeedClass = 0;         // 0, 6, 10, 30, 60, 90
    std::optional<std::uint64_t> auBytes; // AU_SIZE (or UHS_AU_SIZE)
    double clockHz = 0;                   // the SPI clock the check ran at; 0 unknown
    double wireBytesPerSecond = 0;        // clockHz / 8: no card is faster on this wire
};

// A full check's figures: the surface map, the rates, the latencies.
struct SurfaceReport {
    bool ran = false;
    bool destructive = false;
    bool complete = false;                // every block of the card was read (and, destructive, written)
    std::uint64_t blocks = 0;             // the card's blocks the surface covered
    std::vector<SurfaceRegion> regions;   // kSurfaceRegions, fewer on a tiny card
    CheckRanges retried, failed, slow;    // surface blocks, as ranges
    CheckRanges differs;                  // destructive: written, read back otherwise
    double slowSeconds = 0;               // a block's read slower than this counts slow
    std::vector<double> writeLatencies;   // each sampled block write's busy, seconds, in the order written
    std::vector<std::uint64_t> latencyBlocks; // the block of each sample
    LatencyFigures latency;
    std::vector<AuLatency> perAu;         // when the SD status gives an AU size
    SpeedClaims claims;
};

// The whole outcome, every figure in it.
struct CheckReport {
    CheckEnd end = CheckEnd::done;
    CheckFinding finding = CheckFinding::none;
    CardFamily family = CardFamily::mmc;
    std::uint64_t claimedBlocks = 0;   // the CSD's capacity
    std::uint64_t realBlocks = 0;      // blocks that hold their data, from block 0
    std::uint64_t lastGoodBlock = 0;   // realBlocks - 1 when realBlocks > 0
    std::uint64_t firstBadBlock = 0;   // the lowest probe past the real end (claimedBlocks when genuine)
    bool exact = false;                // the real end is known to the block (firstBadBlock == realBlocks)
    bool cacheFound = false;           // blocks read back right at first and wrong after the cache was pushed out
    std::uint64_t probeBlocks = 0;     // blocks read and kept
    std::uint64_t blocksWritten = 0;   // all writes, the cache push and the put-back included
    std::uint64_t blocksRead = 0;
    std::uint64_t defeatBlocks = 0;    // of blocksWritten: pushing the cache out
    std::vector<std::uint64_t> failedBlocks; // could not be read or written reliably
    std::uint64_t restored = 0;        // kept blocks written back and read back as kept
    std::uint64_t notStored = 0;       // past the real end: the card never held their data
    std::vector<std::uint64_t> restoreDiffers; // written back, read back otherwise
    // The card's CID, raw and its fields.
    CidBytes cid{};
    bool cidRead = false;
    unsigned maker = 0;
    std::string oem, product;
    std::uint32_t serial = 0;
    unsigned year = 0, month = 0;
    RunId runId{};
    std::string backupPath;   // where the kept blocks are
    bool backupKept = false;  // the file stays: blocks on the card are not (verified) back
    std::string backupError;
    std::string pendingFile;  // pendingRestore: the earlier check's backup
    bool halted = false;
    int signal = 0;
    std::string portError;
    double seconds = 0;
    std::uint64_t roundTrips = 0;
    double wireSeconds = 0; // the transport's model: clock time and per-transfer cost
    std::vector<std::uint64_t> probes; // blocks the probe wrote, in order
    SurfaceReport surface;             // full only
};

// The check on a started card (started false refuses).
CheckReport runCheck(Card& card, bool started, const CheckRequest& request, const CheckControl& control);

// --check-restore: puts a backup's blocks back on this card and reads them
// back; refuses a backup of another card before any write. The backup is
// removed (control.backup) once every block stored reads back as kept.
CheckReport runCheckRestore(Card& card, bool started, const CheckBackupData& data, const std::string& path,
                            const CheckControl& control);

// A block's signature for this run: unique to the block number and the run.
std::array<std::uint8_t, kBlockSize> checkSignature(const RunId& run, std::uint64_t block);
// The block whose signature of this run the data is, if it is one.
std::optional<std::uint64_t> signatureBlock(const RunId& run, const std::uint8_t* data);

// The words (check_texts.cpp): the lines, one summary line, the progress line.
std::vector<std::string> checkLines(const CheckReport& report);
std::string checkSummary(const CheckReport& report);
std::string checkProgressLine(const CheckProgress& progress);
// 0 genuine (or blocks put back), 1 counterfeit or failed blocks, 2 refused before any write;
// 128 + the signal for a check a signal stopped.
int checkExitCode(const CheckReport& report);
// "0123...": the CID and run id as file names and the words show them.
std::string hexBytes(const std::uint8_t* bytes, std::size_t n);

} // namespace mmc
