// Linux ppdev backend: the kernel's parport driver does the port access,
// so no special privilege is needed beyond the device file's group (lp).
#include "mmcbench/parport.h"

#include "mmcbench/device_failure.h"
#include "mmcbench/port_choice.h"

#include <cerrno>
#include <cstring>

#ifdef __linux__
#include <fcntl.h>
#include <linux/ppdev.h>
#include <sys/ioctl.h>
#endif

namespace mmc {

namespace {


#ifdef __linux__

// Serves a failed open and also a failed claim with ENXIO, ENODEV or EBUSY, so the wording of that
// case has to fit both.
std::string openFailure(const std::string& device, int error)
{
    switch (error) {
    case ENOENT:
        return device + " does not exist: load the ppdev module (modprobe ppdev) or name another device.";
    case EACCES:
    case EPERM:
        return "No permission to open " + device + ": add your user to the group lp (usermod -aG lp USER) and log in again.";
    case ENXIO:
    case ENODEV:
    case EBUSY:
        return "Cannot use " + device + ": no such port, or another driver holds it.";
    default:
        return "Cannot open " + device + ": " + systemText(error) + ".";
    }
}

// Exists only for a descriptor that openPpdev has already claimed, and owns it from then on. Each
// access is a single ioctl, and a failed one throws.
class PpdevPort final : public Port {
public:
    PpdevPort(std::string device, int fd, const DeviceCalls& calls)
        : device_(std::move(device)), fd_(fd), calls_(calls)
    {
    }

    ~PpdevPort() override
    {
        // Hand the port back to the other parport drivers; nothing to report now.
        calls_.ioctl(fd_, PPRELEASE, nullptr);
        calls_.close(fd_);
    }

    PpdevPort(const PpdevPort&) = delete;
    PpdevPort& operator=(const PpdevPort&) = delete;

    void writeData(std::uint8_t value) override
    {
        // The driver reads the value through a pointer, so it needs a byte in memory.
        unsigned char byte = value;
        if (calls_.ioctl(fd_, PPWDATA, &byte) != 0)
            fail("Writing the data register of ");
    }

    std::uint8_t readStatus() override
    {
        unsigned char byte = 0;
        if (calls_.ioctl(fd_, PPRSTATUS, &byte) != 0)
            fail("Reading the status register of ");
        // The status byte goes up as the driver gave it, with no bits masked or inverted here.
        return byte;
    }

private:
    [[noreturn]] void fail(const char* what) const { throwAccessFailure(what, device_, "port"); }

    std::string device_;
    int fd_;
    DeviceCalls calls_;
};

#endif

} // namespace

// Checks the form of the text alone: ":/dev/parport1" gives "/dev/parport1", and whether that
// device exists shows when it is opened.
std::string parsePpdevDevice(std::string_view rest)
{
    if (rest.empty())
        return "/dev/parport0";
    if (rest.front() != ':')
        throw PortTextError{"has no colon before its device"};
    if (rest.size() == 1)
        throw PortTextError{"names no device after the colon"};
    return std::string(rest.substr(1));
}

std::unique_ptr<Port> openPpdev(const std::string& device) { return openPpdev(device, systemDeviceCalls()); }

std::unique_ptr<Port> openPpdev(const std::string& device, const DeviceCalls& calls)
{
#ifdef __linux__
    const int fd = calls.open(device.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0)
        throw PortError(openFailure(device, errno));
    // The driver refuses register access on an unclaimed port. Claiming here makes a port held by
    // another driver fail at opening rather than at the first write.
    if (calls.ioctl(fd, PPCLAIM, nullptr) != 0) {
        // Saved before close, which may overwrite errno; the descriptor has no owner yet, so it
        // must be closed by hand on this path.
        const int error = errno;
        calls.close(fd);
        if (error == ENXIO || error == ENODEV || error == EBUSY)
            throw PortError(openFailure(device, error));
        // Another kind of device file can open normally and then not know PPCLAIM.
        if (error == ENOTTY)
            throw PortError(device + " is not a parallel port device: name a /dev/parportN device.");
        throw PortError("Cannot claim " + device + " (PPCLAIM): " + systemText(error) + ".");
    }
    return std::make_unique<PpdevPort>(device, fd, calls);
#else
    (void)calls;
    throw PortError("The ppdev backend (" + device + ") needs Linux; use --port io or --port sim.");
#endif
}

void listPpdev(const ListCalls& calls, std::vector<ListedPort>& out)
{
    listDeviceFiles(calls, "parport", "ppdev", "parallel port", out);
}

} // namespace mmc
