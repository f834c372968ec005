// The spidev row of the port table, and its emulated device for
// --port sim,via=spidev.
#include "mmcbench/spidev.h"
#include "mmcbench/spidev_device.h"

namespace mmc {

constinit const Backend kSpidevPort = {
    .scheme = "spidev", .after = ":,",
    .form = "spidev[:DEVICE][,cs=[CHIP:]LINE][,speed=HZ|auto]",
    .help = "Linux SPI controller, CS on a GPIO line (default\n"
            "/dev/spidev0.0, cs=/dev/gpiochip0:25, speed=10M)",
    .parse = [](std::string_view rest) -> PortOpener {
        return [choice = parseSpidevChoice(rest)] { return OpenedPort{nullptr, openSpidev(choice), {}}; };
    },
    .options = spidevOptions, .list = listSpidev,
    .via = "spidev", .openVia = emul::openSimSpidev,
};

} // namespace mmc
