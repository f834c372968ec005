// The ch341a row of the port table, over the real libusb, and its emulated
// device for --port sim,via=ch341a. It brings libusb's device list, which
// --list and the Port menu read for every USB adapter.
#include "mmcbench/ch341a.h"
#include "mmcbench/ch341a_device.h"
#include "mmcbench/libusb_calls.h"
#include "mmcbench/libusb_devices.h"

namespace mmc {

constinit const Backend kCh341aPort = {
    .scheme = "ch341a", .after = ":",
    .form = "ch341a[:BUS:ADDR]",
    .help = "CH341A USB programmer, SPI on its pins D0, D3, D5, D7\n"
            "(default the first 1a86:5512; BUS:ADDR as lsusb shows them)",
    .parse = [](std::string_view rest) -> PortOpener {
        return [choice = ch341a::parseChoice(rest)] {
            return OpenedPort{nullptr, ch341a::openCh341a(choice, ch341a::libusbCalls()), {}};
        };
    },
    .options = nullptr, .list = ch341a::list,
    .via = "ch341a", .openVia = emul::openSimCh341a,
    .addListCalls = [](ListCalls& calls) { calls.usbDevices = libusbDevices; },
};

} // namespace mmc
