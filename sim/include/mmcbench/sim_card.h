// The simulated card: a port backend that answers on the wire exactly as an
// MMC or SD card (SD 1.x, SDSC, SDHC, SDXC) in SPI mode would, backed by an
// image in memory or a file.
//
// Layer rule: depends on core (port interface, MMC facts) only.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "mmcbench/mmc.h"
#include "mmcbench/port.h"

namespace mmc::sim {

enum class WriteResponse { accept, crc, error };

// The card family: how it starts, which registers it serves, how it addresses.
enum class CardFamily { mmc, sdv1, sdsc, sdhc, sdxc };

// SDHC and SDXC: block numbers in CMD17/CMD24, CSD version 2, CCS in the OCR.
constexpr bool isHighCapacity(CardFamily f) { return f == CardFamily::sdhc || f == CardFamily::sdxc; }
constexpr bool isSd(CardFamily f) { return f != CardFamily::mmc; }

struct SimOptions {
    std::string image;                    // empty: in memory, zero-filled
    CardFamily family = CardFamily::mmc;
    std::uint64_t size = 32ull << 20;     // bytes; for memory cards and new files
    bool sizeGiven = false;
    bool nocard = false;                  // MISO rests high: every byte reads 0xFF
    bool stuckLow = false;                // MISO rests low: every byte reads 0x00
    unsigned initBusy = 2;                // CMD1 (MMC) or ACMD41 (SD) tries answered 0x01 before 0x00
    unsigned ncr = 1;                     // fill bytes before R1, never 0
    unsigned nac = 1;                     // fill bytes before a start token; >= kNacNever: never
    int errorToken = -1;                  // >= 0: reads send this byte instead of 0xFE, no data
    WriteResponse writeResponse = WriteResponse::accept;
    unsigned busy = 8;                    // bytes of busy (MISO low) after an accepted block
    bool crc = false;                     // check every command's CRC7 and every written block's CRC16
    std::uint32_t noise = 0;              // flip every noise-th wire bit (see SimCard); 0: off
    std::string via = "lines";            // lines: the port's lines; else a byte transport's name
    std::uint32_t speed = 0;              // Hz after start-up on a byte transport; 0: its default
};

// Parses what follows "sim" in a port text: "", ":IMAGE", ":IMAGE,OPT,...",
// ",OPT,...". Throws PortError with one clear sentence on anything else.
SimOptions parseSimOptions(std::string_view rest);

// The option list for --help: one line per option, form and meaning, from
// the same table the parser reads.
std::string optionsHelp();

// Opens the card: creates or checks the image. Throws PortError.
std::unique_ptr<Port> openSimCard(const SimOptions& options);

inline constexpr unsigned kNacNever = 1000; // nac from here on: the start token never comes

class Image;

// The card itself. The wire level (writeData/readStatus) does edge
// detection and a shift; byte-level work runs once every eighth clock.
//
// noise=N counts wire bits on one counter from power-up, only while the
// card is selected (chip select low, a card present). Each clock period
// counts two: first the MISO bit the host samples before the rising edge,
// then the MOSI bit the card takes on it; a byte exchange counts 16, MISO
// bit 7, MOSI bit 7, MISO bit 6, ... MOSI bit 0. Every N-th counted bit is
// inverted: the host reads the other MISO level for that whole period (any
// number of status reads), or the card takes the other MOSI level. A byte
// cut short by chip select rising counts the periods it got.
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
        receiveToken,  // CMD24 accepted: waiting for the host's 0xFE
        receiveData,   // 512 data bytes and 2 CRC bytes from the host
        busy,          // programming: MISO held low
    };

    void chipSelectChanged(std::uint8_t lines, unsigned changed);
    void selected();
    void deselected(unsigned bitsTaken);
    void clockEdge(std::uint8_t lines);
    void byteBoundary();
    std::uint8_t onByte(std::uint8_t in);
    std::uint8_t nextOut();
    std::uint8_t busyByte();
    void beginFrame(std::uint8_t first);
    void endFrame();
    void execute(std::uint8_t index, std::uint32_t argument);
    bool legalInIdle(std::uint8_t index, bool app) const;
    bool crcRefused(std::uint8_t index) const;
    std::uint8_t addressCheck(std::uint32_t argument, std::uint64_t& offset) const;
    void sendIfCond(std::uint32_t argument);
    void sdSendOpCond(std::uint32_t argument);
    void startData(const std::uint8_t* bytes, unsigned n);
    void startBlockRead(std::uint64_t offset);
    std::uint8_t noiseMask(unsigned side) const;
    std::uint8_t noisyByte(std::uint8_t in);
    std::uint8_t program();
    void reset();

    // Wire level, touched on every access.
    std::uint32_t outShift_ = ~0u;     // bit 15 is MISO; shifted left on each falling clock
    std::uint32_t inShift_ = 1;        // MOSI bits taken on rising clocks, after a marker bit
    std::uint8_t lines_ = 0;           // last data-register value
    std::uint8_t watched_ = 0;         // lines the card reacts to: CS, and the clock while selected

    // Byte level.
    State state_ = State::native;
    State afterResponse_ = State::command;
    bool spiMode_ = false;             // CMD0 with CS low has been seen
    bool idle_ = true;                 // R1 idle bit: CMD1 / ACMD41 has not finished start-up
    bool appCmd_ = false;              // CMD55 accepted: the next command is an ACMD
    unsigned initTriesLeft_ = 0;
    unsigned wait_ = 0;                // fill bytes left in responseDelay / dataDelay
    unsigned busyLeft_ = 0;            // busy bytes left to send
    bool pendingBusy_ = false;         // the byte about to go out is one of them
    unsigned pos_ = 0;                 // index into resp_ or data_
    unsigned respLen_ = 0;
    unsigned dataLen_ = 0;
    unsigned blockLen_ = 0;            // bytes of a written block received so far
    std::uint8_t token_ = kTokenStart;
    std::uint8_t status2_ = 0;         // R2's second byte, cleared when read
    std::uint64_t writeOffset_ = 0;    // byte offset in the image of the block being written
    std::array<std::uint8_t, 6> frame_{};
    unsigned frameLen_ = 0;
    std::array<std::uint8_t, 5> resp_{};
    std::array<std::uint8_t, kBlockWithCrc> data_{};
    std::array<std::uint8_t, kBlockWithCrc> block_{};
    std::uint64_t noiseCount_ = 0;     // wire bits counted for noise, 16 per byte exchange
    std::uint8_t byteOut_ = kFill;     // byte front: what the next exchange sends
    bool byteSelected_ = false;        // byte front: chip select low

    // Fixed at start.
    SimOptions options_;
    std::unique_ptr<Image> image_;
    std::array<std::uint8_t, 16> csd_{};
    std::array<std::uint8_t, 16> cid_{};
};

// The card's registers, as sent after the start token: the MMC 3.x layouts
// for mmc, the SD layouts (CSD version 1 or 2) for the SD families.
std::array<std::uint8_t, 16> makeCsd(CardFamily family, std::uint64_t capacity, bool writeProtected);
std::array<std::uint8_t, 16> makeCid(CardFamily family, std::uint64_t capacity);

} // namespace mmc::sim
