// The GPIO uAPI v2 line request that the gpio and spidev backends share:
// open the chip, check the lines are on it, request them under the consumer
// "mmc-bench", and word every refusal as one sentence.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mmcbench/device_calls.h"

namespace mmc {

struct GpioLine {
    std::uint32_t offset;
    const char* role; // "CS", "MISO": named in the refusals
};

struct GpioRequest {
    std::string chip;
    std::vector<GpioLine> lines; // request bit i is lines[i]
    std::uint64_t inputs = 0;    // request bits that are inputs with pull-up; the rest are outputs, low at first
    // The end of the sentence for a line the kernel's SPI driver holds,
    // after "the kernel's SPI driver: ".
    const char* spiHeldAdvice = "";
    // What a refused request asks of the chip, after "check that the chip can ".
    const char* needs = "";
};

struct GpioLines {
    int chipFd;
    int requestFd;
};

// Throws PortError with one sentence when the chip cannot be opened or the
// lines cannot be had; closes what it opened then.
GpioLines requestGpioLines(const GpioRequest& request, const DeviceCalls& calls);

// "3" -> "/dev/gpiochip3"; anything else is a path as it stands.
std::string gpioChipPath(std::string_view text);

} // namespace mmc
