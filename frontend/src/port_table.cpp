// The program's one table of port backends: --port parsing, opening and the
// --help lines all come from it. A new backend is its own file and one row.
#include "mmcbench/backends.h"
#include "mmcbench/cli.h"
#include "mmcbench/sim_card.h"

namespace mmc {

namespace {

// Each row's parse reads the text now and opens the port only when called.
constexpr Backend kBackends[] = {
    {"ppdev", ":", "ppdev[:DEVICE]", "Linux ppdev (default ppdev:/dev/parport0)",
     [](std::string_view rest) -> PortOpener {
         return [device = parsePpdevDevice(rest)] { return openPpdev(device); };
     }},
    {"io", ":", "io[:BASE]", "x86 port instructions (default base 0x378)",
     [](std::string_view rest) -> PortOpener {
         return [base = parseIoBase(rest)] { return openIoPort(base); };
     }},
    {"gpio", ":", "gpio[:CHIP][:CS,MOSI,CLK,MISO]",
     "Linux GPIO lines (default chip /dev/gpiochip0,\n"
     "lines 8,10,11,9: the Raspberry Pi's SPI0 pins)",
     [](std::string_view rest) -> PortOpener {
         return [choice = parseGpioChoice(rest)] { return openGpio(choice); };
     }},
    // The sim reads ":IMAGE" and ",OPTION" itself.
    {"sim", ":,", "sim[:IMAGE][,OPTION...]", "simulated card, in memory or on an image file",
     [](std::string_view rest) -> PortOpener {
         return [options = sim::parseSimOptions(rest)] { return sim::openSimCard(options); };
     }},
};

} // namespace

std::span<const Backend> portBackends() { return kBackends; }

} // namespace mmc
