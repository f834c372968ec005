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
#include "mmcbench/card_outcomes.h"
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
    // A data block after its command's R1: the start-token wait, then on
    // 0xFE n bytes and their CRC16 into `into` (n + 2 bytes), judged. then:
    // bytes the caller reads after the token, for a byte transport's read-ahead.
    enum class BlockToken : std::uint8_t { start, missing, error }; // missing: only fill bytes came
    struct DataBlock {
        BlockToken token;
        CardBus::Waited wait;       // the byte that ended the wait, and the bytes it read
        std::uint16_t crcSent = 0;  // start: the check bytes as sent
        std::uint16_t crcData = 0;  // start: CRC16 of the n bytes received
        BlockCheck check = BlockCheck::crc;
    };
    DataBlock receiveDataBlock(std::uint8_t* into, std::size_t n, std::size_t then);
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
