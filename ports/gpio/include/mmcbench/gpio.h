// The gpio backend: four lines of a Linux GPIO chip as the port. It throws
// PortError with one sentence that says what to do when the port cannot be
// opened or an access fails; it parses the rest of its --port text (after
// the scheme), throwing PortTextError.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "mmcbench/device_calls.h"
#include "mmcbench/port.h"
#include "mmcbench/port_choice.h"
#include "mmcbench/port_list.h"

namespace mmc {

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

// The GPIO chips present, with their labels and line counts.
void listGpio(const ListCalls& calls, std::vector<ListedPort>& out);

// The port table's row (row.cpp, in mmcbench_gpio_row).
extern const Backend kGpioPort;

} // namespace mmc
