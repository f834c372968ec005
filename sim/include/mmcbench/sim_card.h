// The simulated card: a port backend that answers on the wire exactly as an
// MMC or SD card (SD 1.x, SDSC, SDHC, SDXC) in SPI mode would, backed by an
// image in memory or a file.
//
// Layer rule: depends on core (port interface, MMC facts) and the ports'
// shared option reader only.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "mmcbench/mmc.h"
#include "mmcbench/port.h"
#include "mmcbench/port_options.h"

namespace mmc::sim {

enum class WriteResponse { accept, crc, error };

// A counterfeit card past its real size: wrap (the flash's high address
// lines ignored: block B lands on B mod REAL), drop (writes accepted and
// lost, reads give zeros) or garbage (writes lost, reads other junk each time).
enum class FakeMode { wrap, drop, garbage };

// The card family: how it starts, which registers it serves, how it addresses.
enum class CardFamily { mmc, sdv1, sdsc, sdhc, sdxc };

// SDHC and SDXC: block numbers in CMD17/CMD24, CSD version 2, CCS in the OCR.
constexpr bool isHighCapacity(CardFamily f) { return f == CardFamily::sdhc || f == CardFamily::sdxc; }
constexpr bool isSd(CardFamily f) { return f != CardFamily::mmc; }

struct SimOptions {
    std::string image;                    // empty: in memory, zero-filled
    CardFamily family = CardFamily::mmc;
    std::uint64_t size = 32ull << 20;     // bytes; for memory cards and new files (sdxc: kSdxcDefaultSize)
    bool sizeGiven = false;
    bool nocard = false;                  // MISO rests high: every byte reads 0xFF
    bool stuckLow = false;                // MISO rests low: every byte reads 0x00
    unsigned initBusy = 2;                // CMD1 (MMC) or ACMD41 (SD) tries answered 0x01 before 0x00
    unsigned ncr = 1;                     // fill bytes before R1, never 0
    unsigned nac = 1;                     // fill bytes before a start token; >= kNacNever: never
    int errorToken = -1;                  // >= 0: reads send this byte instead of 0xFE, no data
    WriteResponse writeResponse = WriteResponse::accept;
    unsigned busy = 8;                    // bytes of busy (MISO low) after an accepted block or 0xFD
    bool crc = false;                     // CRC checks on from power-up, whatever CMD59 says: a stricter card
    bool singleBlock = false;             // CMD18 and CMD25 answered as illegal commands
    bool junkCrc = false;                 // CMD59 illegal; with CRC off, blocks carry 0x0000 as check bytes
    bool cmd1 = false;                    // SD families: CMD1 starts the card too, as on many SD 1.x cards
    std::uint32_t noise = 0;              // flip every noise-th bit each way (see SimCard); 0: off
    std::string via = "lines";            // lines: the port's lines; else a byte transport's name
    std::uint32_t speed = 0;              // Hz after start-up on a byte transport; 0: its default
    bool autoSpeed = false;               // speed=auto: the transport's fastest, halved while test reads fail
    std::uint32_t maxClock = 0;           // via=spi, ft232h: above this clock bits arrive damaged, as on a long wire; 0: none
    // Byte front: a run of fill bytes under a block or a CMD18 stream is
    // answered in one copy. Off (tests only) every byte goes through the
    // state machine, to check the copies against it.
    bool bulk = true;
    // Counterfeit: the CSD claims size=, the flash holds only fake bytes (0: a genuine card).
    std::uint64_t fake = 0;
    FakeMode fakeMode = FakeMode::wrap;
    std::uint64_t cache = 0;              // bytes of write cache in front of the flash; 0: none
    // Every kStallPeriod-th block programmed over the card's life (single
    // writes and CMD25 blocks alike) keeps it busy busyMax bytes; 0: none.
    unsigned busyMax = 0;
    // A slow region: blocks slowFirst .. slowFirst + slowCount - 1 keep the
    // card busy slowBytes after a write, and a read of one sends its start
    // token after slowBytes fill bytes. slowCount 0: none.
    std::uint64_t slowFirst = 0, slowCount = 0;
    unsigned slowBytes = 0;
};

inline constexpr std::uint64_t kStallPeriod = 64; // busy-max: the 64th, 128th, ... block programmed

// Parses what follows "sim" in a port text: "", ":IMAGE", ":IMAGE,OPT,...",
// ",OPT,...". Throws PortError with one clear sentence on anything else.
SimOptions parseSimOptions(std::string_view rest);

// The options as the shared port-text parser reads them.
std::span<const PortOption> portOptions();

// The option list for --help: one line per option, form and meaning, from
// the same table the parser reads.
std::string optionsHelp();

// Opens the card: creates or checks the image. Throws PortError.
std::unique_ptr<Port> openSimCard(const SimOptions& options);

inline constexpr std::uint64_t kSdxcDefaultSize = 64ull << 30; // card=sdxc without size=: above SDHC's range
inline constexpr unsigned kNacNever = 1000; // nac from here on: the start token never comes
inline constexpr unsigned kMaxReadLen = 2048; // READ_BL_LEN 11: an MMC of 4 GiB

class Store;

// The card itself. The wire level (writeData/readStatus) does edge
// detection and a shift; byte-level work runs once every eighth clock.
//
// noise=N counts wire bits from power-up, only while the card is selected
// (chip select low, a card present), on two counts: one for MISO bits, one
// for MOSI bits. Each clock period adds one to each: the MISO bit the host
// samples before the rising edge, and the MOSI bit the card takes on it; a
// byte exchange adds 8 to each, bit 7 first. Every N-th bit of each count is
// inverted: the host reads the other MISO level for that whole period (any
// number of status reads), and the card takes the other MOSI level. The two
// counts move together, so a flip hits both wires in the same period. A
// byte cut short by chip select rising counts the periods it got.
class SimCard final : public Port {
public:
    explicit SimCard(const SimOptions& options); // throws PortError
    ~SimCard() override;

