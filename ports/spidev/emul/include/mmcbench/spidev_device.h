// An emulated Linux spidev device and GPIO chip in front of the simulated
// card's byte front: the spidev backend's real code runs against it through
// its call table. Each ioctl is checked as the kernel checks it (spidev.c:
// mode bits, bits per word, a speed of 0, lengths, EMSGSIZE past bufsiz;
// the GPIO uAPI v2: line range, lines held by the SPI driver, output
// direction), and the bytes of a message reach the card while the emulated
// chip-select line is low. Counts ioctls and models their cost.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "mmcbench/sim_card.h"
#include "mmcbench/spidev.h"
#include "mmcbench/transport.h"
#include "mmcbench/wire_model.h"

namespace mmc::emul {

// A Raspberry Pi's kernel call, as --stats models it.
inline constexpr double kIoctlSeconds = 15e-6;

class SpidevDevice {
public:
    struct Setup {
        std::string device = "/dev/spidev0.0";
        std::string chip = "/dev/gpiochip0";
        std::uint32_t chipLines = 54;  // BCM2835's GPIO bank
        std::uint32_t csLine = 25;     // the card's CS; any other line is not wired
        std::size_t bufsiz = kSpidevDefaultBufsiz;
        bool bufsizReadable = true;    // the module parameter's file
    };

    struct Counts {
        std::uint64_t messages = 0;   // SPI_IOC_MESSAGE
        std::uint64_t spiSetup = 0;   // the other spidev ioctls
        std::uint64_t gpio = 0;       // GPIO chip and line ioctls
        std::uint64_t total() const { return messages + spiSetup + gpio; }
    };

    SpidevDevice(const sim::SimOptions& card, Setup setup);
    ~SpidevDevice();
    SpidevDevice(const SpidevDevice&) = delete;
    SpidevDevice& operator=(const SpidevDevice&) = delete;

    // The call table, bound to this device; it must outlive the backend.
    SpidevCalls calls();

    const Counts& counts() const { return counts_; }
    // Bytes, ioctls, wire time at each message's clock and 15 us an ioctl.
    const TransportStats& modelled() const { return modelled_; }
    bool chipSelectLow() const { return csLow_; }
    std::uint32_t speedHz() const { return speed_; }

    int open(const char* path, int flags);
    int ioctl(int fd, unsigned long request, void* argument);
    int close(int fd);

private:
    int spiIoctl(unsigned long request, void* argument);
    int message(unsigned long request, void* argument);
    int gpioChipIoctl(unsigned long request, void* argument);
    int lineIoctl(unsigned long request, void* argument);
    void driveChipSelect(bool low);

    Setup setup_;
    sim::SimCard card_;
    WireModel wire_{kIoctlSeconds};
    Counts counts_;
    TransportStats modelled_;
    bool spiOpen_ = false;
    bool chipOpen_ = false;
    bool requested_ = false;
    std::uint32_t mode_ = 0;        // SPI_MODE_0 after probe
    std::uint8_t bits_ = 8;
    std::uint32_t speed_ = 500'000; // spidev's speed_hz before anyone sets it: the device tree's
    std::uint64_t csMask_ = 0;      // request bit of the CS line; 0: not requested
    bool csLow_ = false;            // released, the card's pull-up holds CS high
};

// --port sim[:IMAGE],via=spidev[,speed=HZ]: the spidev backend over the
// emulated device, CS on line 25; --stats shows the modelled ioctls.
std::unique_ptr<SpiTransport> openSimSpidev(const sim::SimOptions& options);

} // namespace mmc::emul
