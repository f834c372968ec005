// --list through the program's port table over injected devices of every
// kind, and which port opens: --port, MMC_BENCH_PORT, the remembered
// choice, the default.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <sstream>

#include "built_rows.h"
#include "mmcbench/cli.h"
#include "run_binary.h"
#if __has_include("mmcbench/libusb_devices.h") // with a USB row
#include "mmcbench/libusb_devices.h"
#endif

namespace {

// --list's lines as the full build prints them, without the lines of the
// rows this build left out, the column then as wide as its longest text
// and two spaces.
std::string builtLines(const std::string& full)
{
    // With every row built the expected text is already right and needs no new column width.
    if (MMC_EVERY_PORT_ROW)
        return full;
    // Lines are taken apart into text and description, because the padding between them depends on
    // which lines remain and has to be worked out again.
    std::vector<std::pair<std::string, std::string>> kept; // text, the rest
    std::istringstream in(full);
    for (std::string line; std::getline(in, line);) {
        const auto space = line.find(' ');
        const std::string text = line.substr(0, space);
        if (!mmc::test::rowLeftOut(mmc::test::schemeOf(text)))
            kept.emplace_back(text, line.substr(line.find_first_not_of(' ', space)));
    }
    // The width must come from the kept lines only. With all rows the longest text has 27
    // characters, so descriptions start after 29; with sim alone the width is 3 and the line is
    // "sim  simulated card".
    std::size_t width = 0;
    for (const auto& [text, rest] : kept)
        width = std::max(width, text.size());
    std::string out;
    for (const auto& [text, rest] : kept)
        out += text + std::string(width + 2 - text.size(), ' ') + rest + "\n";
    return out;
}

// Stands in for the system calls that listing needs. Tests fill the fields with files and devices,
// pass calls() to the listing code, and can read from the counters whether a question was asked at
// all.
struct FakeMachine {
    std::vector<std::string> files;
    std::map<std::string, int> denied;
    std::vector<mmc::UsbDevice> usb;
    std::map<int, mmc::UsbDetail> details; // by address
    int gpioAsks = 0;
    int usbAsks = 0;

