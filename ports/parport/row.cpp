// The parallel port's rows of the port table: ppdev through the kernel's
// parport driver, io through the port instructions.
#include "mmcbench/parport.h"

namespace mmc {

// Each row's parse reads the text now and opens the port only when called.
constinit const Backend kPpdevPort = {
    .scheme = "ppdev", .after = ":",
    .form = "ppdev[:DEVICE]",
    .help = "Linux ppdev (default ppdev:/dev/parport0)",
    .parse = [](std::string_view rest) -> PortOpener {
        return [device = parsePpdevDevice(rest)] { return OpenedPort{openPpdev(device), nullptr, {}}; };
    },
    .options = nullptr, .list = listPpdev,
};

constinit const Backend kIoPort = {
    .scheme = "io", .after = ":",
    .form = "io[:BASE]",
    .help = "x86 port instructions (default base 0x378)",
    .parse = [](std::string_view rest) -> PortOpener {
        return [base = parseIoBase(rest)] { return OpenedPort{openIoPort(base), nullptr, {}}; };
    },
    .options = nullptr, .list = nullptr, // port instructions cannot tell whether a port is there
};

} // namespace mmc
