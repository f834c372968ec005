/*
 * Answers the spidev backend's open, ioctl, close and file reads in memory, with the simulated
 * card at the far end. openSimSpidev builds an EmulatedSpidev, which creates the device and then
 * opens the backend through the table from calls(). ioctl() charges the call and routes it by
 * descriptor to the SPI settings, a message, a chip query or the requested lines. Line requests,
 * line writes and closing the request set the card's select state, while messages carry bytes
 * using the mode and speed stored earlier. An ioctl on a descriptor that is not open fails with
 * EBADF.
 */
#include "mmcbench/spidev_device.h"

#include <linux/gpio.h>
#include <linux/spi/spidev.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <vector>

namespace mmc::emul {

namespace {

// Fixed labels, one per kind of file, so opening the same path twice returns the same number. They
// may equal real descriptors of the process, because they are interpreted by this device alone.
constexpr int kSpiFd = 3;
constexpr int kChipFd = 4;
constexpr int kRequestFd = 5;

// The mode bits user space may ask for (spidev.c refuses the rest) and
// the ones a BCM2835 controller takes (spi_setup refuses the rest).
constexpr std::uint32_t kUserModeBits = 0xFFFF;
// SPI_LSB_FIRST is not in this set, so a mode that contains it is refused with EINVAL.
constexpr std::uint32_t kControllerModeBits = SPI_CPOL | SPI_CPHA | SPI_CS_HIGH | SPI_NO_CS;

// The Raspberry Pi's SPI driver holds its chip selects while dtparam=spi=on.
const char* heldBy(std::uint32_t line)
{
    // A name marks the line as taken: requesting it fails with EBUSY, and the line query reports
    // the name as its consumer. Null means free.
    switch (line) {
    case 8: return "spi0 CS0";
    case 7: return "spi0 CS1";
    default: return nullptr;
    }
}

// Follows the convention of the system calls, -1 with the reason in errno, so the backend's error
// paths run unchanged.
int fail(int error)
{
    errno = error;
    return -1;
}

// The backend over the emulated device, which it owns; --stats takes the
// device's modelled ioctls and wire time.
class EmulatedSpidev final : public ForwardingTransport {
public:
    explicit EmulatedSpidev(const sim::SimOptions& options)
        : device_(std::make_unique<SpidevDevice>(options, SpidevDevice::Setup{}))
    {
        SpidevChoice choice;
        // A speed of 0 means none was given and leaves the choice's default. Automatic speed comes
        // second and overrides a given one.
        if (options.speed != 0)
            choice.speed = options.speed;
        if (options.autoSpeed) {
            choice.speed = kSpidevMaxHz;
            choice.autoSpeed = true;
        }
        // The backend may use the table at once, so the device has to exist already; it is made in
        // the initializer list.
        backend_ = openSpidev(choice, device_->calls());
        forwardTo(backend_.get());
    }

