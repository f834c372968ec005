// Each call is libftdi's own, on the context in Calls::device.
#include "mmcbench/libftdi_calls.h"

#include <ftdi.h>
#include <libusb.h>

#include "mmcbench/port.h"

namespace mmc::ftdi {

namespace {

ftdi_context* context(void* device) { return static_cast<ftdi_context*>(device); }

int listDevices(void* device, DeviceInfo* out, int room)
{
    ftdi_device_list* list = nullptr;
    const int found = ftdi_usb_find_all(context(device), &list, 0, 0); // 0:0: every FTDI chip libftdi knows
    if (found < 0)
        return found;
    int i = 0;
    for (ftdi_device_list* d = list; d != nullptr && i < room; d = d->next) {
        libusb_device_descriptor descriptor{};
        if (libusb_get_device_descriptor(d->dev, &descriptor) < 0)
            continue;
        out[i++] = {descriptor.idVendor, descriptor.idProduct, libusb_get_bus_number(d->dev),
                    libusb_get_device_address(d->dev)};
    }
    ftdi_list_free(&list);
    return found;
}

} // namespace

Calls libftdiCalls()
{
    ftdi_context* ftdi = ftdi_new();
    if (ftdi == nullptr)
        throw PortError("libftdi could not start (libusb did not initialise): check that USB works on this machine.");
    Calls c;
    c.device = ftdi;
    c.setInterface = [](void* d, int interface) {
        return ftdi_set_interface(context(d), static_cast<ftdi_interface>(interface)); // 1..4: INTERFACE_A..D
    };
    c.listDevices = listDevices;
    c.openString = [](void* d, const char* description) { return ftdi_usb_open_string(context(d), description); };
    c.usbReset = [](void* d) { return ftdi_usb_reset(context(d)); };
    c.setBitmode = [](void* d, std::uint8_t mask, std::uint8_t mode) { return ftdi_set_bitmode(context(d), mask, mode); };
    c.setLatencyTimer = [](void* d, std::uint8_t ms) { return ftdi_set_latency_timer(context(d), ms); };
    c.flush = [](void* d) { return ftdi_tcioflush(context(d)); };
    c.writeData = [](void* d, const std::uint8_t* bytes, int n) { return ftdi_write_data(context(d), bytes, n); };
    c.readData = [](void* d, std::uint8_t* bytes, int n) { return ftdi_read_data(context(d), bytes, n); };
    c.close = [](void* d) { return ftdi_usb_close(context(d)); };
    c.errorString = [](void* d) { return ftdi_get_error_string(context(d)); };
    c.release = [](void* d) { ftdi_free(context(d)); };
    return c;
}

} // namespace mmc::ftdi