    // Line front: the port's data register and status register.
    void writeData(std::uint8_t value) override;
    std::uint8_t readStatus() override;

    // Byte front: the same card a whole byte at a time, for byte
    // transports. Do not mix the two fronts on one card.
    void select();                          // chip select falls
    void deselect();                        // chip select rises
    std::uint8_t exchange(std::uint8_t in); // one byte each way
    // n bytes each way; in may be null (answers unwanted).
    void exchange(const std::uint8_t* out, std::uint8_t* in, std::size_t n);

    std::uint64_t capacity() const;
    bool readOnly() const;

private:
    // Byte-level states, in the manner of QEMU's ssi-sd.c.
    enum class State : std::uint8_t {
        native,        // power-up: ignore all but CMD0 with CRC 0x95
        command,       // SPI mode, waiting for a frame's start byte 01xxxxxx
        argument,      // frame bytes 2..6: argument, CRC
        responseDelay, // Ncr fill bytes before R1
        response,      // R1 and the rest of R2/R3
        dataDelay,     // Nac fill bytes before the start token
        dataStart,     // start token (or the error token)
        dataOut,       // block or register bytes, then CRC16
        readStream,    // CMD18: blocks one after another until CMD12
        receiveToken,  // CMD24/CMD25 accepted: waiting for the host's token
        receiveData,   // 512 data bytes and 2 CRC bytes from the host
        busy,          // programming or erasing: MISO held low
    };

    // Where a CMD18 stream is: Nac gap (then the token), block and CRC16, or
    // ended by an error token and waiting for CMD12.
    enum class Phase : std::uint8_t { gap, data, ended };

    // The byte level's fields, all reset at once at power-up.
    struct Engine {
        State state = State::native;
        State afterResponse = State::command;
        State afterBusy = State::command;
        bool spiMode = false;            // CMD0 with CS low has been seen
        bool idle = true;                // R1 idle bit: CMD1 / ACMD41 has not finished start-up
        bool appCmd = false;             // CMD55 accepted: the next command is an ACMD
        bool crcOn = false;              // CMD59 with 1 (or the crc option): CRC7 and CRC16 checked
        bool highSpeed = false;          // CMD6 switched function group 1 to function 1
        unsigned initTriesLeft = 0;
        unsigned wait = 0;               // fill bytes left in responseDelay / dataDelay
        unsigned nac = 0;                // dataDelay's fill bytes for the data under way
        unsigned busyLeft = 0;           // busy bytes left to send
        bool pendingBusy = false;        // the byte about to go out is one of them
        unsigned pos = 0;                // index into resp or data_
        unsigned respLen = 0;
        unsigned dataLen = 0;
        unsigned blockLen = 0;           // bytes of a written block received so far
        unsigned readLen = kBlockSize;   // CMD17/CMD18 block length: an MMC's READ_BL_LEN until CMD16
        bool nwrPending = false;         // the byte after a write command's R1: N_WR, no token looked for
        std::uint32_t wellWritten = 0;   // blocks the last CMD24/CMD25 wrote, for ACMD22
        std::uint8_t token = kTokenStart;
        std::uint8_t status2 = 0;        // R2's second byte, cleared when read
        std::array<std::uint8_t, 5> resp{};
        std::array<std::uint8_t, 6> frame{};
        unsigned frameLen = 0;
        // CMD18: the stream's place, and a frame that began inside it.
        Phase phase = Phase::gap;
        unsigned gapLeft = 0;            // Nac fill bytes left before the next token
        unsigned streamPos = 0;          // index into data_ of the next block byte
        std::uint64_t readOffset = 0;    // image offset of the block in data_
        std::uint8_t streamError = 0;    // R2 bits the error token in place of that block sets
        bool frameInStream = false;      // the stream runs on under this frame
        bool stuffFromStream = false;    // the first Ncr byte is still the stream's (CMD12's stuff byte)
        // CMD24/CMD25: where the next block goes; CMD25 runs until 0xFD.
        std::uint64_t writeOffset = 0;
        bool multiWrite = false;
        bool writeRefused = false;       // a CMD25 block was refused: the rest is too
        // CMD32/CMD33: the erase range so far, image offsets.
        bool eraseStartSet = false;
        bool eraseEndSet = false;
        std::uint64_t eraseStart = 0;
        std::uint64_t eraseEnd = 0;
        std::uint64_t noiseCount = 0;    // clock periods counted for noise: each direction's count
        std::uint8_t byteOut = kFill;    // byte front: what the next exchange sends
        bool byteSelected = false;       // byte front: chip select low
    };

