// MMC and SD commands in SPI mode over the link: the command frame, the
// trailer, card start-up (CMD1, then the SD way), block read, register
// reads, the test block write and the SD commands beyond start-up (SD
// status, SCR, switch function, erase). Returns outcomes; the session words them.
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "mmcbench/card_bus.h"
#include "mmcbench/line_transport.h"
#include "mmcbench/link.h"
#include "mmcbench/mmc.h"

namespace mmc {

// On the bit-banged link every wait for the card is a count of byte
// exchanges, never a time.
inline constexpr unsigned kR1Wait = 100;            // fill bytes for an R1 response
inline constexpr unsigned kInitTries = 100;         // CMD1 tries at start-up
inline constexpr unsigned kTokenWait = 1000;        // fill bytes for a start token
inline constexpr unsigned kDataResponseWait = 10000; // fill bytes for a data response token
inline constexpr unsigned kProgramWait = 100000;    // fill bytes while the card programs a block
inline constexpr unsigned kCmd0Tries = 10;          // CMD0 frames until the card says idle (SD start-up)
inline constexpr unsigned kCmd59Tries = 3;          // CMD59 frames until the card takes it (SD start-up)
inline constexpr unsigned kStopTranTries = 3;       // Stop Tran tokens until the card shows busy after one
// ACMD41 (or CMD1 with CRC7) tries. One try is two short transactions,
// about 520 port accesses: 4000 tries give a card some 2 s at 1 us an access.
inline constexpr unsigned kSdInitTries = 4000;

// On a transport with a clock, the SD standard's times, converted to bytes
// at the clock of the moment.
inline constexpr std::size_t kNcrMax = 8;         // NCR: 1 to 8 fill bytes before R1
inline constexpr std::size_t kR1Window = kNcrMax + 1; // so R1 is at most the ninth byte after the frame
inline constexpr double kTokenSeconds = 0.1;      // start token (and data response) within 100 ms
inline constexpr double kBusySecondsHc = 0.5;     // a written block's busy: 500 ms on SDHC/SDXC
inline constexpr double kBusySeconds = 0.25;      // 250 ms on SDSC and MMC
inline constexpr double kStartupSeconds = 2.0;    // ACMD41/CMD1 tries (the standard says 1 s)
// Read-ahead hints: how far beyond R1 a start token usually is, and busy bytes after a data response.
inline constexpr std::size_t kTokenGuess = 8;
inline constexpr std::size_t kBusyGuess = 8;

// The bounds of the waits, in bytes.
struct WaitLimits {
    std::size_t r1 = kR1Wait;
    std::size_t token = kTokenWait;
    std::size_t dataResponse = kDataResponseWait;
    std::size_t busy = kProgramWait;
};

// R1's bit 7 is always 0: a byte with it set, inside the R1 window, is a
// fill byte or damage. The buttons' reads keep their own rule (the first
// byte other than 0xFF, and 0xFE taken like 0x00); every other path reads R1
// by this one.
inline constexpr bool isR1(std::uint8_t byte) { return (byte & 0x80) == 0; }
enum class R1Rule : std::uint8_t { buttons, strict };

// Register reads that the tool relies on: tries before it gives up.
inline constexpr unsigned kRegisterTries = 3;

// How far a block's two check bytes vouch for its data. With CRC off (the
// SPI default) a card may send anything there; most send a good CRC16.
enum class BlockCheck : std::uint8_t {
    crc,      // the CRC16 matches the data
    failed,   // it does not, on a card that checks CRCs or whose check bytes have matched before
    unproven, // it does not, and this card's check bytes have never matched: only a second read can vouch
};

// What start-up found. Byte-addressed: MMC, SD 1.x, SDSC; block-addressed
// (512-byte block numbers): SDHC and SDXC, told apart only by their size.
enum class CardFamily : std::uint8_t { mmc, sdv1, sdsc, sdhc };

struct CardKind {
    CardFamily family = CardFamily::mmc;
    bool crcFrames = false; // every frame carries its CRC7, every written block its CRC16
    bool crcChecked = false; // CMD59 accepted: the card checks, and a block with a bad CRC16 is a failed read
    bool blockAddressed() const { return family == CardFamily::sdhc; }
    bool sd() const { return family != CardFamily::mmc; }
};

// "MMC", "SD 1.x", "SDSC", "SDHC/SDXC".
const char* familyName(CardFamily family);

// One step of the SD start-up and what the card answered.
enum class SdStep : std::uint8_t { cmd0, cmd8, cmd55, acmd41, cmd1, cmd58, cmd16, cmd59 };
enum class SdVerdict : std::uint8_t {
    ok,          // step done
    noAnswer,    // R1 stayed 0xFF
    refused,     // an R1 the step cannot go on with
    illegal,     // R1 with the illegal-command bit: tells the card's kind
    wrongEcho,   // CMD8: check pattern not echoed
    badVoltage,  // CMD8 or OCR: 2.7-3.6 V not accepted
    neverReady,  // ACMD41 / CMD1: still idle after every try
    notPoweredUp // OCR: power-up status bit clear
};

struct SdStepResult {
    SdStep step;
    SdVerdict verdict;
    std::uint8_t r1 = kFill;
    std::uint32_t value = 0; // R7 for CMD8, the OCR for CMD58
    unsigned tries = 0;      // ACMD41 / CMD1
};

struct SdStartup {
    bool ready = false;
    CardKind kind;                   // valid when ready
    std::vector<SdStepResult> steps; // in order; the last one ended it
};

using SectorBuffer = std::array<std::uint8_t, kBlockWithCrc>;

enum class ReadResult : std::uint8_t {
    ok = 0,
    commandRefused = 1, // R1 neither 0x00 nor 0xFE (0xFF: no answer)
    noData = 2,         // start-token wait saw only 0xFF
    errorToken = 3,     // a data error token stood where the start token belongs
    unreachable = 4,    // the address cannot be put in a command argument: nothing sent
    crcError = 5,       // CRC on: the block's CRC16 disagrees with its data; buffer kept
};

struct SectorRead {
    ReadResult result;
    std::uint8_t cardByte = 0;   // R1 for commandRefused, the token byte for errorToken and noData
    std::size_t waited = 0;      // bytes the start-token wait read (noData and errorToken)
    bool crcMismatch = false;    // the two check bytes disagree with the data (ok and crcError)
    std::uint16_t crcSent = 0;   // the check bytes as the card sent them
    std::uint16_t crcData = 0;   // CRC16 of the 512 bytes received
    BlockCheck check = BlockCheck::crc; // ok and crcError: what the check bytes say
};

enum class RegisterResult : std::uint8_t {
    ok,             // bytes hold what followed R1 (or the start token)
    commandRefused, // R1 the read cannot go on with (0xFF: no answer)
    noToken,        // CMD9/CMD10: the start token did not come
    crcError,       // checked reads: the check bytes never vouched for the register
};

// Outcome of a register read (CMD9, CMD10, CMD58, CMD13).
struct RegisterRead {
    RegisterResult result = RegisterResult::ok;
    std::uint8_t r1 = kFill;
    std::uint8_t token = kFill;      // noToken: the byte that ended the wait
    std::size_t waited = 0;          // noToken: bytes the wait read
    std::vector<std::uint8_t> bytes; // ok: as listed (CMD13: R1 and the byte after it)
    // CMD13 only: R1 says the command was not executed (illegal, or its
    // CRC7 was refused), so bytes[1] is a fill byte, not a status byte.
    bool r1Only = false;
    // CMD9/CMD10: the block's CRC16 as sent and as the bytes give it, and
    // the register's own CRC7 (its last byte) as sent and as computed.
    std::uint16_t crcSent = 0, crcData = 0;
    BlockCheck check = BlockCheck::crc;
    std::uint8_t crc7Sent = 0, crc7Data = 0;
    bool crc7Mismatch() const { return crc7Sent != crc7Data; }
    explicit operator bool() const { return result == RegisterResult::ok; }
};

struct WriteOutcome {
    bool sent = false;              // false: command refused, no data sent
    std::uint8_t r1 = kFill;
    unsigned delay = 0;             // exchanges spent waiting for the data response
    // Last byte of that wait. On restore and runs only a byte of the form
    // xxx0sss1 with a known sss ends it: 0xFF there means none came.
    std::uint8_t response = kFill;
    bool stillBusy = false;         // card held its output low for the whole program wait
};

// The data response tokens the card sends: accepted, CRC error, write error.
inline bool isDataResponse(std::uint8_t b)
{
    const auto low = static_cast<std::uint8_t>(b & 0x1F); // xxx0sss1
    return low == kDataAccepted || low == kDataCrcError || low == kDataWriteError;
}

// After a CMD1 start-up, what the card turned out to be (CMD55 + ACMD41:
// an SD card takes them, an MMC refuses them) and what followed.
enum class FamilyCheck : std::uint8_t { mmc, sd, unclear };
inline constexpr unsigned kFamilyTries = 6; // CMD55 + ACMD41 pairs, for two that agree

struct MmcFollowUp {
    FamilyCheck family = FamilyCheck::mmc;
    std::uint8_t cmd55 = kFill;   // R1 of the last CMD55
    std::uint8_t acmd41 = kFill;  // R1 of the last ACMD41 (0xFF: not sent)
    unsigned familyTries = 0;     // CMD55 (+ ACMD41) asked
    unsigned sdAnswers = 0;       // of them, answered as an SD card
    unsigned mmcAnswers = 0;      // answered as an MMC
    SdStartup sd;                 // sd: the SD start-up that followed
    bool csdRead = false;         // mmc: the CSD came with matching check bytes
    unsigned readBlLen = 9;       // mmc: the CSD's READ_BL_LEN (0: the CSD could not be read)
    bool cmd16Sent = false;       // mmc: READ_BL_LEN was not 9
    std::uint8_t cmd16 = kFill;   // its R1
    // The card can be used: an MMC with 512-byte blocks, or an SD card started.
    bool ready() const;
};


// Runs of blocks (card_transfer.cpp): CMD18 ... CMD12, ACMD23 + CMD25 ... 0xFD,
// and CMD24 of any block, for image save, verify and restore.
// Blocks in one CMD18 or CMD25 run at most: half a second of a 50 MHz
// clock is some 6000 blocks, 4 MiB of buffer at most.
inline constexpr std::uint32_t kMaxRun = 8192;

enum class BlockResult : std::uint8_t {
    ok,
    crcError,     // CRC on: the CRC16 disagrees with the data
    errorToken,   // the card sent a data error token in place of 0xFE
    missingToken, // read: no start token within the bound; write: no data response within it
    refused,      // write: the data response said write error
    stillBusy,    // write: accepted, but the card held MISO low past the busy bound
    notReached,   // the run ended before this block
    unproven,     // CRC off and the check bytes disagree on a card whose never matched: read it again
};

enum class RunEnd : std::uint8_t {
    done,        // every block had its turn and the card let go
    illegal,     // R1 says illegal command: no multi-block runs on this card
    refused,     // R1 other than 0x00 (0xFF: no answer)
    unreachable, // no command argument reaches the first block: nothing sent
    blockFailed, // a block ended the run (its result says why)
    stillBusy,   // the card held MISO low past the busy bound, after a block or after the run
};

struct RunOutcome {
    RunEnd end = RunEnd::done;
    std::uint8_t r1 = kFill;        // CMD18 / CMD25 answer
    std::uint8_t stopR1 = kFill;    // CMD12 answer (read)
    std::uint8_t cardByte = kFill;  // error token or data response of the block that ended the run
    bool stopBusy = false;          // write: the card never let go after the Stop Tran token
    std::vector<BlockResult> blocks; // one per block asked for
    std::vector<std::uint32_t> gaps; // read: fill bytes before each start token (or error token) that came
    std::uint32_t good() const;      // blocks with ok, from the first
};

// ---- SD commands beyond start-up: SD status, SCR, switch function, erase
// (card_sd.cpp) ----
enum class SdReadResult : std::uint8_t {
    ok,
    appRefused,     // CMD55 not taken (an MMC: illegal command); the ACMD was not sent
    commandRefused, // the command's R1 was not 0x00 (0xFF: no answer)
    noToken,        // no start token: token and waited say what came instead
    crcError,       // the check bytes never vouched for the block (failed, or two reads differ); bytes kept
};

// Outcome of ACMD13 (R2 then 64 bytes), ACMD51 (8 bytes) and CMD6 (64 bytes).
struct SdRead {
    SdReadResult result = SdReadResult::ok;
    std::uint8_t r1 = kFill;         // the command's R1; CMD55's on appRefused
    std::uint8_t r2 = 0;             // ACMD13: the byte after R1
    std::uint8_t token = kFill;      // the byte that ended the start-token wait
    std::size_t waited = 0;          // bytes that wait read
    std::vector<std::uint8_t> bytes; // the block without its CRC16 (ok, crcError)
    std::uint16_t crcSent = 0;       // the check bytes as the card sent them
    std::uint16_t crcData = 0;       // CRC16 of the bytes received
    BlockCheck check = BlockCheck::crc;
    bool crcMismatch() const { return crcSent != crcData; }
    explicit operator bool() const { return result == SdReadResult::ok; }
};

// CMD6 arguments: group 1 (access mode) function 1 (high speed), the other
// groups 0xF (no change); bit 31 switches, clear only checks.
inline constexpr std::uint32_t kSwitchCheckHighSpeed = 0x00FFFFF1;
inline constexpr std::uint32_t kSwitchHighSpeed = 0x80FFFFF1;
inline constexpr std::uint32_t kDefaultSpeedHz = 25'000'000;   // an SD card's clock until the switch
inline constexpr std::uint32_t kHighSpeedClockHz = 50'000'000; // after the switch

enum class EraseResult : std::uint8_t {
    ok,
    unreachable,  // an address no command argument reaches: nothing sent
    startRefused, // CMD32's R1 (r1)
    endRefused,   // CMD33's R1
    eraseRefused, // CMD38's R1
    stillBusy,    // the card held MISO low for the whole busy bound; it counts as busy
};

struct EraseOutcome {
    EraseResult result = EraseResult::ok;
    std::uint8_t r1 = kFill;
    std::size_t busy = 0; // bytes the busy wait read after CMD38's R1
};

enum class HighSpeedResult : std::uint8_t {
    switched,   // CMD6 took function 1; clockHz is the clock now
    notSd,      // an MMC: nothing sent
    noSwitch,   // CMD6 illegal (SD 1.0)
    notOffered, // the check says group 1 has no function 1, or would not take it
    failed,     // a CMD6 read failed: see check and change
    notTaken,   // the switch's status says function 1 was not taken
};

struct HighSpeedOutcome {
    HighSpeedResult result = HighSpeedResult::notSd;
    SdRead check;              // CMD6 mode 0
    SdRead change;             // CMD6 mode 1 (only after a check that offers it)
    std::uint32_t clockHz = 0; // the transport's clock afterwards (0: no clock)
};
// ---- end of the SD commands' outcomes ----

// speed=auto (card.cpp): after start-up the clock is halved while any of
// the test blocks (0 to kClockTestBlocks - 1, one CMD17 each) fails.
inline constexpr unsigned kClockTestBlocks = 8;

struct ClockTry {
    std::uint32_t hz = 0;               // the clock the transport took
    unsigned failed = 0;                // test blocks that failed at it
    ReadResult first = ReadResult::ok;  // how the first of them failed
};

struct ClockSettle {
    bool settled = false;        // the last try read every test block clean
    std::uint32_t clockHz = 0;   // the clock now; the start-up clock when none read clean
    std::vector<ClockTry> tries; // fastest first
};

class Card {
public:
    explicit Card(SpiTransport& transport) : transport_(transport), bus_(transport_) {}
    // On a link that others drive too (tests).
    explicit Card(Link& link)
        : ownTransport_(std::make_unique<LineTransport>(link)), transport_(*ownTransport_), bus_(transport_)
    {
    }

