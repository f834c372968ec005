// The gpio row of the port table: four lines of a GPIO chip.
#include "mmcbench/gpio.h"

namespace mmc {

constinit const Backend kGpioPort = {
    .scheme = "gpio", .after = ":",
    .form = "gpio[:CHIP][:CS,MOSI,CLK,MISO]",
    .help = "Linux GPIO lines (default chip /dev/gpiochip0,\n"
            "lines 8,10,11,9: the Raspberry Pi's SPI0 pins)",
    .parse = [](std::string_view rest) -> PortOpener {
        return [choice = parseGpioChoice(rest)] { return OpenedPort{openGpio(choice), nullptr, {}}; };
    },
    .options = nullptr, .list = listGpio,
};

} // namespace mmc
