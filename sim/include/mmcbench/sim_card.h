// The simulated MMC card: a port backend that answers on the wire exactly
// as an MMC card in SPI mode would, backed by an image in memory or a file.
//
// Layer rule: depends on core (port interface, MMC facts) only.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "mmcbench/port.h"

namespace mmc::sim {

enum class WriteResponse { accept, crc, error };

struct SimOptions {
    std::string image;                    // empty: in memory, zero-filled
    std::uint64_t size = 32ull << 20;     // bytes; for memory cards and new files
    bool sizeGiven = false;
    bool nocard = false;                  // MISO rests high: every byte reads 0xFF
    bool stuckLow = false;                // MISO rests low: every byte reads 0x00
    unsigned initBusy = 2;                // CMD1 tries answered 0x01 before 0x00
    unsigned ncr = 1;                     // fill bytes before R1, never 0
    unsigned nac = 1;                     // fill bytes before a start token; >= 1000: never
    int errorToken = -1;                  // >= 0: reads send this byte instead of 0xFE, no data
    WriteResponse writeResponse = WriteResponse::accept;
    unsigned busy = 8;                    // bytes of busy (MISO low) after an accepted block
};

// Parses what follows "sim" in a port text: "", ":IMAGE", ":IMAGE,OPT,...",
// ",OPT,...". Throws PortError with one clear sentence on anything else.
SimOptions parseSimOptions(std::string_view rest);

// Opens the card: creates or checks the image. Throws PortError.
std::unique_ptr<Port> openSimCard(const SimOptions& options);

} // namespace mmc::sim
