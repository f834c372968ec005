// What each card operation returns: start-up steps, block and register
// reads, the write, runs of blocks, the SD commands beyond start-up and the
// clock settling. Values only; card.h gives them with the Card that returns them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "mmcbench/mmc.h"

namespace mmc {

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

// speed=auto (card_clock.cpp): after start-up the clock is halved while any of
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

} // namespace mmc
