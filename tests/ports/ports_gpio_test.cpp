// The gpio backend on a fake GPIO chip: the one line request it makes, one
// ioctl per access with the right bits, and the sentence for each way of
// failing.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <linux/gpio.h>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "fake_device.h"
#include "mmcbench/gpio.h"

namespace {

// What the fake chip saw and how it is told to fail (0: succeed).
struct FakeChip : fakes::DeviceFile {
    // The errno fields here cover the ioctls only: this one fails CHIPINFO, requestErrno fails
    // GET_LINE, and accessErrno fails both value ioctls. A failing open is set through openErrno,
    // which comes from the base.
    int chipInfoErrno = 0;
    int requestErrno = 0;
    int accessErrno = 0;
    // Above every offset in kChoice, whose highest is 19, so the past-the-end refusal appears only
    // in rows that lower this count.
    std::uint32_t lineCount = 54;
    std::map<std::uint32_t, std::string> heldBy; // lines in use, by consumer
    // The request as the backend passed it in, kept even when the fake then refuses it.
    gpio_v2_line_request request{};
    std::vector<gpio_v2_line_values> sets;
    std::vector<std::uint64_t> getMasks;
    std::uint64_t levels = 0; // what the requested lines read, by request bit
};

// The fake functions below are plain functions and reach their state through this global. SetUp
// replaces it whole, so neither recorded calls nor faults pass from one test to the next.
FakeChip chip;
// The two descriptors differ so that a recorded call shows whether it went to the chip or to the
// line request.
constexpr int kChipFd = 5;
constexpr int kRequestFd = 9;

using fakes::fail;

// The line request fails busy, the lines held by these consumers.
void heldBy(std::map<std::uint32_t, std::string> consumers)
{
    // Both parts are needed together: a successful open makes no LINEINFO call, so the holders'
    // names are looked up only after GET_LINE has failed.
    chip.requestErrno = EBUSY;
    chip.heldBy = std::move(consumers);
}

int fakeOpen(const char* path, int flags) { return chip.open(path, flags, kChipFd); }

int fakeIoctl(int fd, unsigned long request, void* argument)
{
    // Recorded before any fault is applied, so a refused call still appears in chip.calls.
    chip.calls.push_back({fakes::ioctlName(request, {{GPIO_GET_CHIPINFO_IOCTL, "CHIPINFO"},
                                                     {GPIO_V2_GET_LINEINFO_IOCTL, "LINEINFO"},
                                                     {GPIO_V2_GET_LINE_IOCTL, "GET_LINE"},
                                                     {GPIO_V2_LINE_SET_VALUES_IOCTL, "SET_VALUES"},
                                                     {GPIO_V2_LINE_GET_VALUES_IOCTL, "GET_VALUES"}}),
                          fd});
    switch (request) {
    case GPIO_GET_CHIPINFO_IOCTL: {
        if (chip.chipInfoErrno)
            return fail(chip.chipInfoErrno);
        auto& info = *static_cast<gpiochip_info*>(argument);
        // The same name whichever path was opened. The expected messages say /dev/gpiochip1, so
        // they must take the name from the chosen path and not from here.
        std::strcpy(info.name, "gpiochip0");
        info.lines = chip.lineCount;
        return 0;
    }
    case GPIO_V2_GET_LINEINFO_IOCTL: {
        auto& info = *static_cast<gpio_v2_line_info*>(argument);
        // A line absent from heldBy leaves the flags as the caller passed them in, so it reads as
        // free when the caller cleared the struct.
        if (const auto it = chip.heldBy.find(info.offset); it != chip.heldBy.end()) {
            info.flags = GPIO_V2_LINE_FLAG_USED | GPIO_V2_LINE_FLAG_OUTPUT;
            // An empty name copies only zeros while the USED flag is set; that is how the "held
            // without a name" row arises.
            std::strncpy(info.consumer, it->second.c_str(), sizeof info.consumer - 1);
        }
        return 0;
    }
    case GPIO_V2_GET_LINE_IOCTL: {
        auto& request = *static_cast<gpio_v2_line_request*>(argument);
        // Copied before the descriptor is filled in and before the fault check, so chip.request
        // holds just what was asked.
        chip.request = request;
        if (chip.requestErrno)
            return fail(chip.requestErrno);
        // The kernel hands the new descriptor back inside the struct; the return value only says
        // that the call worked.
        request.fd = kRequestFd;
        return 0;
    }
    case GPIO_V2_LINE_SET_VALUES_IOCTL:
        // Checked before recording, so chip.sets holds successful writes only and stays empty when
        // access fails.
        if (chip.accessErrno)
            return fail(chip.accessErrno);
        chip.sets.push_back(*static_cast<gpio_v2_line_values*>(argument));
        return 0;
    case GPIO_V2_LINE_GET_VALUES_IOCTL: {
        if (chip.accessErrno)
            return fail(chip.accessErrno);
        auto& values = *static_cast<gpio_v2_line_values*>(argument);
        chip.getMasks.push_back(values.mask);
        // Only the lines named in the mask are answered: levels 0xF with mask 0x8 give 0x8.
        values.bits = chip.levels & values.mask;
        return 0;
    }
    // ENOTTY is what the kernel answers for an ioctl the device does not know, so a request the
    // fake does not model fails instead of passing unnoticed.
    default: return fail(ENOTTY);
    }
}

int fakeClose(int fd) { return chip.close(fd); }

const mmc::DeviceCalls kFakeCalls{fakeOpen, fakeIoctl, fakeClose};

const mmc::GpioChoice kChoice{"/dev/gpiochip1", {5, 6, 13, 19}};

using Calls = std::vector<FakeChip::Call>;

// A line's settings as the kernel reads the request: the first attribute
// whose mask names the line wins over the request's defaults.
std::uint64_t lineFlags(const gpio_v2_line_request& r, unsigned line)
{
    for (unsigned i = 0; i < r.config.num_attrs; ++i)
        if (r.config.attrs[i].attr.id == GPIO_V2_LINE_ATTR_ID_FLAGS && (r.config.attrs[i].mask >> line & 1))
            return r.config.attrs[i].attr.flags;
    return r.config.flags;
}

std::optional<bool> initialValue(const gpio_v2_line_request& r, unsigned line)
{
    for (unsigned i = 0; i < r.config.num_attrs; ++i)
        if (r.config.attrs[i].attr.id == GPIO_V2_LINE_ATTR_ID_OUTPUT_VALUES && (r.config.attrs[i].mask >> line & 1))
            return (r.config.attrs[i].attr.values >> line & 1) != 0;
    return std::nullopt;
}

class GpioTest : public testing::Test {
protected:
    // The table tests also call this by hand before each row, since gtest runs it just once per
    // test.
    void SetUp() override { chip = FakeChip{}; }

