// Linux GPIO character device, uAPI v2 (<linux/gpio.h>, stable since Linux
// 5.10): a Raspberry Pi's header, or any board's GPIO chip, as the port. The
// kernel does the line access, so the user needs only the chip's device file
// (group gpio, or a udev rule).
#include "mmcbench/gpio.h"

#include "mmcbench/pins.h"
#include "mmcbench/port_choice.h"

#include "mmcbench/device_failure.h"
#include "mmcbench/gpio_request.h"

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

// An index here is the position in GpioChoice::lines and also the bit in the line request, so the
// order must agree with the pins bits: CS 0, MOSI 1, CLK 2, MISO 3.
constexpr const char* kRoles[4] = {"CS", "MOSI", "CLK", "MISO"};

#ifdef __linux__


std::string lineList(const GpioRequest& r)
{
    std::string list;
    for (const auto& line : r.lines)
        list += (list.empty() ? "" : ",") + std::to_string(line.offset);
    return list;
}

// Request bits: the outputs at 0 to 2 in data-register order, MISO at 3.
static_assert(pins::kChipSelect == 1 << 0 && pins::kMosi == 1 << 1 && pins::kClock == 1 << 2,
              "data bits 0-2 are written to request bits 0-2 as they stand");
// MISO is requested as an input, so its bit stays out of the mask used for setting values.
constexpr std::uint64_t kOutputBits = 0x7;
constexpr std::uint64_t kMisoBit = 1u << 3;
constexpr const char* kConsumer = "mmc-bench";

std::string openFailure(const std::string& chip, int error)
{
    // ENODEV and ENXIO mean that the device file is there but no chip answers behind it; the
    // advice is the same as for a missing file.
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
std::string busyFailure(const GpioRequest& r, int chipFd, const DeviceCalls& calls)
{
    // Runs after the kernel refused the whole request, so none of these lines is held by this
    // program's own attempt. The first line found in use is reported. If the holder has let go in
    // the meantime, the loop finds nothing and the general sentence at the end is used.
    for (const auto& wanted : r.lines) {
        gpio_v2_line_info info{};
        info.offset = wanted.offset;
        // A line whose query fails is passed over: the caller is already reporting EBUSY, and a
        // second error would hide it.
        if (calls.ioctl(chipFd, GPIO_V2_GET_LINEINFO_IOCTL, &info) != 0 || !(info.flags & GPIO_V2_LINE_FLAG_USED))
            continue;
        // The name sits in a fixed array; strnlen stops at its end even if no terminator is found.
        const std::string consumer(info.consumer, strnlen(info.consumer, sizeof info.consumer));
        const std::string line = "Line " + std::to_string(wanted.offset) + " (" + wanted.role + ") of " + r.chip;
        if (consumer.empty())
            return line + " is in use by a driver or program that gives no name: free it or pick other lines.";
        // The Raspberry Pi's SPI driver names its chip selects "spi0 CS0" and so on.
        if (consumer.starts_with("spi"))
            return line + " is held by " + consumer + ", the kernel's SPI driver: " + r.spiHeldAdvice;
        return line + " is held by " + consumer + ": stop that driver or program, or pick other lines.";
    }
    return "A line of " + r.chip + " (" + lineList(r) +
           ") is in use by another driver or program: free it or pick other lines.";
}

class GpioPort final : public Port {
public:
    // Takes over both descriptors, which the destructor closes. The call table is kept as a copy,
    // but anything its functions refer to must outlive the port.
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

    GpioPort(const GpioPort&) = delete;
    GpioPort& operator=(const GpioPort&) = delete;

    void writeData(std::uint8_t value) override
    {
        // All three outputs at once; data bits 3 to 7 have no line.
        gpio_v2_line_values values{};
        // The low three bits go out unchanged: 0xF5 becomes 5, which sets CS and CLK high and MOSI
        // low in one ioctl.
        values.bits = value & kOutputBits;
        values.mask = kOutputBits;
        if (calls_.ioctl(requestFd_, GPIO_V2_LINE_SET_VALUES_IOCTL, &values) != 0)
            fail("Setting the CS, MOSI and CLK lines of ");
    }

    std::uint8_t readStatus() override
    {
        gpio_v2_line_values values{};
        values.mask = kMisoBit;
        if (calls_.ioctl(requestFd_, GPIO_V2_LINE_GET_VALUES_IOCTL, &values) != 0)
            fail("Reading the MISO line of ");
        // A high line is returned as pins::kMiso rather than as request bit 3, and the other
        // status bits read 0.
        return values.bits & kMisoBit ? pins::kMiso : 0;
    }

private:
    [[noreturn]] void fail(const char* what) const { throwAccessFailure(what, chip_, "chip"); }

    std::string chip_;
    int chipFd_;
    int requestFd_;
    DeviceCalls calls_;
};

#endif

} // namespace

