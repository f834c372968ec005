// An emulated CH341A programmer: the backend's libusb calls answered by a
// model of the chip's command interpreter, wired to the simulated card as
// the README wires a real card (CS on D0, SCK on D3, MOSI on D5, MISO on D7).
//
// It takes exactly what the backend sends: SPI stream packets (0xA8, bytes
// mirrored on the wire), UIO stream packets (0xAB: levels, directions,
// delays, pin reads, end mark) and the I2C stream's mode setting (0xAA
// 0x6x); any other packet is refused with a stall, and refusal() says why.
// Pin steps drive the card's line front, the SPI stream its byte front;
// the card moves from one front to the other only while chip select is high.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "mmcbench/ch341a.h"
#include "mmcbench/sim_card.h"
#include "mmcbench/transport.h"

namespace mmc::emul {

class Ch341aDevice {
public:
    explicit Ch341aDevice(const sim::SimOptions& options); // throws PortError

    // Where the emulated programmer sits on the emulated bus.
    static constexpr std::uint8_t kBus = 1;
    static constexpr std::uint8_t kAddress = 7;

    // The backend's call table, bound to this device (which must outlive them).
    ch341a::UsbCalls calls();

    // The chip's cost as the model prices it: every byte clocked at 1.5 MHz,
    // plus 1 ms per round trip. A round trip is a wait for answers after
    // packets went out, or a UIO packet that clocks the card (start-up).
    // calls counts USB transfers, OUT and IN.
    TransportStats counted() const;

    // Why the last refused packet was refused; empty while none was.
    const std::string& refusal() const { return refusal_; }

private:
    struct Transfer {
        std::uint8_t* data = nullptr;
        int length = 0;
        bool done = false;
        int result = 0;
        int actual = 0;
    };
    enum class Front { lines, bytes };

    int bulkOut(std::uint8_t endpoint, const std::uint8_t* data, int length, int* transferred);
    bool runPacket(const std::uint8_t* p, std::size_t n);
    bool refuse(std::string why);
    void completeReads();
    int await(Transfer* t, int* actual);

    bool setPins(std::uint8_t latch, std::uint8_t dir);
    std::uint8_t effectivePins() const;
    bool pinChange(std::uint8_t before, std::uint8_t after);
    std::optional<std::uint8_t> readPins();
    bool toLines();
    bool toBytes();
    void writeLines(std::uint8_t lines);
    void flushPending();

    sim::SimCard card_;

    // Chip state.
    std::uint8_t latch_ = 0;          // UIO output levels, D0-D5
    std::uint8_t dir_ = 0;            // UIO directions, 1 = output
    bool claimed_ = false;

    // The card's two fronts.
    Front front_ = Front::lines;
    std::uint8_t linesWritten_;       // what the line front last got
    std::optional<std::uint8_t> pendingLines_; // a chip select or MOSI change not yet written
    bool byteSelected_ = false;       // the byte front's chip select is low
    bool clocked_ = false;            // a clock edge in the UIO packet running now

    // USB.
    std::deque<std::vector<std::uint8_t>> answers_; // IN packets the chip has ready
    std::deque<std::unique_ptr<Transfer>> reads_;   // IN transfers submitted, oldest first
    std::string refusal_;

    // Counts.
    std::uint64_t transfers_ = 0;
    std::uint64_t roundTrips_ = 0;
    std::uint64_t streamBytes_ = 0;
    std::uint64_t rises_ = 0;         // SCK rising edges made by pin steps
    bool sentSinceWait_ = false;
    bool pinTripsSinceWait_ = false;
};

// --port sim[:IMAGE],via=ch341a: the real backend over the emulated chip;
// --stats shows the device's counts. speed= below 1.5 MHz keeps every byte
// on pin steps. Throws PortError.
std::unique_ptr<SpiTransport> openSimCh341a(const sim::SimOptions& options);

} // namespace mmc::emul
