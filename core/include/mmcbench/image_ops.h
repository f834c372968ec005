// Whole-card images: save (card or block range to a file), verify (card
// against a file) and restore (file to card, then read back), in runs of
// blocks. The file holds block N at byte N x 512, whatever the range; blocks
// of zeros are left as holes. Outcomes are values; image_texts.cpp words them.
// A save writes through an ImageSink (where blocks go); the files behind it,
// FILE.part and FILE.bad, are imagefiles' business.
//
// Layer rule: standard C++ only.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "mmcbench/card.h"
#include "mmcbench/registers.h"

namespace mmc {

enum class ImageOp : std::uint8_t { save, verify, restore };

struct ImageRequest {
    ImageOp op = ImageOp::save;
    std::string path;
    std::uint64_t first = 0;             // first block
    std::optional<std::uint64_t> count;  // blocks; none: to the card's end (save) or the file's (verify, restore)
                                         // ("-": standard output or input, whose data ends at the card's end at most)
    bool force = false;                  // save: write over an existing file
    bool resume = false;                 // save: continue the FILE.part an interrupted save left
};

// "FIRST" or "FIRST+COUNT" in blocks, decimal; nullopt when malformed or COUNT is 0.
std::optional<std::pair<std::uint64_t, std::optional<std::uint64_t>>> parseBlockRange(std::string_view text);

// What a run does now; a restore writes, then reads back.
enum class ImagePhase : std::uint8_t { reading, writing, readingBack };

struct ImageProgress {
    std::uint64_t done = 0;  // blocks
    std::uint64_t total = 0; // 0: unknown (a stream, until its data ends)
    double seconds = 0;
    ImagePhase phase = ImagePhase::reading;
};

enum class ImageEnd : std::uint8_t {
    done,
    stopped,         // cancel or halt, at a block boundary
    notStarted,      // the card's start-up failed or never ran
    startFailed,     // the command line's own init MMC failed
    noCapacity,      // CMD9 failed: the card's size is unknown
    addressing,      // SD: the OCR's CCS and the CSD's structure disagree, read twice
    fileExists,      // save without force
    fileProblem,     // the file could not be opened or read
    fileNotRegular,  // a directory, FIFO or device: fileError names which
    fileEmpty,       // verify, restore: no block in the file
    partExists,      // save: FILE.part is there already (interrupted, or another save's)
    partMissing,     // save --resume: no FILE.part to continue
    partTooLarge,    // save --resume: FILE.part holds more blocks than the range
    partUnlisted,    // save --resume: FILE.part holds blocks and no FILE.part.bad says which failed
    rangeEmpty,      // the range starts at the card's or the file's end
    writeFailed,     // save: the file could not be written or finished after the card was read from
    nothingRead,     // save: every block failed: the zeros never replace a FILE
    fileNotBlocks,   // verify, restore: not a whole number of blocks
    streamEnded,     // verify, restore from a stream: its data ended within a block, before FIRST or before FIRST+COUNT
    fileTooLarge,    // verify, restore: more blocks than the card
    rangeBeyondCard, // the range runs past the card's end
    rangeBeyondFile, // verify, restore: past the file's end
    writeRefused,    // restore: the card refused a block
    cardBusy,        // the card never let go of MISO after a run
    stayedBusy,      // restore: the card accepted block busyBlock and held MISO low past the bound
    declined,        // restore: the operator said no to the question
};

struct BlockDifference {
    std::uint64_t block;
    unsigned byte;      // first differing byte in the block
    std::uint8_t card;
    std::uint8_t file;
};

// Block ranges, first and last, in order.
using BlockRanges = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

inline constexpr std::size_t kShownDifferences = 8; // differences listed with their first byte
inline constexpr unsigned kImageRetries = 3;        // single-block reads of a block a run failed
inline constexpr unsigned kRunRefusals = 2;         // CMD18 refused as illegal this often in a row: single blocks
inline constexpr unsigned kWriteTries = 3;          // sends of a block damaged on the wire before restore stops

// Blocks in one CMD18 or CMD25 run on this transport: what its clock moves
// in about half a second (32 on the bit-banged link), up to kMaxRun.
std::uint32_t runLength(const SpiTransport& transport);

// CMD13 as a restore asked it: after the last block, or for a write error's cause.
struct StatusAnswer {
    bool asked = false;
    bool read = false;        // an R1 came that says the command ran
    std::uint8_t r1 = kFill;
    std::uint8_t second = 0;  // R2's second byte
    bool errors() const { return read && ((r1 & ~r1::kIdle) != 0 || second != 0); }
};

struct ImageReport {
    ImageOp op = ImageOp::save;
    ImageEnd end = ImageEnd::done;
    std::string path;
    std::uint64_t first = 0, count = 0; // the range run
    std::uint64_t done = 0;             // blocks saved, compared or written
    std::uint64_t failed = 0;           // blocks unread after the retries
    std::uint64_t differing = 0;        // verify, restore's read-back
    std::uint64_t checked = 0;          // restore: blocks read back
    BlockRanges failedRanges;
    BlockRanges differingRanges;
    std::vector<BlockDifference> differences; // the first kShownDifferences
    std::uint64_t refusedBlock = 0;     // writeRefused
    RunEnd refusal = RunEnd::done;      // writeRefused: a refused command or a refused block
    std::uint8_t cardByte = kFill;      // writeRefused: R1 or data response
    unsigned blockTries = 0;            // writeRefused: times that block went out
    std::uint64_t busyBlock = 0;        // stayedBusy: the block after which the card stayed busy
    std::uint64_t resent = 0;           // restore: blocks sent again after a damaged transfer
    StatusAnswer status;                // restore: CMD13 after the writes, or the write error's cause
    std::optional<std::uint32_t> cardWrote; // write error on SD: ACMD22, blocks of that transfer written
    std::uint64_t capacity = 0;         // bytes
    std::uint64_t fileSize = 0;
    CardFamily family = CardFamily::mmc;
    bool singleBlocks = false;          // the card refused CMD18/CMD25: one block a command
    bool doubleReads = false;           // the card's check bytes never matched: blocks taken when two reads agree
    bool halted = false;                // stopped by halt, not by cancel
    std::string fileError;              // fileProblem, writeFailed: the system's reason; fileNotRegular: its kind
    std::string writtenPath;            // save: the file the blocks went to (FILE.part, or FILE for a range in place)
    std::uint64_t resumed = 0;          // save --resume: blocks from first the part held already
    std::string badList;                // save: the list of unreadable blocks written, empty when none
    std::string badListError;           // save: why that list could not be written
    int signal = 0;                     // stopped by this signal (SIGINT, SIGTERM), not by the operator
    double seconds = 0;
    std::uint64_t roundTrips = 0;
    std::string sha256;                 // save, verify: of the range's blocks as read from the card, hex; a resumed save has none
                                        // restore from a stream: of the blocks read back
    bool stream = false;                // verify, restore: the image's size was unknown (standard input)
    std::uint64_t leftOver = 0;         // stream: bytes past the card's end, not written or compared
    bool leftOverCut = false;           // counting them stopped at a cancel: at least that many
    std::string writtenSha256;          // restore from a stream: of the blocks written, in order
    bool readBackMismatch = false;      // restore from a stream: every block's CRC-32 matched, the SHA-256 did not
    std::string checksumList;           // save: FILE.sha256 written
    std::string checksumListError;      // save: why it could not be
};

// Where a save's blocks go. Offsets only grow; the save ends with exactly
// one of commit (every block of the range passed) and abort (stopped,
// failed or refused), each of which may add its own outcome to the report.
class ImageSink {
public:
    virtual ~ImageSink() = default;
    // Block where the blocks already in place end (--resume); 0 for a new file.
    virtual std::uint64_t heldBlocks() const = 0;
    // --resume: the blocks before heldBlocks() the interrupted save could not read.
    virtual BlockRanges heldFailures() const = 0;
    // Before a run's blocks go out, when it failed blocks: report.failedRanges
    // holds them, report.done the blocks already in place. The failures are
    // on record before any zeros of theirs can be. false: error().
    virtual bool recordFailures(const ImageReport& report) = 0;
    // false: the system's reason in error().
    virtual bool write(std::uint64_t offset, const std::uint8_t* data, std::size_t size) = 0;
    // Blocks of zeros: holes, or zeros over what the file held before.
    virtual bool zeros(std::uint64_t offset, std::uint64_t size) = 0;
    virtual void commit(ImageReport& report) = 0;
    virtual void abort(ImageReport& report) = 0;
    virtual std::string error() const = 0;
    virtual std::string path() const = 0; // the file written, for the words
};

// Where verify's and restore's blocks come from: the image's data, block N
// at byte N x 512 (a compressed file's, once decompressed). Reads go
// forwards; a read before the last one's end starts a file's data over
// and fails on a stream, which cannot be read twice.
class ImageSource {
public:
    virtual ~ImageSource() = default;
    // Bytes of image data; none for a stream, whose size is known only once its data ends.
    virtual std::optional<std::uint64_t> size() const = 0;
    // Up to `size` bytes from offset, fewer only where the data ends (0 at
    // or past it). nullopt: the system's or the format's reason in error().
    virtual std::optional<std::size_t> read(std::uint64_t offset, std::uint8_t* data, std::size_t size) = 0;
    virtual std::string error() const = 0;
};

// A digest of the blocks read from the card, fed in order.
class ImageDigest {
public:
    virtual ~ImageDigest() = default;
    virtual void update(const std::uint8_t* data, std::size_t size) = 0;
    virtual std::string hex() = 0; // once, at the end
};

struct ImageControl {
    const std::atomic<bool>* cancel = nullptr; // checked between runs
    std::function<void(const ImageProgress&)> progress;
    std::function<std::chrono::steady_clock::time_point()> clock = [] { return std::chrono::steady_clock::now(); };
    // Restore: asked once the card, the file and the range have passed every
    // check, before the first write, with the values the restore will use
    // (family, capacity, fileSize, first, count); false ends it declined.
    std::function<bool(const ImageReport&)> confirmRestore;
    ImageSink* sink = nullptr;                 // save: where the blocks go
    ImageSource* source = nullptr;             // verify, restore: none reads request.path as it stands
    ImageDigest* digest = nullptr;             // save, verify: the card's blocks, in order; restore: those read back
    ImageDigest* writtenDigest = nullptr;      // restore: the blocks written, in order
    const std::atomic<int>* signal = nullptr;  // the signal that set cancel, 0 for the operator's Cancel
};

// Runs the request on a card started (or not: started false refuses).
// Memory: two runs' buffers. An OperationStopped from the transport ends
// the run at the last whole block (halted).
ImageReport runImage(Card& card, const ImageRequest& request, bool started, const ImageControl& control = {});

// The words (image_texts.cpp): detail lines, then one summary line.
std::vector<std::string> imageLines(const ImageReport& report);
std::string imageSummary(const ImageReport& report);
// "writing 1,234 of 65,536 blocks (1%), 0.6 of 32.0 MiB, 1.79 MiB/s, 0:35 left"
std::string progressLine(const ImageProgress& progress);
// The window's question before a restore: the file's size, the card's
// family, name and serial (when its CID could be read) and capacity.
std::string restoreQuestion(const ImageReport& report, const std::optional<CardIdentity>& card);
// The window's status line when the operator answers that question with no.
std::string restoreDeclined();
// 0 all well, 1 blocks failed or differ (or the run stopped part way), 2 refused before any block moved,
// 128 + the signal for a run a signal stopped.
int imageExitCode(const ImageReport& report);
// "-" for FILE: standard output (save) or standard input (verify, restore).
inline bool isStream(const std::string& path) { return path == "-"; }
// The file of unread ranges beside the image.
inline std::string badListPath(const std::string& path) { return path + ".bad"; }

} // namespace mmc
