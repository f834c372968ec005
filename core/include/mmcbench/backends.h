// The hardware port backends. Each throws PortError with one sentence that
// says what to do when the port cannot be opened or an access fails.
//
// Each takes a table of the system calls it makes, so that tests can put a
// fake device layer underneath; the forms without one use the real calls.
// Each also parses the rest of its --port text (after the scheme), throwing
// PortTextError; the backend table in the frontend joins the two.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "mmcbench/port.h"
#include "mmcbench/port_choice.h"

namespace mmc {

// The calls the device-file backends (ppdev, gpio, spidev) make. Like the
// real ones, a failing call returns -1 and sets errno. Functions, not bare
// pointers, so that an emulated device can bind its own state.
struct DeviceCalls {
    std::function<int(const char* path, int flags)> open;
    std::function<int(int fd, unsigned long request, void* argument)> ioctl;
    std::function<int(int fd)> close;
};

// open, ioctl and close of the C library.
DeviceCalls systemDeviceCalls();

// "" or ":DEVICE" -> the device, /dev/parport0 by default.
std::string parsePpdevDevice(std::string_view rest);

// Linux ppdev: open DEVICE, PPCLAIM, then one PPWDATA / PPRSTATUS ioctl per
// access; PPRELEASE and close when the port is destroyed.
std::unique_ptr<Port> openPpdev(const std::string& device);
std::unique_ptr<Port> openPpdev(const std::string& device, const DeviceCalls& calls);

// The calls the io backend makes: ioperm (-1 and errno on failure), the
// process's real and effective user ids, and the byte-wide port instructions.
struct IoCalls {
    int (*ioperm)(unsigned long from, unsigned long count, int turnOn);
    unsigned (*getuid)();
    unsigned (*geteuid)();
    void (*outb)(std::uint8_t value, std::uint16_t port);
    std::uint8_t (*inb)(std::uint16_t port);
};

// A base the io backend accepts: a multiple of 4 from 0x100 to 0xFFFC, so
// that base .. base + 2 lie in the 16-bit I/O space, clear of the
// motherboard's own ports below 0x100.
bool isValidIoBase(unsigned long base);

// "" or ":BASE" (0x-hexadecimal or decimal) -> a valid base, 0x378 by default.
unsigned parseIoBase(std::string_view rest);

// x86 port instructions at BASE (data) and BASE + 1 (status), after
// ioperm(BASE, 3, 1); never iopl. Refuses to run set-uid. On a processor
// without port instructions the one-argument form reports that it is unavailable.
std::unique_ptr<Port> openIoPort(unsigned base);
std::unique_ptr<Port> openIoPort(unsigned base, const IoCalls& calls);

// A GPIO chip and four of its lines. The order is the line request's, so
// that data bits 0 to 2 (CS, MOSI, CLK) are request bits 0 to 2.
struct GpioChoice {
    std::string chip = "/dev/gpiochip0";
    // Raspberry Pi header, SPI0 pins: BCM 8 (CE0, pin 24), 10 (MOSI, pin 19),
    // 11 (SCLK, pin 23), 9 (MISO, pin 21).
    std::array<std::uint32_t, 4> lines{8, 10, 11, 9}; // CS, MOSI, CLK, MISO
    bool operator==(const GpioChoice&) const = default;
};

// "", ":CHIP", ":CS,MOSI,CLK,MISO" or ":CHIP:CS,MOSI,CLK,MISO"; CHIP is a
// device path or a bare number N for /dev/gpiochipN.
GpioChoice parseGpioChoice(std::string_view rest);

// Linux GPIO character device (uAPI v2): one line request, consumer
// "mmc-bench", for the three outputs (low at first) and MISO as an input
// with pull-up, so that a missing card reads 0xFF. Then one set-values
// ioctl per data write and one get-values ioctl per status read (MISO in
// status bit 4, the other bits 0). Closes the request and the chip when
// destroyed.
std::unique_ptr<Port> openGpio(const GpioChoice& choice);
std::unique_ptr<Port> openGpio(const GpioChoice& choice, const DeviceCalls& calls);

} // namespace mmc