#ifdef __linux__

// On success the caller owns both returned descriptors. On failure the chip is closed again before
// PortError leaves, so nothing stays open.
GpioLines requestGpioLines(const GpioRequest& r, const DeviceCalls& calls)
{
    const int chipFd = calls.open(r.chip.c_str(), O_RDWR | O_CLOEXEC);
    if (chipFd < 0)
        throw PortError(openFailure(r.chip, errno));
    // Closing may change errno, so callers save it and build their sentence before they come here.
    const auto refuse = [&](const std::string& sentence) {
        calls.close(chipFd);
        throw PortError(sentence);
    };

    gpiochip_info chipInfo{};
    // This call also shows whether the file is a GPIO chip at all: some other device file can open
    // without trouble and then answer ENOTTY or EINVAL.
    if (calls.ioctl(chipFd, GPIO_GET_CHIPINFO_IOCTL, &chipInfo) != 0) {
        const int error = errno;
        if (error == ENOTTY || error == EINVAL)
            refuse(r.chip + " is not a GPIO chip: name one of the /dev/gpiochipN devices.");
        refuse("Cannot read the line count of " + r.chip + " (GPIO_GET_CHIPINFO_IOCTL): " + systemText(error) + ".");
    }
    for (const auto& line : r.lines) {
        if (line.offset < chipInfo.lines)
            continue;
        const std::string count = std::to_string(chipInfo.lines);
        refuse("Line " + std::to_string(line.offset) + " (" + line.role + ") is past the end of " + r.chip +
               ", which has " + count + " lines" +
               (chipInfo.lines > 0 ? " (0 to " + std::to_string(chipInfo.lines - 1) + "): pick lines below " + count
                                   : ": name another chip") +
               ".");
    }

    // One request: the defaults make every line an output, driven low from the
    // start like the line reset; an attribute turns the inputs into pulled-up ones.
    gpio_v2_line_request request{};
    // The position i in r.lines, not the chip's line number, becomes bit i in the masks below and
    // in later value calls.
    for (std::size_t i = 0; i < r.lines.size(); ++i)
        request.offsets[i] = r.lines[i].offset;
    request.num_lines = static_cast<std::uint32_t>(r.lines.size());
    // The request starts zeroed and the copy stops one byte short, so the name stays terminated.
    std::strncpy(request.consumer, kConsumer, sizeof request.consumer - 1);
    request.config.flags = GPIO_V2_LINE_FLAG_OUTPUT;
    // One bit per requested line: four lines give 0xF, and with MISO (0x8) as the input the output
    // mask below comes to 0x7. The shift needs fewer than 64 lines.
    const std::uint64_t all = (std::uint64_t{1} << r.lines.size()) - 1;
    unsigned attr = 0;
    // Without inputs this slot is left to the output values, so num_attrs ends as 1 or 2 with no
    // gap in the array.
    if (r.inputs != 0) {
        request.config.attrs[attr].attr.id = GPIO_V2_LINE_ATTR_ID_FLAGS;
        // These flags replace the default ones for the masked lines, so an input does not keep the
        // output flag as well. The pull-up makes an undriven line read high.
        request.config.attrs[attr].attr.flags = GPIO_V2_LINE_FLAG_INPUT | GPIO_V2_LINE_FLAG_BIAS_PULL_UP;
        request.config.attrs[attr].mask = r.inputs;
        ++attr;
    }
    request.config.attrs[attr].attr.id = GPIO_V2_LINE_ATTR_ID_OUTPUT_VALUES;
    request.config.attrs[attr].attr.values = 0;
    request.config.attrs[attr].mask = all & ~r.inputs;
    request.config.num_attrs = attr + 1;
    if (calls.ioctl(chipFd, GPIO_V2_GET_LINE_IOCTL, &request) != 0) {
        const int error = errno;
        // busyFailure still queries the chip through chipFd; its sentence is complete before
        // refuse closes the descriptor.
        if (error == EBUSY)
            refuse(busyFailure(r, chipFd, calls));
        refuse("Cannot request lines " + lineList(r) + " of " + r.chip + ": " + systemText(error) +
               "; check that the chip can " + r.needs + ".");
    }
    return {chipFd, request.fd};
}

#endif

std::string gpioChipPath(std::string_view text)
{
    // A bare number is short for the numbered chip, so "4" gives "/dev/gpiochip4"; other text is
    // passed on unchanged as the path.
    if (const auto number = decimal(text))
        return "/dev/gpiochip" + std::to_string(*number);
    return std::string(text);
}