    // Opens a transaction: chip select low, six-byte frame, R1 wait. then:
    // bytes the caller reads next, for a byte transport's read-ahead.
    std::uint8_t Command(std::uint8_t index, std::uint32_t argument, std::size_t then = 0);
    // The same, with R1 read by the strict rule (R1Rule::strict).
    std::uint8_t strictCommand(std::uint8_t index, std::uint32_t argument, std::size_t then = 0);
    // Two fill bytes, chip select high, two fill bytes.
    void CloseCommand();
    // Start-up; returns the last answer to CMD1 (0x00: card started, and
    // then CMD59 with 1 asked the card to check CRCs: see cmd59Answer).
    // Forgets what an earlier start-up found: the card counts as an MMC.
    std::uint8_t initMMC();
    // After initMMC's 0x00: CMD55 + ACMD41 tell an SD card that took CMD1
    // (it is then started the SD way, from CMD0) from an MMC, once two
    // answers in a row agree (up to kFamilyTries); an MMC whose
    // CSD says READ_BL_LEN other than 512 bytes gets CMD16(512).
    MmcFollowUp afterMmcStartup();
    // R1 of the CMD59 after the last successful CMD1 start-up.
    std::uint8_t cmd59Answer() const { return cmd59Answer_; }
    // The last CMD1 start-up saw only 0 bits from the card: MISO stays
    // low. It then counts as failed whatever CMD1 seemed to answer.
    bool dataLineLow() const { return dataLineLow_; }
    // The SD start-up, for a card that answered CMD1 but did not start:
    // CMD0, CMD8, ACMD41 until ready, CMD58, CMD16 on byte-addressed cards.
    // Every frame carries its CRC7. On success the kind is kept for what follows.
    SdStartup initSD();
    // Start-token wait: the byte that ended it (0xFE: the token) and the
    // bytes it read.
    CardBus::Waited dataResponse(std::size_t then = 0);
    // CMD17 into buffer; the buffer changes only on ReadResult::ok.
    // argument is what the frame carries: see commandArgument.
    SectorRead readSector(std::uint32_t argument, SectorBuffer& buffer, R1Rule rule = R1Rule::buttons);
    // The CMD17/CMD24 argument for a byte address: the address itself on a
    // byte-addressed card, the block number on SDHC/SDXC; nullopt when the
    // 32-bit argument cannot reach it (4 GiB, or 2 TiB in blocks).
    std::optional<std::uint32_t> commandArgument(std::uint64_t address) const;
    // CMD9/CMD10: n + 4 bytes after the start token (the register, its
    // CRC16 and two more), n at most 60.
    RegisterRead readRegister(std::uint8_t index, std::uint8_t n, R1Rule rule = R1Rule::buttons);
    // CMD9/CMD10 of the 16-byte register for what the tool relies on: R1 by
    // the strict rule, the CRC16 and the register's CRC7 checked, up to
    // kRegisterTries reads; on a card whose check bytes never match, two
    // reads that agree. crcError when none vouched for it.
    RegisterRead readCheckedRegister(std::uint8_t index);
    // CMD58, answer R3: the four OCR bytes.
    RegisterRead readOCR(R1Rule rule = R1Rule::buttons);
    // SD 2.0 cards: R3 carries no CRC, so the OCR's CCS is held against the
    // CSD's structure (1.0: byte addresses, 2.0: block addresses). On a
    // conflict both are read again and a CCS that then agrees sets the
    // addressing; false when they still disagree. csd: a checked CSD, replaced
    // by the re-read.
    bool addressingAgrees(RegisterRead& csd);
    // A CMD17/CMD18 block's check bytes judged: see BlockCheck. A match
    // whose two bytes differ proves the card's check bytes (junk is 0x0000
    // or two equal bytes); from then on a mismatch is a failed read.
    BlockCheck judge(std::uint16_t sent, std::uint16_t data);
    bool checkBytesProven() const { return checkBytesProven_; }
    // CMD13 SEND_STATUS, answer R2 (R1 alone for a command not executed):
    // R1 and the byte after it.
    RegisterRead sendStatus(R1Rule rule = R1Rule::buttons);
    // CMD59 with 1 after an MMC start-up: every later frame carries its
    // CRC7, every written block its CRC16; on 0x00 the card checks them
    // and a block read with a bad CRC16 fails. Returns R1.
    std::uint8_t crcOn();
    // True when the last write left the card busy (still programming).
    bool leftBusy() const { return busy_; }
    // Before the next command to a card left busy: clocks fill bytes, chip
    // select low, until the card lets go of MISO, within the busy bound.
    // False when it never does. Sends nothing when the card was not left busy.
    // A CMD25 left open is ended with Stop Tran once the card lets go.
    bool waitReleased();
    // CMD24 of the fixed test block to byte 0x00E20000 (block 0x7100 on SDHC/SDXC).
    // Its data response is the first byte other than 0xFF, judged by its low four bits.
    WriteOutcome writeSector();
    // The test block and where it goes, for reading it back.
    static const std::array<std::uint8_t, kBlockSize>& testBlock();
    static constexpr std::uint64_t kTestBlockAddress = 0x00E20000;

