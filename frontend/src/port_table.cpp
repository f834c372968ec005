// The program's one table of port backends: --port parsing, opening, the
// --help lines, --list and the window's Port menu all come from it. A new backend is its own file and one row.
#include "mmcbench/backends.h"
#include "mmcbench/ch341a.h"
#include "mmcbench/ch341a_device.h"
#include "mmcbench/cli.h"
#include "mmcbench/ft232h.h"
#include "mmcbench/libftdi_calls.h"
#include "mmcbench/libusb_calls.h"
#include "mmcbench/sim_card.h"
#include "mmcbench/sim_transport.h"
#include "mmcbench/spidev.h"
#include "mmcbench/spidev_device.h"

namespace mmc {

namespace {

// What the simulated card can be wired to, besides the port lines: a plain
// byte transport, or a hardware backend's real code over an emulated device.
struct Via {
    std::string_view name;
    std::unique_ptr<SpiTransport> (*open)(const sim::SimOptions&);
};

constexpr Via kVias[] = {
    {"spi", sim::openSimSpi},
    {"spidev", emul::openSimSpidev},
    {"ft232h", emul::openSimFt232h},
    {"ch341a", emul::openSimCh341a},
};

OpenedPort openSim(const sim::SimOptions& options)
{
    if (options.via == "lines")
        return {sim::openSimCard(options), nullptr, "sim via lines"};
    for (const Via& via : kVias)
        if (via.name == options.via)
            return {nullptr, via.open(options), {}};
    throw PortError("The sim option via=" + options.via + " is not built into this program.");
}

// Each row's parse reads the text now and opens the port only when called.
constexpr Backend kBackends[] = {
    {"ppdev", ":", "ppdev[:DEVICE]", "Linux ppdev (default ppdev:/dev/parport0)",
     [](std::string_view rest) -> PortOpener {
         return [device = parsePpdevDevice(rest)] { return OpenedPort{openPpdev(device), nullptr, {}}; };
     },
     nullptr, listPpdev},
    {"io", ":", "io[:BASE]", "x86 port instructions (default base 0x378)",
     [](std::string_view rest) -> PortOpener {
         return [base = parseIoBase(rest)] { return OpenedPort{openIoPort(base), nullptr, {}}; };
     },
     nullptr, nullptr}, // port instructions cannot tell whether a port is there
    {"gpio", ":", "gpio[:CHIP][:CS,MOSI,CLK,MISO]",
     "Linux GPIO lines (default chip /dev/gpiochip0,\n"
     "lines 8,10,11,9: the Raspberry Pi's SPI0 pins)",
     [](std::string_view rest) -> PortOpener {
         return [choice = parseGpioChoice(rest)] { return OpenedPort{openGpio(choice), nullptr, {}}; };
     },
     nullptr, listGpio},
    {"spidev", ":,", "spidev[:DEVICE][,cs=[CHIP:]LINE][,speed=HZ|auto]",
     "Linux SPI controller, CS on a GPIO line (default\n"
     "/dev/spidev0.0, cs=/dev/gpiochip0:25, speed=10M)",
     [](std::string_view rest) -> PortOpener {
         return [choice = parseSpidevChoice(rest)] { return OpenedPort{nullptr, openSpidev(choice), {}}; };
     },
     spidevOptions, listSpidev},
    {"ftdi", ":,", "ftdi[:DEVICE][,interface=A|B|C|D][,speed=HZ|auto]",
     "FTDI FT232H, FT2232H or FT4232H on USB, in MPSSE mode\n"
     "(default the first found, interface A, speed=15M)",
     [](std::string_view rest) -> PortOpener {
         return [choice = ftdi::parseChoice(rest)] {
             return OpenedPort{nullptr, ftdi::open(choice, ftdi::libftdiCalls()), {}};
         };
     },
     ftdi::options, ftdi::list},
    {"ch341a", ":", "ch341a[:BUS:ADDR]",
     "CH341A USB programmer, SPI on its pins D0, D3, D5, D7\n"
     "(default the first 1a86:5512; BUS:ADDR as lsusb shows them)",
     [](std::string_view rest) -> PortOpener {
         return [choice = ch341a::parseChoice(rest)] {
             return OpenedPort{nullptr, ch341a::openCh341a(choice, ch341a::libusbCalls()), {}};
         };
     },
     nullptr, ch341a::list},
    // The sim reads ":IMAGE" and ",OPTION" itself.
    {"sim", ":,", "sim[:IMAGE][,OPTION...]", "simulated card, in memory or on an image file",
     [](std::string_view rest) -> PortOpener {
         return [options = sim::parseSimOptions(rest)] { return openSim(options); };
     },
     sim::portOptions, [](const ListCalls&, std::vector<ListedPort>& out) { out.push_back({"sim", "simulated card", {}}); }},
};

} // namespace

std::span<const Backend> portBackends() { return kBackends; }

ListCalls systemPortListCalls()
{
    ListCalls calls = systemListCalls();
    calls.usbDevices = ch341a::libusbDevices;
    return calls;
}

} // namespace mmc
