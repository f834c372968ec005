// The ftdi row of the port table, over the real libftdi, and its emulated
// device for --port sim,via=ft232h. It brings libusb's device list, which
// --list and the Port menu read for every USB adapter.
#include "mmcbench/ft232h.h"
#include "mmcbench/ftdi_mpsse.h"
#include "mmcbench/libftdi_calls.h"
#include "mmcbench/libusb_devices.h"

namespace mmc {

constinit const Backend kFtdiPort = {
    .scheme = "ftdi", .after = ":,",
    .form = "ftdi[:DEVICE][,interface=A|B|C|D][,speed=HZ|auto]",
    .help = "FTDI FT232H, FT2232H or FT4232H on USB, in MPSSE mode\n"
            "(default the first found, interface A, speed=15M)",
    .parse = [](std::string_view rest) -> PortOpener {
        return [choice = ftdi::parseChoice(rest)] {
            return OpenedPort{nullptr, ftdi::open(choice, ftdi::libftdiCalls()), {}};
        };
    },
    .options = ftdi::options, .list = ftdi::list,
    .via = "ft232h", .openVia = emul::openSimFt232h,
    .addListCalls = [](ListCalls& calls) { calls.usbDevices = libusbDevices; },
};

} // namespace mmc
