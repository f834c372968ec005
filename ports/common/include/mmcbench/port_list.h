// What ports this machine offers, for --list and the window's Port menu.
// Listing only looks: it reads directories, access rights, a GPIO chip's
// label and the USB descriptors, and never claims a device, requests a
// line or detaches a driver. Every look goes through ListCalls, so tests
// need no hardware.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace mmc {

// One port found, as the --port text that opens it.
struct ListedPort {
    std::string text;    // "ppdev:/dev/parport0"
    std::string what;    // "parallel port"
    std::string problem; // what stands in the way ("no permission: ..."); empty: nothing known
    bool operator==(const ListedPort&) const = default;
};

struct UsbDevice {
    std::uint8_t bus = 0;
    std::uint8_t address = 0;
    std::uint16_t vendor = 0;
    std::uint16_t product = 0;
};

// What can be learnt of a USB device without opening it.
struct UsbDetail {
    std::string serial;    // empty: none or unknown
    std::string driver;    // the kernel driver bound to its first interface; empty: none
    bool permitted = true; // this user may open /dev/bus/usb/BUS/ADDR for reading and writing
};

struct GpioChipInfo {
    std::string label;
    std::uint32_t lines = 0;
};

struct ListCalls {
    // The paths in dir whose names start with prefix, sorted ("/dev", "parport").
    std::function<std::vector<std::string>(const std::string& dir, const std::string& prefix)> files;
    // 0 when this user may read and write path, else the errno that says why not.
    std::function<int(const std::string& path)> access;
    // A GPIO chip's label and line count (GPIO_GET_CHIPINFO_IOCTL on a
    // read-only open); nullopt when it cannot be asked.
    std::function<std::optional<GpioChipInfo>(const std::string& path)> gpioChip;
    // The USB devices on every bus (libusb's device list).
    std::function<std::vector<UsbDevice>()> usbDevices;
    std::function<UsbDetail(const UsbDevice&)> usbDetail;
};

// /dev and sysfs through the C library; usbDevices lists nothing (the row
// that brings a USB library puts its list in).
ListCalls systemListCalls();

// The device files /dev/PREFIX*, each as "SCHEME:PATH", what it is and
// whether this user may open it: how a device-file port lists itself.
void listDeviceFiles(const ListCalls& calls, const char* prefix, const char* scheme, const char* what,
                     std::vector<ListedPort>& out);

// "no permission: join the group that owns PATH (ls -l PATH)", or the errno's text.
std::string accessProblem(const std::string& path, int error);

// The problems of a USB adapter: no permission on its device node, a kernel
// driver bound to it (which opening the port detaches); "; " between them.
std::string usbProblem(const UsbDevice& device, const UsbDetail& detail);

// "bus 1 address 7"
std::string usbPlace(const UsbDevice& device);

// --list's lines: the texts in a column, then what each is and its problem.
std::string listText(const std::vector<ListedPort>& ports);

} // namespace mmc
