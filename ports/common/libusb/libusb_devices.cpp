// libusb-1.0's device list, read without opening a device.
#include "mmcbench/libusb_devices.h"

#include <libusb.h>

namespace mmc {

std::vector<UsbDevice> libusbDevices()
{
    std::vector<UsbDevice> found;
    libusb_context* context = nullptr;
    if (libusb_init(&context) != 0)
        return found;
    libusb_device** list = nullptr;
    const ssize_t n = libusb_get_device_list(context, &list);
    for (ssize_t i = 0; i < n; ++i) {
        libusb_device_descriptor descriptor{};
        if (libusb_get_device_descriptor(list[i], &descriptor) == 0)
            found.push_back({libusb_get_bus_number(list[i]), libusb_get_device_address(list[i]), descriptor.idVendor,
                             descriptor.idProduct});
    }
    // A negative n is an error code and leaves no list to free. The 1 also drops the reference the
    // list holds on each device, so this has to come before libusb_exit. Past this point only the
    // copied numbers remain.
    if (n >= 0)
        libusb_free_device_list(list, 1);
    libusb_exit(context);
    return found;
}

} // namespace mmc