    // Blocks first .. first + count - 1 (count <= kMaxRun) by CMD18 into
    // buffer (count x 512 bytes), then CMD12. A failed block's bytes are left as read.
    RunOutcome readRun(std::uint64_t first, std::uint32_t count, std::uint8_t* buffer);
    // The same blocks by CMD25 (ACMD23 first on SD). A block counts ok once
    // accepted and its busy ended; the first that is not ends the run, with
    // the Stop Tran token once the card lets go (a card that never does is
    // left busy, chip select high).
    RunOutcome writeRun(std::uint64_t first, std::uint32_t count, const std::uint8_t* buffer);
    // CMD24 of 512 bytes to a block number.
    WriteOutcome writeBlock(std::uint64_t block, const std::uint8_t* data);
    // ACMD22 SEND_NUM_WR_BLOCKS (SD): how many blocks the last write took.
    SdRead readWrittenBlocks();
    // CMD9 (checked): the capacity in bytes; 0 when the CSD cannot be read.
    // addressingConflict: see addressingAgrees.
    struct Capacity {
        std::uint64_t bytes = 0;
        bool addressingConflict = false;
    };
    Capacity capacity();
    // ---- SD commands beyond start-up (card_sd.cpp) ----
    // ACMD13 SD_STATUS: CMD55, then R2 and the 64-byte status block.
    SdRead readSdStatus();
    // ACMD51 SEND_SCR: CMD55, then R1 and the 8-byte SCR.
    SdRead readScr();
    // CMD6 SWITCH_FUNC with this argument: R1 and the 64-byte status block.
    SdRead switchFunction(std::uint32_t argument);
    // CMD32, CMD33, CMD38 over the blocks holding byte addresses first..last;
    // CMD38's busy waited for within limits().busy.
    EraseOutcome erase(std::uint64_t first, std::uint64_t last);
    // CMD6 check, then switch to high speed on an SD card that offers it; on
    // a transport with a clock the clock then goes up to the target, at most
    // 50 MHz and what the CSD's TRAN_SPEED says.
    HighSpeedOutcome highSpeed();
    // speed=auto after start-up (and high speed): from the clock now, the
    // test blocks are read (R1 by the strict rule, every CRC16 checked; on
    // a card whose check bytes never match, two reads that agree), and the
    // clock halved while any fails, down to the start-up clock.
    ClockSettle settleClock();

