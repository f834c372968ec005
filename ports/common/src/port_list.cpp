/*
 * Builds the system's list calls and words what they find. A port row asks for matching device
 * files, each path is checked for access, and an errno becomes the problem text of its entry; USB
 * devices get their details from sysfs and their device node instead. The looks tolerate absence:
 * a folder or file that cannot be opened gives an empty result, not an exception. The text
 * functions at the end only format what they are given.
 */
#include "mmcbench/port_list.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "mmcbench/device_failure.h"

#ifdef __linux__
#include <fcntl.h>
#include <linux/gpio.h>
#include <sys/ioctl.h>
#include <unistd.h>
#endif

namespace mmc {

namespace {

namespace fs = std::filesystem;

// Gives an empty string when the file is missing or cannot be read, which callers take as
// "unknown".
std::string firstLine(const fs::path& path)
{
    std::ifstream f(path);
    std::string line;
    std::getline(f, line);
    return line;
}

#ifdef __linux__
// The sysfs folder of the USB device at bus:address ("/sys/bus/usb/devices/1-1.4").
std::optional<fs::path> usbSysfs(const UsbDevice& d)
{
    std::error_code ec;
    // With ec, a sysfs folder that cannot be opened makes the loop run zero times, and the result
    // is nullopt.
    for (const auto& entry : fs::directory_iterator("/sys/bus/usb/devices", ec)) {
        const fs::path dir = entry.path();
        if (dir.filename().string().find(':') != std::string::npos)
            continue; // an interface, not a device
        // sysfs writes both numbers in plain decimal without padding, so comparing text is enough.
        // An unreadable file yields "", which equals no number. Both must match, since an address
        // is unique only within its bus.
        if (firstLine(dir / "busnum") == std::to_string(d.bus) && firstLine(dir / "devnum") == std::to_string(d.address))
            return dir;
    }
    return std::nullopt;
}
#endif

} // namespace

void listDeviceFiles(const ListCalls& calls, const char* prefix, const char* scheme, const char* what,
                     std::vector<ListedPort>& out)
{
    for (const std::string& path : calls.files("/dev", prefix)) {
        const int error = calls.access(path);
        out.push_back({std::string(scheme) + ":" + path, what, error == 0 ? std::string() : accessProblem(path, error)});
    }
}

ListCalls systemListCalls()
{
    ListCalls c;
    c.files = [](const std::string& dir, const std::string& prefix) {
        std::vector<std::string> paths;
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(dir, ec))
            if (entry.path().filename().string().starts_with(prefix))
                paths.push_back(entry.path().string());
        // Directory order is unspecified; sorting keeps the list the same from run to run.
        std::sort(paths.begin(), paths.end());
        return paths;
    };
#ifdef __linux__
    // errno is read only after access has failed, with no call in between that could change it.
    c.access = [](const std::string& path) { return ::access(path.c_str(), R_OK | W_OK) == 0 ? 0 : errno; };
    c.gpioChip = [](const std::string& path) -> std::optional<GpioChipInfo> {
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            return std::nullopt;
        gpiochip_info info{};
        const int rc = ::ioctl(fd, GPIO_GET_CHIPINFO_IOCTL, &info);
        ::close(fd);
        if (rc != 0)
            return std::nullopt;
        // The label is a fixed-size array, so its last byte is forced to zero before it is read as
        // a C string.
        info.label[sizeof info.label - 1] = '\0';
        return GpioChipInfo{info.label, info.lines};
    };
    c.usbDetail = [](const UsbDevice& d) {
        UsbDetail detail;
        char node[32];
        // The node names are padded to three digits: bus 1 address 7 is /dev/bus/usb/001/007. The
        // bytes are widened to unsigned to match %u.
        std::snprintf(node, sizeof node, "/dev/bus/usb/%03u/%03u", unsigned{d.bus}, unsigned{d.address});
        detail.permitted = ::access(node, R_OK | W_OK) == 0;
        // Without a sysfs folder, serial and driver stay empty, while permitted has already been
        // set from the node alone.
        if (const auto dir = usbSysfs(d)) {
            detail.serial = firstLine(*dir / "serial");
            std::error_code ec;
            // The first interface of configuration 1: "1-1.4:1.0/driver" links to the driver.
            const fs::path driver = fs::read_symlink(dir->string() + ":1.0/driver", ec);
            // No link means no driver is bound; otherwise the last part of the link's target is
            // the driver's name.
            if (!ec)
                detail.driver = driver.filename().string();
        }
        return detail;
    };
#else
    c.access = [](const std::string&) { return ENOSYS; };
    c.gpioChip = [](const std::string&) -> std::optional<GpioChipInfo> { return std::nullopt; };
    c.usbDetail = [](const UsbDevice&) { return UsbDetail{}; };
#endif
    c.usbDevices = [] { return std::vector<UsbDevice>{}; };
    return c;
}

std::string accessProblem(const std::string& path, int error)
{
    // Only these two errors are cured by group membership; others keep the C library's wording.
    if (error == EACCES || error == EPERM)
        return "no permission: join the group that owns " + path + " (ls -l " + path + ")";
    return systemText(error);
}

std::string usbPlace(const UsbDevice& device)
{
    return "bus " + std::to_string(device.bus) + " address " + std::to_string(device.address);
}

std::string usbProblem(const UsbDevice& device, const UsbDetail& detail)
{
    std::string problem;
    if (!detail.permitted) {
        char node[32];
        std::snprintf(node, sizeof node, "/dev/bus/usb/%03u/%03u", unsigned{device.bus}, unsigned{device.address});
        problem = std::string("no permission: ") + node +
                  " is not writable for this user; install the udev rules (60-mmc-bench.rules)";
    }
    if (!detail.driver.empty())
        problem += (problem.empty() ? "" : "; ") + ("claimed by the kernel driver " + detail.driver +
                                                    ", which opening the port detaches");
    return problem;
}

std::string listText(const std::vector<ListedPort>& ports)
{
    std::size_t width = 0;
    for (const ListedPort& p : ports)
        width = std::max(width, p.text.size());
    std::string text;
    for (const ListedPort& p : ports) {
        // Pads to two spaces past the longest text: with a width of 24, a text of 19 characters
        // gets 7 spaces. The subtraction cannot wrap, because width is the maximum over the same
        // list.
        text += p.text + std::string(width + 2 - p.text.size(), ' ') + p.what;
        if (!p.problem.empty())
            text += "; " + p.problem;
        text += "\n";
    }
    return text;
}

} // namespace mmc