    // The message of the PortError that opening throws, or "" when it opens.
    static std::string openError(const mmc::GpioChoice& choice = kChoice)
    {
        // The opened port is not kept, so after a successful open it is destroyed at once and its
        // closes are recorded too.
        return fakes::refusal([&] { mmc::openGpio(choice, kFakeCalls); });
    }
};

TEST_F(GpioTest, OneRequestOfThreeLowOutputsAndAPulledUpInput)
{
    auto port = mmc::openGpio(kChoice, kFakeCalls);
    EXPECT_EQ(chip.openedPath, "/dev/gpiochip1");
    EXPECT_EQ(chip.openedFlags, O_RDWR | O_CLOEXEC);
    // The list is compared whole, so an additional ioctl at open, such as a LINEINFO for each
    // line, fails here.
    EXPECT_EQ(chip.calls, (Calls{{"open"}, {"CHIPINFO", kChipFd}, {"GET_LINE", kChipFd}}));

    const gpio_v2_line_request& r = chip.request;
    // Stops the test on a wrong count, because the next check reads four offsets.
    ASSERT_EQ(r.num_lines, 4u);
    EXPECT_EQ((std::vector<std::uint32_t>(r.offsets, r.offsets + 4)), (std::vector<std::uint32_t>{5, 6, 13, 19}));
    EXPECT_STREQ(r.consumer, "mmc-bench");
    // attrs has room for this many entries, and the lookups below run up to num_attrs.
    EXPECT_LE(r.config.num_attrs, unsigned(GPIO_V2_LINE_NUM_ATTRS_MAX));
    for (unsigned line = 0; line < 3; ++line) {
        SCOPED_TRACE("request line " + std::to_string(line));
        // The lookup resolves attributes over defaults, so the backend may put a setting in either
        // place as long as the line ends up with it.
        EXPECT_EQ(lineFlags(r, line), GPIO_V2_LINE_FLAG_OUTPUT);
        // A line without an initial value yields an empty optional and fails, so low has to be
        // asked for explicitly.
        EXPECT_EQ(initialValue(r, line), std::optional<bool>(false));
    }
    EXPECT_EQ(lineFlags(r, 3), GPIO_V2_LINE_FLAG_INPUT | GPIO_V2_LINE_FLAG_BIAS_PULL_UP);
    // Reserved fields stay zero, as the kernel demands.
    const gpio_v2_line_request zero{};
    EXPECT_EQ(std::memcmp(r.padding, zero.padding, sizeof r.padding), 0);
    EXPECT_EQ(std::memcmp(r.config.padding, zero.config.padding, sizeof r.config.padding), 0);
    for (unsigned i = 0; i < r.config.num_attrs; ++i)
        EXPECT_EQ(r.config.attrs[i].attr.padding, 0u);

    chip.calls.clear();
    port.reset();
    // The line request is given back before the chip it came from.
    EXPECT_EQ(chip.calls, (Calls{{"close", kRequestFd}, {"close", kChipFd}}));
}

TEST_F(GpioTest, EachWriteIsOneSetOfTheThreeOutputs)
{
    auto port = mmc::openGpio(kChoice, kFakeCalls);
    struct Case {
        std::uint8_t data;
        std::uint64_t bits; // CS bit 0, MOSI bit 1, CLK bit 2
    };
    // Data bits 3 to 7 have no line.
    const Case cases[] = {{0x00, 0}, {0x01, 1}, {0x02, 2}, {0x04, 4}, {0x05, 5}, {0x07, 7}, {0xF8, 0}, {0xFF, 7}};
    // Bit n of the data goes to request bit n for the lowest three: 0x05 sets CS and CLK, and 0xF8
    // sets nothing because 0xF8 & 7 is 0.
    for (const Case& c : cases) {
        chip.calls.clear();
        chip.sets.clear();
        port->writeData(c.data);
        SCOPED_TRACE("data " + std::to_string(c.data));
        EXPECT_EQ(chip.calls, (Calls{{"SET_VALUES", kRequestFd}}));
        ASSERT_EQ(chip.sets.size(), 1u);
        // The mask covers all three outputs even when data is 0x00, so a zero bit drives its line
        // low instead of leaving it as it was.
        EXPECT_EQ(chip.sets[0].mask, 7u);
        EXPECT_EQ(chip.sets[0].bits, c.bits);
    }
}

TEST_F(GpioTest, EachReadIsOneGetOfMisoIntoStatusBit4)
{
    auto port = mmc::openGpio(kChoice, kFakeCalls);
    struct Case {
        std::uint64_t levels; // request bits 0-2 outputs, 3 MISO
        std::uint8_t status;
    };
    // MISO moves from request bit 3 to status bit 4, so 0x8 becomes 0x10. Levels 0x7, with all
    // outputs high and MISO low, must read 0x00: the outputs do not leak into the status.
    for (const Case c : {Case{0x8, 0x10}, Case{0x0, 0x00}, Case{0x7, 0x00}, Case{0xF, 0x10}}) {
        chip.calls.clear();
        chip.getMasks.clear();
        chip.levels = c.levels;
        EXPECT_EQ(port->readStatus(), c.status) << "levels " << c.levels;
        EXPECT_EQ(chip.calls, (Calls{{"GET_VALUES", kRequestFd}}));
        EXPECT_EQ(chip.getMasks, (std::vector<std::uint64_t>{0x8}));
    }
}

TEST_F(GpioTest, EachStartFailureSaysWhatToDo)
{
    struct Case {
        const char* what;
        // A plain function pointer is enough because the lambdas capture nothing and change the
        // global chip.
        void (*arrange)();
        mmc::GpioChoice choice;
        const char* expected;
    };
    const mmc::GpioChoice pi{"/dev/gpiochip0", {8, 10, 11, 9}};
    // Some rows sit on an edge. With 19 lines the highest offset is 18, so 5, 6 and 13 pass and 19
    // is the one refused; with 0 lines the first, 5, already fails. Where 13 and 19 are both held,
    // the message names the first in CS, MOSI, CLK, MISO order.
    const Case cases[] = {
        {"no chip", [] { chip.openErrno = ENOENT; }, kChoice,
         "There is no GPIO chip /dev/gpiochip1: name one of the /dev/gpiochipN devices (ls /dev/gpiochip*)."},
        {"no permission", [] { chip.openErrno = EACCES; }, kChoice,
         "No permission to open /dev/gpiochip1: add your user to the group gpio (usermod -aG gpio USER) and log in "
         "again, or install a udev rule with TAG+=\"uaccess\" for /dev/gpiochip* such as the packaged "
         "60-mmc-bench.rules."},
        {"other open error", [] { chip.openErrno = EIO; }, kChoice, "Cannot open /dev/gpiochip1: Input/output error."},
        {"not a chip", [] { chip.chipInfoErrno = ENOTTY; }, kChoice,
         "/dev/gpiochip1 is not a GPIO chip: name one of the /dev/gpiochipN devices."},
        {"chip info fails", [] { chip.chipInfoErrno = EIO; }, kChoice,
         "Cannot read the line count of /dev/gpiochip1 (GPIO_GET_CHIPINFO_IOCTL): Input/output error."},
        {"line past the end", [] { chip.lineCount = 19; }, kChoice,
         "Line 19 (MISO) is past the end of /dev/gpiochip1, which has 19 lines (0 to 18): pick lines below 19."},
        {"chip without lines", [] { chip.lineCount = 0; }, kChoice,
         "Line 5 (CS) is past the end of /dev/gpiochip1, which has 0 lines: name another chip."},
        {"held by the SPI driver",
         [] { heldBy({{8, "spi0 CS0"}}); }, pi,
         "Line 8 (CS) of /dev/gpiochip0 is held by spi0 CS0, the kernel's SPI driver: turn it off (dtparam=spi=off in "
         "config.txt, then reboot) or pick other lines."},
        {"held by another consumer",
         [] { heldBy({{13, "gpio-keys"}, {19, "other"}}); }, kChoice, "Line 13 (CLK) of /dev/gpiochip1 is held by gpio-keys: stop that driver or program, or pick other lines."},
        {"held without a name",
         [] { heldBy({{6, ""}}); }, kChoice,
         "Line 6 (MOSI) of /dev/gpiochip1 is in use by a driver or program that gives no name: free it or pick other "
         "lines."},
        {"busy, holder unknown", [] { chip.requestErrno = EBUSY; }, kChoice,
         "A line of /dev/gpiochip1 (5,6,13,19) is in use by another driver or program: free it or pick other lines."},
        {"request refused", [] { chip.requestErrno = EINVAL; }, kChoice,
         "Cannot request lines 5,6,13,19 of /dev/gpiochip1: Invalid argument; check that the chip can drive them as "
         "outputs and pull MISO up."},
    };
    for (const Case& c : cases) {
        // Clears the fault of the row before; it must come before arrange, or it would wipe the
        // new one too.
        SetUp();
        c.arrange();
        SCOPED_TRACE(c.what);
        EXPECT_EQ(openError(c.choice), c.expected);
        // A chip that was opened is closed again; no line request is left behind.
        if (chip.openErrno)
            EXPECT_EQ(chip.calls, (Calls{{"open"}}));
        else
            EXPECT_EQ(chip.calls.back(), (FakeChip::Call{"close", kChipFd}));
        // No row gets as far as a granted line request, so kRequestFd was never handed out and
        // closing it would be wrong.
        EXPECT_EQ(std::count(chip.calls.begin(), chip.calls.end(), FakeChip::Call{"close", kRequestFd}), 0);
    }
}

TEST_F(GpioTest, TheSameLineTwiceIsRefusedBeforeTheChipIsOpened)
{
    struct Case {
        std::array<std::uint32_t, 4> lines;
        const char* expected;
    };
    // The message names both roles by position: in 5, 6, 5, 19 the repeat is at positions 0 and 2,
    // hence CS and CLK.
    const Case cases[] = {
        {{5, 6, 5, 19}, "Line 5 of /dev/gpiochip1 is named for both CS and CLK: give four different lines for CS, "
                        "MOSI, CLK and MISO."},
        {{5, 6, 13, 13}, "Line 13 of /dev/gpiochip1 is named for both CLK and MISO: give four different lines for CS, "
                         "MOSI, CLK and MISO."},
    };
    for (const Case& c : cases) {
        SetUp();
        EXPECT_EQ(openError({"/dev/gpiochip1", c.lines}), c.expected);
        // Not even an open is recorded, so the comparison needs nothing from the device.
        EXPECT_TRUE(chip.calls.empty());
    }
}

TEST_F(GpioTest, AFailedAccessMidRunThrows)
{
    auto port = mmc::openGpio(kChoice, kFakeCalls);
    // Set after the open, so that only the accesses meet it.
    chip.accessErrno = ENODEV;
    try {
        port->writeData(0x01);
        // FAIL records the failure and returns from the test; it throws nothing, so the catch
        // below cannot swallow it.
        FAIL() << "write did not throw";
    } catch (const mmc::PortError& e) {
        EXPECT_STREQ(e.what(), "Setting the CS, MOSI and CLK lines of /dev/gpiochip1 failed: No such device; "
                               "check that the chip is still there.");
    }
    try {
        // The port is used again after its failed write: the read still reaches the device and
        // reports its own sentence.
        port->readStatus();
        FAIL() << "read did not throw";
    } catch (const mmc::PortError& e) {
        EXPECT_STREQ(e.what(), "Reading the MISO line of /dev/gpiochip1 failed: No such device; "
                               "check that the chip is still there.");
    }
    EXPECT_TRUE(chip.sets.empty());
}

} // namespace