    // The lambdas hold a pointer to this object, so it must outlive the returned calls. They read
    // the fields when called, and the counters add up over several calls() results.
    mmc::ListCalls calls()
    {
        mmc::ListCalls c;
        // Matches by leading text: with "/dev" and "spidev" it returns /dev/spidev0.0 and
        // /dev/spidev0.1, in the order the test gave them.
        c.files = [this](const std::string& dir, const std::string& prefix) {
            std::vector<std::string> out;
            for (const auto& f : files)
                if (f.starts_with(dir + "/" + prefix))
                    out.push_back(f);
            return out;
        };
        // Gives 0 for a path that may be used and the errno value otherwise; a path not in denied
        // counts as usable.
        c.access = [this](const std::string& path) { return denied.contains(path) ? denied.at(path) : 0; };
        c.gpioChip = [this](const std::string&) {
            ++gpioAsks;
            return std::optional<mmc::GpioChipInfo>({"pinctrl-bcm2711", 58});
        };
        c.usbDevices = [this] {
            ++usbAsks;
            return usb;
        };
        // The bus is not part of the key, so device addresses in one test must differ even across
        // buses. An address without an entry gets a default detail.
        c.usbDetail = [this](const mmc::UsbDevice& d) { return details[d.address]; };
        return c;
    }
};

TEST(List, EveryKindOfPortIsListedAsTheTextThatOpensIt)
{
    FakeMachine m;
    m.files = {"/dev/parport0", "/dev/gpiochip0", "/dev/spidev0.0", "/dev/spidev0.1"};
    m.denied = {{"/dev/spidev0.1", EACCES}};
    // Each entry is bus, address, vendor id and product id.
    m.usb = {
        {1, 2, 0x1d6b, 0x0002}, // a root hub: not listed
        {1, 7, 0x0403, 0x6014},
        {1, 8, 0x0403, 0x6010},
        {2, 3, 0x0403, 0x6011},
        {1, 9, 0x0403, 0x6001}, // FT232R: no MPSSE, not listed
        {3, 4, 0x1a86, 0x5512},
        {3, 5, 0x1a86, 0x5512},
    };
    // Each detail is serial, kernel driver and whether the user may write to the device. Address 7
    // has a usable serial and is listed by it; 8 has none and 3 has one with a comma, which also
    // separates port options, so both are listed by bus and address.
    m.details = {
        {7, {"FT5ZQ1", "ftdi_sio", true}},
        {8, {"", "", false}},
        {3, {"A,B", "", true}}, // a serial no port text can carry
        {4, {"", "ch341", true}},
        {5, {"", "", false}},
    };
    EXPECT_EQ(mmc::portListText(m.calls()),
              builtLines(
                  "ppdev:/dev/parport0          parallel port\n"
                  "gpio:/dev/gpiochip0          GPIO chip pinctrl-bcm2711, 58 lines\n"
                  "spidev:/dev/spidev0.0        SPI controller\n"
                  "spidev:/dev/spidev0.1        SPI controller; no permission: join the group that owns /dev/spidev0.1 "
                  "(ls -l /dev/spidev0.1)\n"
                  "ftdi:s:0x0403:0x6014:FT5ZQ1  FT232H, serial FT5ZQ1, bus 1 address 7; claimed by the kernel driver "
                  "ftdi_sio, which opening the port detaches\n"
                  "ftdi:d:001/008               FT2232H, bus 1 address 8; no permission: /dev/bus/usb/001/008 is not "
                  "writable for this user; install the udev rules (60-mmc-bench.rules)\n"
                  "ftdi:d:002/003               FT4232H, serial A,B, bus 2 address 3\n"
                  "ch341a:3:4                   CH341A, bus 3 address 4; claimed by the kernel driver ch341, which "
                  "opening the port detaches\n"
                  "ch341a:3:5                   CH341A, bus 3 address 5; no permission: /dev/bus/usb/003/005 is not "
                  "writable for this user; install the udev rules (60-mmc-bench.rules)\n"
                  "sim                          simulated card\n"));
}

TEST(List, EveryListedTextIsOneTheParserTakes)
{
    FakeMachine m;
    m.files = {"/dev/parport0", "/dev/gpiochip0", "/dev/spidev0.0"};
    m.usb = {{1, 7, 0x0403, 0x6014}, {1, 8, 0x0403, 0x6010}, {3, 4, 0x1a86, 0x5512}};
    m.details = {{7, {"FT5ZQ1", "", true}}};
    // Takes the entries rather than the printed lines, so each text can be given to the parser
    // without the padding.
    const auto ports = mmc::listPorts(mmc::portBackends(), m.calls());
    // The seven ports of the full build, by their rows.
    const char* const found[] = {"ppdev", "gpio", "spidev", "ftdi", "ftdi", "ch341a", "sim"};
    // Counts entries and not rows: ftdi stands twice in the table because two of its adapters are
    // plugged in, so a build without that row expects two ports fewer.
    const auto leftOut = std::ranges::count_if(found, [](const char* row) { return mmc::test::rowLeftOut(row); });
    ASSERT_EQ(ports.size(), 7u - static_cast<std::size_t>(leftOut));
    for (const auto& p : ports)
        EXPECT_NO_THROW(mmc::parsePort(mmc::portBackends(), p.text)) << p.text;
}

TEST(List, NothingFoundStillListsTheSimulatedCard)
{
    FakeMachine m;
    EXPECT_EQ(mmc::portListText(m.calls()), "sim  simulated card\n");
    // A chip is asked about only when a matching device file was found, so an empty machine must
    // cause no GPIO query.
    EXPECT_EQ(m.gpioAsks, 0);
}

#if __has_include("mmcbench/libusb_devices.h")
// A row that lists from the USB device list brings libusb's list to the
// system's list calls itself, so --list finds its adapters whichever USB
// rows are built.
TEST(List, EveryUsbRowBringsLibusbsDeviceList)
{
    FakeMachine m;
    // One FTDI and one CH341A adapter, so either kind of row has something to find.
    m.usb = {{1, 7, 0x0403, 0x6014}, {3, 4, 0x1a86, 0x5512}};
    int usbRows = 0;
    for (const mmc::Backend& row : mmc::portBackends()) {
        if (!row.list)
            continue;
        std::vector<mmc::ListedPort> found;
        // A row counts as a USB row if listing with it makes the fake's counter go up; no list of
        // row names has to be kept here. The counter lives in m, so the fresh calls() object does
        // not reset it.
        const int asked = m.usbAsks;
        row.list(m.calls(), found);
        if (m.usbAsks == asked)
            continue;
        ++usbRows;
        SCOPED_TRACE(std::string(row.scheme));
        ASSERT_NE(row.addListCalls, nullptr);
        // Starts from empty calls, so whatever usbDevices holds afterwards was put there by this
        // row alone.
        mmc::ListCalls calls;
        row.addListCalls(calls);
        // target gives a pointer only if the stored callable has exactly this function pointer
        // type; a lambda wrapped around the same function would yield null.
        const auto* list = calls.usbDevices.target<std::vector<mmc::UsbDevice> (*)()>();
        ASSERT_NE(list, nullptr);
        EXPECT_EQ(*list, &mmc::libusbDevices);
    }
    // Without this the test would pass when the loop had skipped all rows.
    EXPECT_GT(usbRows, 0) << "the USB device list is built without a row that reads it";
}
#endif

using Binary = mmc::test::BinaryTest;

TEST_F(Binary, ListEndsWithTheSimulatedCardAndExitsZero)
{
    const auto r = mmc::test::runBinary({"--list"}, "");
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(r.out.ends_with("\nsim  simulated card\n") || r.out.starts_with("sim ")) << r.out;
    EXPECT_TRUE(r.err.empty()) << r.err;
}

TEST(PortStart, TheFirstSourceGivenWins)
{
    using mmc::PortSource;
    using O = std::optional<std::string>;
    // Optional strings keep "not given" apart from "given but empty", a difference that the cases
    // below depend on.
    struct Case {
        O commandLine, environment, remembered;
        mmc::PortStart want;
    };
    // The order is command line, environment, remembered choice, default. An empty environment or
    // remembered value is passed over, but an empty --port is kept: the last case returns ""
    // although both other sources have a value.
    const Case cases[] = {
        {"sim", "gpio", "spidev", {"sim", PortSource::commandLine}},
        {"sim", std::nullopt, std::nullopt, {"sim", PortSource::commandLine}},
        {std::nullopt, "gpio", "spidev", {"gpio", PortSource::environment}},
        {std::nullopt, "", "spidev", {"spidev", PortSource::remembered}}, // an empty variable is no choice
        {std::nullopt, std::nullopt, "spidev", {"spidev", PortSource::remembered}},
        {std::nullopt, std::nullopt, "", {"ppdev:/dev/parport0", PortSource::fallback}},
        {std::nullopt, std::nullopt, std::nullopt, {"ppdev:/dev/parport0", PortSource::fallback}},
        // --port given empty is refused when it opens, never replaced.
        {"", "gpio", "spidev", {"", PortSource::commandLine}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(mmc::choosePort(c.commandLine, c.environment, c.remembered), c.want)
            << c.commandLine.value_or("-") << " " << c.environment.value_or("-") << " " << c.remembered.value_or("-");
    }
}

TEST(PortStart, TheCommandLineKeepsBothSourcesForTheWindow)
{
    // The second argument is the environment's port. It loses to --port here but must still be
    // kept in environmentPort.
    const mmc::Options given = mmc::parseCommandLine({"--port", "sim"}, "gpio");
    EXPECT_EQ(given.port, "sim");
    EXPECT_EQ(given.portSource, mmc::PortSource::commandLine);
    EXPECT_EQ(given.environmentPort, "gpio");
    const mmc::Options env = mmc::parseCommandLine({}, "gpio");
    EXPECT_EQ(env.port, "gpio");
    EXPECT_EQ(env.portSource, mmc::PortSource::environment);
    // With neither source the port is the default, and commandLinePort stays empty, so a default
    // can be told from the same text typed by the user.
    const mmc::Options none = mmc::parseCommandLine({}, nullptr);
    EXPECT_EQ(none.port, "ppdev:/dev/parport0");
    EXPECT_EQ(none.portSource, mmc::PortSource::fallback);
    EXPECT_FALSE(none.commandLinePort);
    EXPECT_TRUE(mmc::parseCommandLine({"--list"}, nullptr).list);
}

} // namespace
