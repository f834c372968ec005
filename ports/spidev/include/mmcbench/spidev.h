// Linux spidev as a byte transport: the SPI controller clocks the bytes
// (SPI_IOC_MESSAGE), and the card's chip select is a plain GPIO output
// through the gpio backend's line request. The controller's own chip select
// is not used: an SD transaction holds CS low across several messages whose
// lengths depend on the card's answers, and start-up clocks fill bytes with
// CS high; controllers neither keep their CS reliably between messages nor
// clock with it released.
//
// Layer rule: standard C++ and the Linux interfaces only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "mmcbench/device_calls.h"
#include "mmcbench/port_choice.h"
#include "mmcbench/port_list.h"
#include "mmcbench/port_options.h"
#include "mmcbench/transport.h"

namespace mmc {

inline constexpr std::uint32_t kSpidevDefaultHz = 10'000'000;
// Above default-speed and high-speed SD cards' 50 MHz nothing is gained.
inline constexpr std::uint32_t kSpidevMaxHz = 50'000'000;
// The spidev module's bufsiz when it cannot be read.
inline constexpr std::size_t kSpidevDefaultBufsiz = 4096;
inline constexpr const char* kSpidevBufsizPath = "/sys/module/spidev/parameters/bufsiz";

struct SpidevChoice {
    std::string device = "/dev/spidev0.0";
    // Raspberry Pi: BCM 25, header pin 22, next to the SPI0 pins.
    std::string chip = "/dev/gpiochip0";
    std::uint32_t csLine = 25;
    std::uint32_t speed = kSpidevDefaultHz; // Hz after start-up; kSpidevMaxHz with speed=auto
    bool autoSpeed = false;                 // speed=auto
    bool operator==(const SpidevChoice&) const = default;
};

// The options after the device: cs= and speed=.
std::span<const PortOption> spidevOptions();

// "", ":DEVICE", then any of ",cs=[CHIP:]LINE" and ",speed=HZ" (400K, 30M)
// or ",speed=auto".
// DEVICE "B.C" is /dev/spidevB.C, CHIP a bare number N /dev/gpiochipN.
// Throws PortTextError for the device, PortError for an option; the
// speed's range is checked when the port opens.
SpidevChoice parseSpidevChoice(std::string_view rest);

// The calls the spidev backend makes: open, ioctl and close for the SPI
// device and the GPIO chip, and the read of a small text file (the
// module's bufsiz; nullopt when it cannot be read).
struct SpidevCalls {
    DeviceCalls device;
    std::function<std::optional<std::string>(const char* path)> readFile;
};

SpidevCalls systemSpidevCalls();

// Opens the SPI device (mode 0, 8 bits per word, MSB first, the start-up
// clock of 400 kHz or speed= if lower) and requests the chip-select line,
// low at first like the line reset. Then:
// - an exchange whose answer is not wanted is queued and goes out with the
//   next exchange whose answer is, or before the next chip-select change;
// - every exchange is one SPI_IOC_MESSAGE(1) with a transmit buffer (the
//   fill bytes 0xFF, never a null buffer, which would clock out zeros),
//   split at the driver's bufsiz;
// - setClock(hz) sets min(hz, speed=) with SPI_IOC_WR_MAX_SPEED_HZ and on
//   every transfer; the controller may round it down.
// Throws PortError with one sentence when it cannot open; a failed ioctl
// later is a PortError too.
std::unique_ptr<SpiTransport> openSpidev(const SpidevChoice& choice);
std::unique_ptr<SpiTransport> openSpidev(const SpidevChoice& choice, const SpidevCalls& calls);

// The SPI controllers present (/dev/spidev*).
void listSpidev(const ListCalls& calls, std::vector<ListedPort>& out);

// The port table's row (row.cpp, in mmcbench_spidev_row).
extern const Backend kSpidevPort;

} // namespace mmc