    void chipSelectChanged(std::uint8_t lines, unsigned changed);
    void selected();
    void deselected(unsigned bitsTaken);
    void clockEdge(std::uint8_t lines);
    void byteBoundary();
    std::uint8_t onByte(std::uint8_t in);
    std::uint8_t nextOut();
    std::uint8_t busyByte();
    std::uint8_t streamByte();
    void streamBytes(std::uint8_t* to, std::size_t n);
    std::size_t streamRun(const std::uint8_t* out, std::uint8_t* in, std::size_t n);
    std::uint8_t receiveToken(std::uint8_t in);
    void beginFrame(std::uint8_t first);
    void endFrame();
    void execute(std::uint8_t index, std::uint32_t argument);
    void executeApp(std::uint8_t index, std::uint32_t argument);
    bool legalInIdle(std::uint8_t index, bool app) const;
    bool crcRefused(std::uint8_t index) const;
    std::uint8_t addressCheck(std::uint32_t argument, std::uint64_t& offset) const;
    void sendIfCond(std::uint32_t argument);
    void sdSendOpCond(std::uint32_t argument);
    void switchFunction(std::uint32_t argument);
    void eraseAddress(std::uint8_t index, std::uint32_t argument);
    void erase();
    void startBusy(unsigned bytes, State after);
    void startBusyAfterResponse(unsigned bytes);
    void startData(const std::uint8_t* bytes, unsigned n);
    void putCheckBytes(unsigned n);
    void startBlockRead(std::uint64_t offset);
    void loadStreamBlock();
    std::uint8_t noiseMask() const;
    std::uint8_t noisyByte(std::uint8_t in);
    std::uint8_t program();
    // Busy bytes after the block at this image offset is programmed; counts it.
    unsigned programBusy(std::uint64_t offset);
    // Fill bytes before the start token of the block at this image offset.
    unsigned readGap(std::uint64_t offset) const;
    bool inSlowRegion(std::uint64_t offset) const;
    void reset();
    unsigned defaultReadLen() const;

    // Wire level, touched on every access.
    std::uint32_t outShift_ = ~0u;     // bit 15 is MISO; shifted left on each falling clock
    std::uint32_t inShift_ = 1;        // MOSI bits taken on rising clocks, after a marker bit
    std::uint8_t lines_ = 0;           // last data-register value
    std::uint8_t watched_ = 0;         // lines the card reacts to: CS, and the clock while selected

    Engine e_;
    std::array<std::uint8_t, kMaxReadLen + 2> data_{}; // what goes out after a start token
    std::array<std::uint8_t, kBlockWithCrc> block_{}; // a written block as it comes in

    // Fixed at start.
    SimOptions options_;
    std::unique_ptr<Store> image_;
    std::array<std::uint8_t, 16> csd_{};
    std::array<std::uint8_t, 16> cid_{};
    std::uint64_t programmed_ = 0; // blocks programmed since the card was made, for busy-max
};

// Erased blocks read as this byte: the SCR's DATA_STAT_AFTER_ERASE is 0,
// as a never-written sparse image reads.
inline constexpr std::uint8_t kErasedByte = 0x00;

// The card's registers, as sent after the start token: the MMC 3.x layouts
// for mmc, the SD layouts (CSD version 1 or 2) for the SD families.
// highSpeed: after a CMD6 switch to high speed, TRAN_SPEED says 50 MHz.
std::array<std::uint8_t, 16> makeCsd(CardFamily family, std::uint64_t capacity, bool writeProtected,
                                     bool highSpeed = false);
std::array<std::uint8_t, 16> makeCid(CardFamily family, std::uint64_t capacity);
// ACMD51's SCR (8 bytes) and ACMD13's SD status (64 bytes), SD families only.
std::array<std::uint8_t, 8> makeScr(CardFamily family);
std::array<std::uint8_t, 64> makeSdStatus(CardFamily family);
// CMD6's 64-byte status for its argument: what each function group would
// take (mode 0) or took (mode 1); functionNow is group 1's function so far.
std::array<std::uint8_t, 64> makeSwitchStatus(std::uint32_t argument, unsigned functionNow);

} // namespace mmc::sim