    std::string describe() const override { return "sim via spidev"; }
    bool modelledTime() const override { return true; }
    TransportStats stats() const override
    {
        // The remaining figures stay the backend's own; the call count and both times are
        // replaced, so that they describe the modelled device and not this computer.
        TransportStats s = backend_->stats();
        const TransportStats& m = device_->modelled();
        s.calls = m.calls; // the set-up ioctls too
        s.wireSeconds = m.wireSeconds;
        s.overheadSeconds = m.overheadSeconds;
        return s;
    }

private:
    std::unique_ptr<SpidevDevice> device_; // first in, last out: the backend closes its fds on it
    std::unique_ptr<SpiTransport> backend_;
};

} // namespace

SpidevDevice::SpidevDevice(const sim::SimOptions& card, Setup setup) : setup_(std::move(setup)), card_(card) {}

SpidevDevice::~SpidevDevice() = default;

SpidevCalls SpidevDevice::calls()
{
    SpidevCalls c;
    // The functions hold a plain pointer to this object, which is why it cannot be copied or
    // moved.
    c.device.open = [this](const char* path, int flags) { return open(path, flags); };
    c.device.ioctl = [this](int fd, unsigned long request, void* argument) { return ioctl(fd, request, argument); };
    c.device.close = [this](int fd) { return close(fd); };
    c.readFile = [this](const char* path) -> std::optional<std::string> {
        // Any other path counts as unreadable, as does the right one when the setup says so. The
        // newline is there because the kernel's parameter files end in one: 4096 reads as
        // "4096\n".
        if (!setup_.bufsizReadable || std::strcmp(path, kSpidevBufsizPath) != 0)
            return std::nullopt;
        return std::to_string(setup_.bufsiz) + "\n";
    };
    return c;
}

int SpidevDevice::open(const char* path, int /*flags*/)
{
    if (setup_.device == path) {
        spiOpen_ = true;
        return kSpiFd;
    }
    if (setup_.chip == path) {
        chipOpen_ = true;
        return kChipFd;
    }
    return fail(ENOENT);
}

int SpidevDevice::close(int fd)
{
    switch (fd) {
    case kSpiFd: spiOpen_ = false; return 0;
    // Closing the chip does not end the line request: CS keeps its level until the request's own
    // descriptor is closed.
    case kChipFd: chipOpen_ = false; return 0;
    case kRequestFd:
        if (!requested_)
            return fail(EBADF);
        requested_ = false;
        driveChipSelect(false); // released: the card's pull-up takes CS high
        csMask_ = 0;
        return 0;
    default: return fail(EBADF);
    }
}

int SpidevDevice::ioctl(int fd, unsigned long request, void* argument)
{
    if (fd == kSpiFd && spiOpen_) {
        // The request code includes the total size of the transfers, so it differs with their
        // number. Type and number 0 are what all messages have in common.
        const bool isMessage = _IOC_TYPE(request) == SPI_IOC_MAGIC && _IOC_NR(request) == 0;
        ++(isMessage ? counts_.messages : counts_.spiSetup);
        // Charges the cost of the call with no bytes, before any checks, so a refused ioctl counts
        // too. message() adds the bytes and wire time later.
        wire_.account(modelled_, 0, 0, true);
        return isMessage ? message(request, argument) : spiIoctl(request, argument);
    }
    if ((fd == kChipFd && chipOpen_) || (fd == kRequestFd && requested_)) {
        ++counts_.gpio;
        wire_.account(modelled_, 0, 0, true);
        return fd == kChipFd ? gpioChipIoctl(request, argument) : lineIoctl(request, argument);
    }
    return fail(EBADF);
}

// spidev.c's set-up ioctls; each write runs spi_setup, which refuses what
// the controller cannot do and keeps the old setting.
int SpidevDevice::spiIoctl(unsigned long request, void* argument)
{
    auto setMode = [&](std::uint32_t mode) {
        // 0x10000 fails here, while SPI_LSB_FIRST passes and fails the next test. The mode is
        // stored after both, so a refusal keeps the old one.
        if (mode & ~kUserModeBits)
            return fail(EINVAL);
        if (mode & ~kControllerModeBits)
            return fail(EINVAL); // "setup: unsupported mode bits"
        mode_ = mode;
        return 0;
    };
    switch (request) {
    case SPI_IOC_RD_MODE: *static_cast<std::uint8_t*>(argument) = static_cast<std::uint8_t>(mode_); return 0;
    case SPI_IOC_RD_MODE32: *static_cast<std::uint32_t*>(argument) = mode_; return 0;
    case SPI_IOC_RD_LSB_FIRST: *static_cast<std::uint8_t*>(argument) = (mode_ & SPI_LSB_FIRST) ? 1 : 0; return 0;
    case SPI_IOC_RD_BITS_PER_WORD: *static_cast<std::uint8_t*>(argument) = bits_; return 0;
    case SPI_IOC_RD_MAX_SPEED_HZ: *static_cast<std::uint32_t*>(argument) = speed_; return 0;
    case SPI_IOC_WR_MODE: return setMode(*static_cast<const std::uint8_t*>(argument));
    case SPI_IOC_WR_MODE32: return setMode(*static_cast<const std::uint32_t*>(argument));
    case SPI_IOC_WR_LSB_FIRST: {
        // The other mode bits are kept. Asking for LSB first ends in EINVAL through setMode, while
        // asking for MSB first succeeds.
        const std::uint32_t lsb = *static_cast<const std::uint8_t*>(argument) ? SPI_LSB_FIRST : 0;
        return setMode((mode_ & ~SPI_LSB_FIRST) | lsb);
    }
    case SPI_IOC_WR_BITS_PER_WORD: {
        const std::uint8_t bits = *static_cast<const std::uint8_t*>(argument);
        // 0 stands for the default of 8 bits, so both are stored as 8.
        if (bits != 0 && bits != 8)
            return fail(EINVAL); // the controller shifts 8-bit words only
        bits_ = 8;
        return 0;
    }
    case SPI_IOC_WR_MAX_SPEED_HZ: {
        const std::uint32_t hz = *static_cast<const std::uint32_t*>(argument);
        if (hz == 0)
            return fail(EINVAL);
        speed_ = hz;
        return 0;
    }
    default: return fail(ENOTTY);
    }
}

// SPI_IOC_MESSAGE(n): spidev_get_ioc_message, spidev_message, then the
// core's checks of each transfer, then the wire.
int SpidevDevice::message(unsigned long request, void* argument)
{
    if (_IOC_DIR(request) != _IOC_WRITE)
        return fail(ENOTTY);
    const unsigned size = _IOC_SIZE(request);
    // The size comes from the request code, not from the argument: two transfers of 32 bytes give
    // 64 and n = 2. A remainder means the code does not describe whole transfers.
    if (size % sizeof(spi_ioc_transfer) != 0)
        return fail(EINVAL);
    const unsigned n = size / sizeof(spi_ioc_transfer);
    if (n == 0)
        return 0;
    const auto* transfers = static_cast<const spi_ioc_transfer*>(argument);

    // This pass checks every transfer before the next one moves a byte, so a refused message
    // leaves the card untouched. Sent and received bytes are limited separately: with a bufsiz of
    // 4096, one transfer of 4096 bytes both ways passes, and one more byte in either direction
    // gives EMSGSIZE.
    std::uint64_t total = 0, txTotal = 0, rxTotal = 0;
    for (unsigned i = 0; i < n; ++i) {
        const spi_ioc_transfer& t = transfers[i];
        total += t.len;
        // The total is also the return value, so it has to fit an int.
        if (total > INT_MAX)
            return fail(EMSGSIZE);
        if (t.rx_buf && (rxTotal += t.len) > setup_.bufsiz)
            return fail(EMSGSIZE);
        if (t.tx_buf && (txTotal += t.len) > setup_.bufsiz)
            return fail(EMSGSIZE);
        if (t.bits_per_word != 0 && t.bits_per_word != 8)
            return fail(EINVAL);
        if (t.tx_nbits > 1 || t.rx_nbits > 1)
            return fail(EINVAL); // dual and quad need mode bits this controller lacks
    }

    for (unsigned i = 0; i < n; ++i) {
        const spi_ioc_transfer& t = transfers[i];
        const auto* tx = reinterpret_cast<const std::uint8_t*>(static_cast<std::uintptr_t>(t.tx_buf));
        auto* rx = reinterpret_cast<std::uint8_t*>(static_cast<std::uintptr_t>(t.rx_buf));
        // Mode 0, MSB first: the card's way. Any other mode garbles every
        // bit, and the card hears no command.
        const bool cardUnderstands = (mode_ & (SPI_CPOL | SPI_CPHA | SPI_LSB_FIRST)) == 0;
        if (!cardUnderstands) {
            // The card is not clocked at all here; the reader gets fill bytes, yet the wire time
            // is still charged below.
            if (rx)
                std::memset(rx, kFill, t.len);
        } else if (tx) {
            card_.exchange(tx, rx, t.len); // the card's bulk front: whole blocks at a time
        } else {
            const std::vector<std::uint8_t> zeros(t.len, 0x00); // a null tx_buf clocks out zeros
            card_.exchange(zeros.data(), rx, t.len);
        }
        // A transfer's own speed takes precedence over the device's. The call was already charged
        // in ioctl(), so this adds bytes and wire time alone.
        wire_.account(modelled_, t.len, t.speed_hz != 0 ? t.speed_hz : speed_, false);
    }
    return static_cast<int>(total);
}

int SpidevDevice::gpioChipIoctl(unsigned long request, void* argument)
{
    switch (request) {
    case GPIO_GET_CHIPINFO_IOCTL: {
        auto& info = *static_cast<gpiochip_info*>(argument);
        info = {};
        std::strncpy(info.name, "gpiochip0", sizeof info.name - 1);
        std::strncpy(info.label, "pinctrl-bcm2835", sizeof info.label - 1);
        info.lines = setup_.chipLines;
        return 0;
    }
    case GPIO_V2_GET_LINEINFO_IOCTL: {
        auto& info = *static_cast<gpio_v2_line_info*>(argument);
        if (info.offset >= setup_.chipLines)
            return fail(EINVAL);
        // The caller passes the line number in the same structure that takes the answer, so it is
        // saved before the structure is cleared.
        const std::uint32_t offset = info.offset;
        info = {};
        info.offset = offset;
        if (const char* holder = heldBy(offset)) {
            info.flags = GPIO_V2_LINE_FLAG_USED | GPIO_V2_LINE_FLAG_OUTPUT;
            std::strncpy(info.consumer, holder, sizeof info.consumer - 1);
        } else if (requested_ && offset == setup_.csLine) {
            info.flags = GPIO_V2_LINE_FLAG_USED | GPIO_V2_LINE_FLAG_OUTPUT;
            std::strncpy(info.consumer, "mmc-bench", sizeof info.consumer - 1);
        } else {
            info.flags = GPIO_V2_LINE_FLAG_INPUT;
        }
        return 0;
    }
    case GPIO_V2_GET_LINE_IOCTL: {
        auto& r = *static_cast<gpio_v2_line_request*>(argument);
        if (r.num_lines == 0 || r.num_lines > GPIO_V2_LINES_MAX || r.config.num_attrs > GPIO_V2_LINE_NUM_ATTRS_MAX)
            return fail(EINVAL);
        if (requested_)
            return fail(EBUSY); // one request at a time is all this program makes
        std::uint64_t outputs = 0;
        std::uint64_t high = 0;
        for (std::uint32_t i = 0; i < r.num_lines; ++i) {
            if (r.offsets[i] >= setup_.chipLines)
                return fail(EINVAL);
            if (heldBy(r.offsets[i]))
                return fail(EBUSY);
            // Starts from the request's default flags; an attribute whose mask has bit i replaces
            // them for this line, and a later one overrides an earlier one.
            std::uint64_t flags = r.config.flags;
            for (std::uint32_t a = 0; a < r.config.num_attrs; ++a) {
                const auto& attr = r.config.attrs[a];
                if (!(attr.mask >> i & 1))
                    continue;
                if (attr.attr.id == GPIO_V2_LINE_ATTR_ID_FLAGS)
                    flags = attr.attr.flags;
                else if (attr.attr.id == GPIO_V2_LINE_ATTR_ID_OUTPUT_VALUES && (attr.attr.values >> i & 1))
                    high |= std::uint64_t{1} << i;
            }
            if ((flags & GPIO_V2_LINE_FLAG_INPUT) && (flags & GPIO_V2_LINE_FLAG_OUTPUT))
                return fail(EINVAL);
            if ((flags & GPIO_V2_LINE_FLAG_OUTPUT) && r.offsets[i] == setup_.csLine)
                outputs |= std::uint64_t{1} << i;
        }
        // State changes from here on, after all lines have passed, so a refused request leaves CS
        // and the card as they were.
        requested_ = true;
        csMask_ = outputs; // only an output drives the card's CS
        r.fd = kRequestFd;
        // A CS output without a high value starts low and selects the card at once; a high one
        // leaves it deselected.
        if (csMask_)
            driveChipSelect(!(high & csMask_));
        return 0;
    }
    default: return fail(ENOTTY);
    }
}

int SpidevDevice::lineIoctl(unsigned long request, void* argument)
{
    switch (request) {
    case GPIO_V2_LINE_SET_VALUES_IOCTL: {
        const auto& v = *static_cast<const gpio_v2_line_values*>(argument);
        if (v.mask == 0)
            return fail(EINVAL);
        // Writes to other lines succeed without effect. With CS at request bit 0, mask 1 and bits
        // 0 select the card, and bits 1 deselect it.
        if (v.mask & csMask_)
            driveChipSelect(!(v.bits & csMask_));
        return 0;
    }
    case GPIO_V2_LINE_GET_VALUES_IOCTL: {
        auto& v = *static_cast<gpio_v2_line_values*>(argument);
        if (v.mask == 0)
            return fail(EINVAL);
        // Reports the CS bit alone, when it was asked for and the line is high; other lines read
        // 0.
        v.bits = (csMask_ && !csLow_) ? (v.mask & csMask_) : 0;
        return 0;
    }
    default: return fail(ENOTTY);
    }
}

void SpidevDevice::driveChipSelect(bool low)
{
    // The card is told of changes of level, not of writes: setting CS low twice selects it once.
    if (low == csLow_)
        return;
    csLow_ = low;
    if (low)
        card_.select();
    else
        card_.deselect();
}

std::unique_ptr<SpiTransport> openSimSpidev(const sim::SimOptions& options)
{
    return std::make_unique<EmulatedSpidev>(options);
}

} // namespace mmc::emul
