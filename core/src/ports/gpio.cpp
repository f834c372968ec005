// Linux GPIO character device, uAPI v2 (<linux/gpio.h>, stable since Linux
// 5.10): a Raspberry Pi's header, or any board's GPIO chip, as the port. The
// kernel does the line access, so the user needs only the chip's device file
// (group gpio, or a udev rule).
#include "mmcbench/backends.h"

#include "mmcbench/pins.h"
#include "mmcbench/port_choice.h"

#include "device_failure.h"

#include <cerrno>
#include <charconv>
#include <cstring>
#include <optional>

#ifdef __linux__
#include <fcntl.h>
#include <linux/gpio.h>
#include <sys/ioctl.h>
#endif

namespace mmc {

namespace {

// The index is the role's place in GpioChoice::lines, and so also its place in the request's
// offsets and its bit in the value masks. Reordering one of these alone would swap signals or name
// the wrong role in a message.
constexpr const char* kRoles[4] = {"CS", "MOSI", "CLK", "MISO"};

// Plain decimal digits that fit 32 bits; nothing else.
std::optional<std::uint32_t> decimal(std::string_view text)
{
    // from_chars takes no leading space and, for an unsigned type, no sign. The end check refuses
    // trailing text such as "12a", and 4294967296 fails with an out-of-range error. Leading zeros
    // pass: "007" gives 7.
    std::uint32_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

#ifdef __linux__

std::string systemText(int error) { return std::strerror(error); }

std::string lineList(const GpioChoice& choice)
{
    std::string list;
    for (const auto line : choice.lines)
        list += (list.empty() ? "" : ",") + std::to_string(line);
    return list;
}

// Request bits: the outputs at 0 to 2 in data-register order, MISO at 3.
static_assert(pins::kChipSelect == 1 << 0 && pins::kMosi == 1 << 1 && pins::kClock == 1 << 2,
              "data bits 0-2 are written to request bits 0-2 as they stand");
// Serves both as the mask for each write and as the set of lines given a starting level in
// openGpio.
constexpr std::uint64_t kOutputBits = 0x7;
constexpr std::uint64_t kMisoBit = 1u << 3;
// The kernel shows this name as the holder of the lines, so another program refused with EBUSY can
// tell who has them.
constexpr const char* kConsumer = "mmc-bench";

std::string openFailure(const std::string& chip, int error)
{
    // The error is passed in as a number because errno may change while a message is being built.
    // Errors that have no advice of their own carry the system's text.
    switch (error) {
    case ENOENT:
    case ENODEV:
    case ENXIO:
        return "There is no GPIO chip " + chip + ": name one of the /dev/gpiochipN devices (ls /dev/gpiochip*).";
    case EACCES:
    case EPERM:
        return "No permission to open " + chip + ": add your user to the group gpio (usermod -aG gpio USER) and log in "
               "again, or install a udev rule with TAG+=\"uaccess\" for /dev/gpiochip* such as the packaged "
               "60-mmc-bench.rules.";
    default:
        return "Cannot open " + chip + ": " + systemText(error) + ".";
    }
}

// The sentence for a request refused with EBUSY: who holds which line, as
// the kernel reports it, and how to free it.
std::string busyFailure(const GpioChoice& choice, int chipFd, const DeviceCalls& calls)
{
    // EBUSY does not say which line is taken, so each is asked for in turn and the first one in
    // use is reported. A line whose query fails is skipped; if none can be named, the general
    // sentence at the end lists all four. The chip must still be open here.
    for (std::size_t i = 0; i < choice.lines.size(); ++i) {
        gpio_v2_line_info info{};
        info.offset = choice.lines[i];
        if (calls.ioctl(chipFd, GPIO_V2_GET_LINEINFO_IOCTL, &info) != 0 || !(info.flags & GPIO_V2_LINE_FLAG_USED))
            continue;
        // The name sits in a fixed-size array, so strnlen keeps the read inside it even if no
        // terminator is found.
        const std::string consumer(info.consumer, strnlen(info.consumer, sizeof info.consumer));
        const std::string line = "Line " + std::to_string(choice.lines[i]) + " (" + kRoles[i] + ") of " + choice.chip;
        if (consumer.empty())
            return line + " is in use by a driver or program that gives no name: free it or pick other lines.";
        // The Raspberry Pi's SPI driver names its chip selects "spi0 CS0" and so on.
        if (consumer.starts_with("spi"))
            return line + " is held by " + consumer + ", the kernel's SPI driver: turn it off (dtparam=spi=off in "
                   "config.txt, then reboot) or pick other lines.";
        return line + " is held by " + consumer + ": stop that driver or program, or pick other lines.";
    }
    return "A line of " + choice.chip + " (" + lineList(choice) +
           ") is in use by another driver or program: free it or pick other lines.";
}

// Owns both descriptors from construction on and closes them in its destructor. The lines belong
// to requestFd_, which serves the reads and writes; chipFd_ is only kept and closed.
class GpioPort final : public Port {
public:
    GpioPort(std::string chip, int chipFd, int requestFd, const DeviceCalls& calls)
        : chip_(std::move(chip)), chipFd_(chipFd), requestFd_(requestFd), calls_(calls)
    {
    }

    ~GpioPort() override
    {
        // Closing the request hands the lines back; nothing to report now.
        calls_.close(requestFd_);
        calls_.close(chipFd_);
    }

    // A copy would close the same two descriptors a second time.
    GpioPort(const GpioPort&) = delete;
    GpioPort& operator=(const GpioPort&) = delete;

    void writeData(std::uint8_t value) override
    {
        // All three outputs at once; data bits 3 to 7 have no line.
        gpio_v2_line_values values{};
        // For example 0xFD becomes 0x5: CS and CLK high, MOSI low. The mask names all three lines,
        // so a 0 bit drives its line low instead of leaving it as it was.
        values.bits = value & kOutputBits;
        values.mask = kOutputBits;
        if (calls_.ioctl(requestFd_, GPIO_V2_LINE_SET_VALUES_IOCTL, &values) != 0)
            fail("Setting the CS, MOSI and CLK lines of ");
    }

    std::uint8_t readStatus() override
    {
        gpio_v2_line_values values{};
        // The mask selects the lines to read; only MISO is asked for.
        values.mask = kMisoBit;
        if (calls_.ioctl(requestFd_, GPIO_V2_LINE_GET_VALUES_IOCTL, &values) != 0)
            fail("Reading the MISO line of ");
        // The request's bit 3 is translated to the MISO bit of the status register, which is where
        // callers of the port look for it. The other status bits read as 0.
        return values.bits & kMisoBit ? pins::kMiso : 0;
    }

private:
    // The message is made from errno, so this must follow the failed ioctl directly, with no call
    // between them that could change it.
    [[noreturn]] void fail(const char* what) const { throwAccessFailure(what, chip_, "chip"); }

    std::string chip_;
    int chipFd_;
    int requestFd_;
    // Held by value, so the port does not need the caller's object to live as long as it does.
    DeviceCalls calls_;
};

#endif

} // namespace

GpioChoice parseGpioChoice(std::string_view rest)
{
    // The choice starts with GpioChoice's defaults, and a part that the text leaves out keeps
    // them: ":4" changes only the chip, ":8,10,11,9" only the lines.
    GpioChoice choice;
    if (rest.empty())
        return choice;
    if (rest.front() != ':')
        throw PortTextError{"has no colon before its chip or lines"};
    const std::string_view value = rest.substr(1);

    // CHIP, CS,MOSI,CLK,MISO or CHIP:CS,MOSI,CLK,MISO.
    std::string_view chip = value;
    std::optional<std::string_view> lines;
    // The last colon splits, so a chip path with colons of its own stays whole when lines follow
    // it. ":0:8,10,11,9" gives chip "0" and lines "8,10,11,9".
    if (const auto colon = value.rfind(':'); colon != std::string_view::npos) {
        chip = value.substr(0, colon);
        lines = value.substr(colon + 1);
        if (chip.empty())
            throw PortTextError{"names no chip before its lines"};
    } else if (value.find(',') != std::string_view::npos) {
        // A comma without a colon means lines alone. The chip is emptied so that the default chip
        // stays in the choice.
        chip = {};
        lines = value;
    } else if (chip.empty()) {
        throw PortTextError{"names no chip or lines after the colon"};
    }

    if (!chip.empty()) {
        // A bare number is short for the device: "4" gives /dev/gpiochip4. Other text is taken as
        // a path as it stands, and only opening it shows whether it exists.
        if (const auto number = decimal(chip))
            choice.chip = "/dev/gpiochip" + std::to_string(*number);
        else
            choice.chip = std::string(chip);
    }
    if (lines) {
        std::size_t n = 0;
        std::string_view list = *lines;
        while (true) {
            const auto comma = list.find(',');
            const auto number = decimal(list.substr(0, comma));
            // The count is checked before the store, so a fifth number is refused instead of being
            // written past the array. An empty piece, as after the last comma in "8,10,11,9,", is
            // refused by decimal.
            if (!number || n == choice.lines.size())
                throw PortTextError{"does not give its lines as four line numbers CS,MOSI,CLK,MISO"};
            choice.lines[n++] = *number;
            if (comma == std::string_view::npos)
                break;
            list.remove_prefix(comma + 1);
        }
        // Catches a list that ends early, such as "8,10,11".
        if (n != choice.lines.size())
            throw PortTextError{"does not give its lines as four line numbers CS,MOSI,CLK,MISO"};
    }
    return choice;
}

std::unique_ptr<Port> openGpio(const GpioChoice& choice) { return openGpio(choice, systemDeviceCalls()); }

std::unique_ptr<Port> openGpio(const GpioChoice& choice, const DeviceCalls& calls)
{
    // Checked before the device is touched, so the user reads which two roles clash instead of a
    // bare error from the kernel.
    for (std::size_t i = 0; i < choice.lines.size(); ++i)
        for (std::size_t j = i + 1; j < choice.lines.size(); ++j)
            if (choice.lines[i] == choice.lines[j])
                throw PortError("Line " + std::to_string(choice.lines[i]) + " of " + choice.chip + " is named for both " +
                                kRoles[i] + " and " + kRoles[j] + ": give four different lines for CS, MOSI, CLK and MISO.");
#ifdef __linux__
    // O_CLOEXEC keeps the descriptor from passing to programs this process starts.
    const int chipFd = calls.open(choice.chip.c_str(), O_RDWR | O_CLOEXEC);
    if (chipFd < 0)
        throw PortError(openFailure(choice.chip, errno));
    // No GpioPort owns the chip yet, so each refusal after the open has to close it here before
    // throwing. The sentence is complete by then, so the close cannot disturb an errno it was made
    // from.
    const auto refuse = [&](const std::string& sentence) {
        calls.close(chipFd);
        throw PortError(sentence);
    };

    gpiochip_info chipInfo{};
    if (calls.ioctl(chipFd, GPIO_GET_CHIPINFO_IOCTL, &chipInfo) != 0) {
        // Saved at once, since building the strings below may change errno.
        const int error = errno;
        // These are the answers of a device that opens but does not know this ioctl, so the path
        // is at fault and not the access.
        if (error == ENOTTY || error == EINVAL)
            refuse(choice.chip + " is not a GPIO chip: name one of the /dev/gpiochipN devices.");
        refuse("Cannot read the line count of " + choice.chip + " (GPIO_GET_CHIPINFO_IOCTL): " + systemText(error) + ".");
    }
    for (std::size_t i = 0; i < choice.lines.size(); ++i) {
        // Lines count from 0, so a number equal to the count is already past the end: with 54
        // lines, 53 is the last.
        if (choice.lines[i] < chipInfo.lines)
            continue;
        // The message leaves out the range when the count is 0, where lines - 1 would wrap around
        // to 4294967295.
        const std::string count = std::to_string(chipInfo.lines);
        refuse("Line " + std::to_string(choice.lines[i]) + " (" + kRoles[i] + ") is past the end of " + choice.chip +
               ", which has " + count + " lines" +
               (chipInfo.lines > 0 ? " (0 to " + std::to_string(chipInfo.lines - 1) + "): pick lines below " + count
                                   : ": name another chip") +
               ".");
    }

    // One request: the defaults make every line an output, driven low from the
    // start like the line reset; an attribute turns MISO into a pulled-up input.
    gpio_v2_line_request request{};
    // A line's index in offsets is its bit in the masks and values below, which is why MISO has to
    // be the fourth.
    for (std::size_t i = 0; i < choice.lines.size(); ++i)
        request.offsets[i] = choice.lines[i];
    request.num_lines = choice.lines.size();
    // Copying at most size - 1 bytes into the zeroed request leaves a terminator in place.
    std::strncpy(request.consumer, kConsumer, sizeof request.consumer - 1);
    request.config.flags = GPIO_V2_LINE_FLAG_OUTPUT;
    request.config.attrs[0].attr.id = GPIO_V2_LINE_ATTR_ID_FLAGS;
    // For the lines in its mask, a flags attribute replaces config.flags as a whole, so MISO does
    // not keep the output flag. Flags and values share a union, and the id says which one is
    // meant.
    request.config.attrs[0].attr.flags = GPIO_V2_LINE_FLAG_INPUT | GPIO_V2_LINE_FLAG_BIAS_PULL_UP;
    request.config.attrs[0].mask = kMisoBit;
    request.config.attrs[1].attr.id = GPIO_V2_LINE_ATTR_ID_OUTPUT_VALUES;
    request.config.attrs[1].attr.values = 0;
    request.config.attrs[1].mask = kOutputBits;
    // The kernel reads only this many entries of attrs, so an added attribute must be counted
    // here.
    request.config.num_attrs = 2;
    if (calls.ioctl(chipFd, GPIO_V2_GET_LINE_IOCTL, &request) != 0) {
        const int error = errno;
        // busyFailure queries the chip while the argument is built, before refuse closes it.
        if (error == EBUSY)
            refuse(busyFailure(choice, chipFd, calls));
        refuse("Cannot request lines " + lineList(choice) + " of " + choice.chip + ": " + systemText(error) +
               "; check that the chip can drive them as outputs and pull MISO up.");
    }
    // The kernel has put the new request's descriptor in request.fd; the port now takes over both
    // descriptors.
    return std::make_unique<GpioPort>(choice.chip, chipFd, request.fd, calls);
#else
    (void)calls;
    throw PortError("The gpio backend (" + choice.chip + ") needs Linux; use --port sim.");
#endif
}

} // namespace mmc
