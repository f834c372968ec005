// MMC commands in SPI mode over the link: the command frame, the trailer,
// card start-up, block read, register reads and the test block write.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "mmcbench/link.h"
#include "mmcbench/mmc.h"
#include "mmcbench/output.h"

namespace mmc {

// Every wait for the card is a count of byte exchanges, never a time.
inline constexpr unsigned kR1Wait = 100;            // fill bytes for an R1 response
inline constexpr unsigned kInitTries = 100;         // CMD1 tries at start-up
inline constexpr unsigned kTokenWait = 1000;        // fill bytes for a start token
inline constexpr unsigned kDataResponseWait = 10000; // fill bytes for a data response token
inline constexpr unsigned kProgramWait = 100000;    // fill bytes while the card programs a block

using SectorBuffer = std::array<std::uint8_t, kBlockWithCrc>;

enum class ReadResult : std::uint8_t {
    ok = 0,
    commandRefused = 1, // R1 neither 0x00 nor 0xFE (0xFF: no answer)
    noData = 2,         // start-token wait saw only 0xFF
    errorToken = 3,     // a data error token stood where the start token belongs
};

struct SectorRead {
    ReadResult result;
    std::uint8_t cardByte; // R1 for commandRefused, the token byte for errorToken and noData
};

// Outcome of a register read that reached its data.
struct RegisterBytes {
    std::vector<std::uint8_t> bytes;
    // CMD13 only: the card answered R1 alone (it had the command for
    // illegal), so bytes[1] is the fill byte after it, not a status byte.
    bool r1Only = false;
};

struct WriteOutcome {
    bool sent = false;              // false: command refused, no data sent
    std::uint8_t r1 = kFill;
    unsigned delay = 0;             // exchanges spent waiting for the data response
    std::uint8_t response = kFill;  // last byte of that wait
    bool stillBusy = false;         // card held its output low for the whole program wait
};

class Card {
public:
    Card(Link& link, Output& out) : link_(link), out_(out) {}

    // Opens a transaction: chip select low, six-byte frame, R1 wait.
    std::uint8_t Command(std::uint8_t index, std::uint32_t argument);
    // Two fill bytes, chip select high, two fill bytes.
    void CloseCommand();
    // Start-up; returns the last answer to CMD1 (0x00: card started).
    std::uint8_t initMMC();
    // Start-token wait; writes its error texts when the byte is not 0xFE.
    std::uint8_t dataResponse();
    // CMD17 into buffer; the buffer changes only on ReadResult::ok.
    SectorRead readSector(std::uint32_t address, SectorBuffer& buffer);
    // CMD9/CMD10: lists n + 4 bytes after the start token. Returns them on success.
    std::optional<RegisterBytes> readRegister(std::uint8_t index, std::uint8_t n);
    // CMD58, answer R3. Returns the four OCR bytes on success.
    std::optional<RegisterBytes> readOCR();
    // CMD13, answer R2 (R1 alone for an illegal command). Returns R1 and
    // the byte after it on success.
    std::optional<RegisterBytes> readStatus();
    // CMD24 of the fixed test block to 0x00E20000.
    WriteOutcome writeSector();

    Link& link() { return link_; }

private:
    void listBytes(const std::vector<std::uint8_t>& bytes);

    Link& link_;
    Output& out_;
};

// "index I XX" and, for 21..127, three spaces and the character.
std::string registerLine(unsigned index, std::uint8_t byte);

} // namespace mmc