    const CardKind& kind() const { return kind_; }
    void setKind(const CardKind& kind) { kind_ = kind; }
    SpiTransport& transport() { return transport_; }
    CardBus& bus() { return bus_; }
    // The waits' bounds on this transport, now.
    WaitLimits limits() const;

private:
    // Counts start-up tries: on the bit-banged link by number, on a
    // transport with a clock by the wire time they took.
    struct StartupClock {
        Card* card;
        unsigned lineTries;
        unsigned tries = 0;
        std::uint64_t from = card->bus_.clocked();
        bool more();
    };
    std::size_t bytesIn(double seconds) const;
    // The SD start-up, one step a function; each records its result.
    struct Steps;
    bool sdGoIdle(Steps& steps);
    bool sdInterfaceCondition(Steps& steps, CardKind& kind, bool& hcs);
    bool sdOperatingCondition(Steps& steps, CardKind& kind, bool hcs);
    bool sdReadOcr(Steps& steps, CardKind& kind, bool hcs);
    void sdCrcOn(Steps& steps, CardKind& kind);
    // Tries until the card leaves idle state (R1 other than 0x01), within
    // the start-up bound, or until stop says an answer ends the tries.
    struct Poll {
        std::uint8_t r1 = r1::kIdle;
        unsigned tries = 0;
        bool stopped = false; // stop ended it
    };
    Poll pollUntilReady(const std::function<std::uint8_t()>& tryOnce, const std::function<bool(std::uint8_t)>& stop);
    // After start-up on a transport with a clock: CMD9, then the clock the
    // transport wants, capped by the CSD's TRAN_SPEED.
    void raiseClock();
    // A block's data with 0xFE or 0xFC in front and its CRC16 (or 0xFFFF) behind; then the data response and busy.
    // checked: only a byte of a data response's form ends the wait for it.
    WriteOutcome sendBlock(std::uint8_t token, const std::uint8_t* data, bool checked);
    // An MMC: CMD16(512) unless its CSD says READ_BL_LEN 512.
    void mmcBlockLength(MmcFollowUp& f);
    std::uint8_t stopTransmission();
    std::uint8_t checkByte(std::uint8_t index, std::uint32_t argument) const;
    // Chip select low, then the six frame bytes (after ending an open CMD25).
    void sendFrame(std::uint8_t index, std::uint32_t argument);
    // Chip select low; once the card lets go, a fill byte, 0xFD, and its busy.
    void endOpenWrite();
    // A fill byte, Stop Tran (0xFD), a fill byte, then the card's busy;
    // again while no busy follows (up to kStopTranTries).
    void stopTran();
    // Fill bytes until one is not 0xFF, within the R1 bound; 0xFF when none came.
    std::uint8_t waitR1(std::size_t then = 0, R1Rule rule = R1Rule::buttons);
    // n bytes and their CRC16 into `into` (n + 2 bytes), judged.
    struct Received {
        std::uint16_t crcSent, crcData;
        BlockCheck check;
    };
    Received receiveBlock(std::uint8_t* into, std::size_t n);
    // One test block of settleClock read clean: failed says how it went wrong.
    bool clockTestRead(std::uint32_t block, ReadResult& failed);
    // Chip select high, the clock set, a fill byte at it; the rate taken.
    std::uint32_t slowerClock(std::uint32_t hz);
    // One short SD transaction: CS low, frame with CRC7, R1 wait, `extra`
    // answer bytes unless R1 says the command was refused, CS high, 8 clocks.
    std::uint8_t sdCommand(std::uint8_t index, std::uint32_t argument, std::uint32_t* extra = nullptr);

    std::unique_ptr<SpiTransport> ownTransport_;
    SpiTransport& transport_;
    CardBus bus_;
    CardKind kind_;
    bool busy_ = false; // the last write's busy wait ran out
    bool openWrite_ = false; // a CMD25 left without its Stop Tran: the card takes nothing else
    std::uint8_t cmd59Answer_ = kFill;
    bool dataLineLow_ = false;
    bool checkBytesProven_ = false; // a block's check bytes matched, and were not junk
};

// "index I XX" and, for 21..127, three spaces and the character.
std::string registerLine(unsigned index, std::uint8_t byte);

} // namespace mmc