GpioChoice parseGpioChoice(std::string_view rest)
{
    // Starts from the defaults and replaces just the parts the text gives: ":4" changes the chip
    // and keeps the lines, ":8,10,11,9" does the reverse.
    GpioChoice choice;
    if (rest.empty())
        return choice;
    if (rest.front() != ':')
        throw PortTextError{"has no colon before its chip or lines"};
    const std::string_view value = rest.substr(1);

    // CHIP, CS,MOSI,CLK,MISO or CHIP:CS,MOSI,CLK,MISO.
    std::string_view chip = value;
    std::optional<std::string_view> lines;
    // Splitting at the last colon keeps a chip path that itself contains colons in one piece:
    // "4:8,10,11,9" gives chip "4" and lines "8,10,11,9". A trailing colon leaves an empty line
    // list, which is refused below.
    if (const auto colon = value.rfind(':'); colon != std::string_view::npos) {
        chip = value.substr(0, colon);
        lines = value.substr(colon + 1);
        if (chip.empty())
            throw PortTextError{"names no chip before its lines"};
    } else if (value.find(',') != std::string_view::npos) {
        // A comma without a colon means lines alone, and the emptied chip keeps the default. A
        // lone number has no comma and is taken as a chip.
        chip = {};
        lines = value;
    } else if (chip.empty()) {
        throw PortTextError{"names no chip or lines after the colon"};
    }

    if (!chip.empty())
        choice.chip = gpioChipPath(chip);
    if (lines) {
        std::size_t n = 0;
        std::string_view list = *lines;
        while (true) {
            const auto comma = list.find(',');
            const auto number = decimal(list.substr(0, comma));
            // The count is tested before the number is stored, so a fifth number is refused
            // instead of being written past the array. Too few, such as "8,10,11", leave the loop
            // with n at 3 and fail the check after it.
            if (!number || n == choice.lines.size())
                throw PortTextError{"does not give its lines as four line numbers CS,MOSI,CLK,MISO"};
            choice.lines[n++] = *number;
            if (comma == std::string_view::npos)
                break;
            list.remove_prefix(comma + 1);
        }
        if (n != choice.lines.size())
            throw PortTextError{"does not give its lines as four line numbers CS,MOSI,CLK,MISO"};
    }
    return choice;
}

std::unique_ptr<Port> openGpio(const GpioChoice& choice) { return openGpio(choice, systemDeviceCalls()); }

std::unique_ptr<Port> openGpio(const GpioChoice& choice, const DeviceCalls& calls)
{
    for (std::size_t i = 0; i < choice.lines.size(); ++i)
        for (std::size_t j = i + 1; j < choice.lines.size(); ++j)
            if (choice.lines[i] == choice.lines[j])
                throw PortError("Line " + std::to_string(choice.lines[i]) + " of " + choice.chip + " is named for both " +
                                kRoles[i] + " and " + kRoles[j] + ": give four different lines for CS, MOSI, CLK and MISO.");
#ifdef __linux__
    GpioRequest request;
    request.chip = choice.chip;
    for (std::size_t i = 0; i < choice.lines.size(); ++i)
        request.lines.push_back({choice.lines[i], kRoles[i]});
    request.inputs = kMisoBit;
    request.spiHeldAdvice = "turn it off (dtparam=spi=off in config.txt, then reboot) or pick other lines.";
    request.needs = "drive them as outputs and pull MISO up";
    const GpioLines lines = requestGpioLines(request, calls);
    return std::make_unique<GpioPort>(choice.chip, lines.chipFd, lines.requestFd, calls);
#else
    (void)calls;
    throw PortError("The gpio backend (" + choice.chip + ") needs Linux; use --port sim.");
#endif
}

void listGpio(const ListCalls& calls, std::vector<ListedPort>& out)
{
    for (const std::string& path : calls.files("/dev", "gpiochip")) {
        // A chip that cannot be accessed is still listed, with the problem as its third text. An
        // accessible chip that gives no information is listed as plain "GPIO chip"; otherwise the
        // text reads like "GPIO chip pinctrl-bcm2835, 54 lines".
        const int error = calls.access(path);
        std::string what = "GPIO chip";
        // Without permission the chip cannot be asked: its label stays unknown.
        if (const auto info = error == 0 ? calls.gpioChip(path) : std::nullopt)
            what += " " + (info->label.empty() ? std::string("without a label") : info->label) + ", " +
                    std::to_string(info->lines) + " lines";
        out.push_back({"gpio:" + path, what, error == 0 ? std::string() : accessProblem(path, error)});
    }
}

} // namespace mmc
