// The emulated spidev device and GPIO chip: the kernel's checks of each
// ioctl, the card reached only while the emulated CS line is low, and the
// spidev backend's real code on top of it: the clock during and after
// start-up, the ioctls of one block read, and the modelled cost.
#include <algorithm>
#include <gtest/gtest.h>

#include <linux/gpio.h>
#include <linux/spi/spidev.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "mmcbench/screen.h"
#include "mmcbench/session.h"
#include "mmcbench/spidev_device.h"

namespace {

using mmc::emul::SpidevDevice;
using Bytes = std::vector<std::uint8_t>;

// CMD0 with its check byte, after 10 fill bytes, then room for R1.
const Bytes kGoIdle = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                       0x40, 0x00, 0x00, 0x00, 0x00, 0x95, 0xFF, 0xFF, 0xFF};

// The device opened by hand: the SPI device in mode 0, and the CS line
// requested as an output at the given level.
struct Hand {
    // Opens both nodes by hand and requests the CS line the way a GPIO v2 client must, so a test
    // starts with CS already at a known level.
    explicit Hand(bool csHigh, SpidevDevice::Setup setup = {}) : device({}, setup), calls(device.calls())
    {
        spi = calls.device.open("/dev/spidev0.0", 0);
        chip = calls.device.open("/dev/gpiochip0", 0);
        gpio_v2_line_request r{};
        // Offset 25 is the line this device takes as the card's CS: chipSelectLow() follows what
        // is driven on it.
        r.offsets[0] = 25;
        r.num_lines = 1;
        r.config.flags = GPIO_V2_LINE_FLAG_OUTPUT;
        // A requested output starts inactive unless this attribute gives its level, so csHigh
        // would be lost without it. Bit 0 of values and of mask stands for offsets[0], not for
        // GPIO 0.
        r.config.attrs[0].attr.id = GPIO_V2_LINE_ATTR_ID_OUTPUT_VALUES;
        r.config.attrs[0].attr.values = csHigh ? 1 : 0;
        r.config.attrs[0].mask = 1;
        r.config.num_attrs = 1;
        EXPECT_EQ(calls.device.ioctl(chip, GPIO_V2_GET_LINE_IOCTL, &r), 0);
        // The request has a descriptor of its own. Later level changes and the release go through
        // line, not through chip.
        line = r.fd;
    }
    // One transfer; returns the ioctl's result, errno in error.
    int message(const std::uint8_t* tx, std::uint8_t* rx, std::uint32_t len, std::uint8_t bits = 8)
    {
        // Zeroed, so speed_hz stays 0 and the transfer runs at the device's own speed. A null tx
        // or rx becomes address 0, which spidev reads as no buffer in that direction.
        spi_ioc_transfer t{};
        t.tx_buf = reinterpret_cast<std::uintptr_t>(tx);
        t.rx_buf = reinterpret_cast<std::uintptr_t>(rx);
        t.len = len;
        t.bits_per_word = bits;
        const int r = calls.device.ioctl(spi, SPI_IOC_MESSAGE(1), &t);
        // Saved at once, before another call can overwrite errno; 0 after a success, so a stale
        // errno is not taken for a failure.
        error = r < 0 ? errno : 0;
        return r;
    }
    // Must stay declared before calls: members are built in declaration order, and calls is filled
    // from device.calls().
    SpidevDevice device;
    mmc::SpidevCalls calls;
    int spi, chip, line;
    int error = 0;
};

TEST(SpidevDevice, SetUpIoctlsAreCheckedAsTheKernelDoes)
{
    // One set-up ioctl and the errno it must give. Each row runs on a fresh Hand, so a mode or
    // speed taken by one row cannot affect the next.
    struct Row {
        const char* label;
        unsigned long request;
        std::uint32_t value; // written as the request's own width
        int error;           // 0: taken
    };
    const Row rows[] = {
        {"mode 0", SPI_IOC_WR_MODE, SPI_MODE_0, 0},
        {"mode 3", SPI_IOC_WR_MODE, SPI_MODE_3, 0},
        {"CS high", SPI_IOC_WR_MODE32, SPI_CS_HIGH, 0},
        {"3-wire: not this controller", SPI_IOC_WR_MODE, SPI_3WIRE, EINVAL},
        {"beyond the user mode bits", SPI_IOC_WR_MODE32, 1u << 16, EINVAL},
        {"LSB first: not this controller", SPI_IOC_WR_LSB_FIRST, 1, EINVAL},
        {"MSB first", SPI_IOC_WR_LSB_FIRST, 0, 0},
        {"8 bits", SPI_IOC_WR_BITS_PER_WORD, 8, 0},
        {"0 bits means 8", SPI_IOC_WR_BITS_PER_WORD, 0, 0},
        {"16 bits", SPI_IOC_WR_BITS_PER_WORD, 16, EINVAL},
        {"speed", SPI_IOC_WR_MAX_SPEED_HZ, 10000000, 0},
        {"speed 0", SPI_IOC_WR_MAX_SPEED_HZ, 0, EINVAL},
        {"not spidev's", GPIO_GET_CHIPINFO_IOCTL, 0, ENOTTY},
    };
    for (const Row& row : rows) {
        Hand h(true);
        std::uint8_t narrow = static_cast<std::uint8_t>(row.value);
        std::uint32_t wide = row.value;
        // The request number encodes its argument's size: 1 byte for mode, LSB first and bits per
        // word, 4 for the 32-bit mode and the speed. The row with 1u << 16 needs the 32-bit
        // request, since narrowed to a byte it would be 0, a valid mode.
        const bool isNarrow = _IOC_SIZE(row.request) == 1;
        errno = 0;
        const int r = h.calls.device.ioctl(h.spi, row.request, isNarrow ? static_cast<void*>(&narrow) : &wide);
        EXPECT_EQ(r, row.error ? -1 : 0) << row.label;
        EXPECT_EQ(row.error ? errno : 0, row.error) << row.label;
    }

    Hand h(true);
    std::uint32_t hz = 2000000;
    ASSERT_EQ(h.calls.device.ioctl(h.spi, SPI_IOC_WR_MAX_SPEED_HZ, &hz), 0);
    hz = 0;
    EXPECT_EQ(h.calls.device.ioctl(h.spi, SPI_IOC_WR_MAX_SPEED_HZ, &hz), -1);
    // Starts at 0, so a read that reports success without filling it in fails the comparison as
    // well.
    std::uint32_t now = 0;
    ASSERT_EQ(h.calls.device.ioctl(h.spi, SPI_IOC_RD_MAX_SPEED_HZ, &now), 0);
    EXPECT_EQ(now, 2000000u) << "a refused speed keeps the old one";
}

TEST(SpidevDevice, MessageLengthsAndWordsAreCheckedAsTheKernelDoes)
{
    struct Row {
        const char* label;
        bool tx, rx;
        std::uint32_t len;
        std::uint8_t bits;
        int result; // the length, or -errno
    };
    // The limit holds for each direction by itself: 64 bytes out and 64 in pass with bufsiz 64,
    // while 65 in either one is refused. With no buffers nothing is copied, so 65 passes.
    const Row rows[] = {
        {"full duplex at bufsiz", true, true, 64, 8, 64},
        {"rx past bufsiz", true, true, 65, 8, -EMSGSIZE},
        {"tx past bufsiz", true, false, 65, 8, -EMSGSIZE},
        {"rx only past bufsiz", false, true, 65, 8, -EMSGSIZE},
        {"no buffers at all", false, false, 65, 8, 65},
        {"bits from the device", true, true, 4, 0, 4},
        {"16-bit words", true, true, 4, 16, -EINVAL},
    };
    SpidevDevice::Setup setup;
    setup.bufsiz = 64;
    for (const Row& row : rows) {
        Hand h(true, setup);
        Bytes tx(row.len, 0xFF), rx(row.len);
        const int r = h.message(row.tx ? tx.data() : nullptr, row.rx ? rx.data() : nullptr, row.len, row.bits);
        // Folds result and errno into one number: a return of -1 with EMSGSIZE becomes -EMSGSIZE,
        // and a success stays the length.
        EXPECT_EQ(r < 0 ? -h.error : r, row.result) << row.label;
    }

    Hand h(false);
    spi_ioc_transfer none{};
    EXPECT_EQ(h.calls.device.ioctl(h.spi, SPI_IOC_MESSAGE(0), &none), 0) << "no transfers, nothing done";
}

TEST(SpidevDevice, TheCardHearsOnlyWhileTheCsLineIsLow)
{
    for (const bool csHigh : {true, false}) {
        Hand h(csHigh);
        Bytes rx(kGoIdle.size());
        ASSERT_EQ(h.message(kGoIdle.data(), rx.data(), static_cast<std::uint32_t>(kGoIdle.size())),
                  static_cast<int>(kGoIdle.size()));
        // The 10 fill bytes and the 6-byte frame take indexes 0 to 15, so R1 can first appear at
        // 16. The three trailing fill bytes let it come up to two bytes later.
        const bool idle = std::find(rx.begin() + 16, rx.end(), 0x01) != rx.end(); // R1: in idle state
        EXPECT_EQ(idle, !csHigh) << (csHigh ? "CS high" : "CS low");
        EXPECT_EQ(h.device.chipSelectLow(), !csHigh);
    }

    // Set low by SET_VALUES, then released by closing the request.
    Hand h(true);
    // The bits stay 0 and mask selects the first line of the request, so this drives CS low.
    gpio_v2_line_values v{};
    v.mask = 1;
    ASSERT_EQ(h.calls.device.ioctl(h.line, GPIO_V2_LINE_SET_VALUES_IOCTL, &v), 0);
    EXPECT_TRUE(h.device.chipSelectLow());
    // Once the request is closed nothing holds the line low, and the device counts the card as
    // deselected.
    h.calls.device.close(h.line);
    EXPECT_FALSE(h.device.chipSelectLow());
}

TEST(SpidevDevice, TheSpiDriversChipSelectsAreBusy)
{
    SpidevDevice device({}, {});
    auto calls = device.calls();
    const int chip = calls.device.open("/dev/gpiochip0", 0);
    gpio_v2_line_request r{};
    r.offsets[0] = 8;
    r.num_lines = 1;
    r.config.flags = GPIO_V2_LINE_FLAG_OUTPUT;
    errno = 0;
    EXPECT_EQ(calls.device.ioctl(chip, GPIO_V2_GET_LINE_IOCTL, &r), -1);
    EXPECT_EQ(errno, EBUSY);
    // The info query works on a line that cannot be requested, and its consumer field names the
    // holder. That is how a caller can report who has the pin.
    gpio_v2_line_info info{};
    info.offset = 8;
    ASSERT_EQ(calls.device.ioctl(chip, GPIO_V2_GET_LINEINFO_IOCTL, &info), 0);
    EXPECT_STREQ(info.consumer, "spi0 CS0");
    EXPECT_EQ(calls.device.open("/dev/spidev9.9", 0), -1);
}

// The backend on the emulated device with a recorder between them: the
// clock of every message and each kind of ioctl.
struct OnDevice {
    // A family other than "sdhc" gives an MMC. Speed 0 leaves the choice unset, so the backend's
    // default applies.
    explicit OnDevice(const std::string& family = "mmc", std::uint32_t speed = 0)
    {
        mmc::sim::SimOptions o;
        o.family = family == "sdhc" ? mmc::sim::CardFamily::sdhc : mmc::sim::CardFamily::mmc;
        device = std::make_unique<SpidevDevice>(o, SpidevDevice::Setup{});
        mmc::SpidevCalls calls = device->calls();
        // Copied before the member is replaced; the recorder calls this copy, where calling
        // through the member would call itself again.
        auto inner = calls.device.ioctl;
        // Holds this, so an OnDevice must stay where it was built: moving it would leave the
        // recorder writing to the old object's speeds.
        calls.device.ioctl = [this, inner](int fd, unsigned long request, void* argument) {
            // The transfer count is part of the request number, so only messages of exactly one
            // transfer are recorded.
            if (request == SPI_IOC_MESSAGE(1))
                speeds.push_back(static_cast<const spi_ioc_transfer*>(argument)->speed_hz);
            return inner(fd, request, argument);
        };
        mmc::SpidevChoice choice;
        if (speed)
            choice.speed = speed;
        transport = mmc::openSpidev(choice, calls);
        session = std::make_unique<mmc::Session>(*transport, screen);
        session->FormCreate();
    }
    // The order matters on the way down too: session goes first, then transport, while the device
    // and speeds that its calls reach still exist.
    std::unique_ptr<SpidevDevice> device;
    std::vector<std::uint32_t> speeds;
    std::unique_ptr<mmc::SpiTransport> transport;
    mmc::ScreenModel screen;
    std::unique_ptr<mmc::Session> session;
};

TEST(SpidevOnDevice, StartUpAt400kHzThenTheSpeedTheCardTakes)
{
    struct Row {
        const char* family;
        std::uint32_t speed;   // speed=; 0: the default
        std::uint32_t startUp; // every message until start-up ends
        // The lower of the two wins: 50 MHz asked of an MMC gives 20 MHz, and the 10 MHz default
        // stays 10 because the card allows more.
        std::uint32_t after;   // then: min(speed=, TRAN_SPEED)
    };
    const Row rows[] = {
        {"mmc", 0, 400000, 10000000},
        {"sdhc", 0, 400000, 10000000},
        {"mmc", 50000000, 400000, 20000000},  // an MMC's TRAN_SPEED 0x2A: 20 MHz
        {"sdhc", 25000000, 400000, 25000000}, // an SD card's 0x32: 25 MHz
        {"sdhc", 100000, 100000, 100000},     // speed= below 400 kHz holds throughout
    };
    for (const Row& row : rows) {
        const std::string label = std::string(row.family) + " speed=" + std::to_string(row.speed);
        OnDevice d(row.family, row.speed);
        d.session->Button2Click({});
        ASSERT_TRUE(std::any_of(d.screen.log.begin(), d.screen.log.end(),
                                [](const std::string& line) { return line.find("initialized") != std::string::npos; }))
            << label << ": " << d.screen.log.back();
        // Taken between the two clicks, so it splits the record: messages below this index belong
        // to start-up, the rest to the sector read.
        const std::size_t startUp = d.speeds.size();
        d.session->Button9Click({});
        ASSERT_GT(startUp, 3u) << label;
        // The last start-up message reads the CSD for TRAN_SPEED, still at the start-up clock.
        for (std::size_t i = 0; i < startUp; ++i)
            ASSERT_EQ(d.speeds[i], row.startUp) << label << " message " << i;
        // Without this the loop below would pass on an empty range if the read sent no message.
        ASSERT_GT(d.speeds.size(), startUp) << label;
        for (std::size_t i = startUp; i < d.speeds.size(); ++i)
            ASSERT_EQ(d.speeds[i], row.after) << label << " message " << i;
        EXPECT_EQ(d.transport->clockHz(), row.after) << label;
        EXPECT_EQ(d.device->speedHz(), row.after) << label << ": the device's speed too";
        EXPECT_EQ(d.screen.status, "read sector $00$00$00 address 0000") << label;
    }
}

// Compares the device's counters around one click, so it bounds what the kernel would see for each
// block, whatever the backend counts itself.
TEST(SpidevOnDevice, ABlockReadIsTwoMessagesAndTwoChipSelectChanges)
{
    for (const char* family : {"mmc", "sdhc"}) {
        OnDevice d(family);
        d.session->Button2Click({});
        d.session->Button9Click({}); // the first read after start-up carries start-up's tail
        for (int i = 0; i < 3; ++i) {
            const auto before = d.device->counts();
            d.session->Button9Click({});
            const auto after = d.device->counts();
            EXPECT_LE(after.messages - before.messages, 2u) << family;
            EXPECT_LE(after.gpio - before.gpio, 2u) << family;
            // No set-up ioctl is spent on a block: the clock travels in each message's speed_hz.
            EXPECT_EQ(after.spiSetup, before.spiSetup) << family;
        }
    }
}

// Checks the cost model by differences over ten reads, with wire time and ioctl time apart.
TEST(SpidevOnDevice, ModelledTimeIsTheClockPlus15usAnIoctl)
{
    OnDevice d;
    d.session->Button2Click({});
    // Taken after start-up, because the wire time below divides by a single clock; bytes sent at
    // 400 kHz would break the sum.
    const auto before = d.device->modelled();
    const auto countsBefore = d.device->counts();
    for (int i = 0; i < 10; ++i)
        d.session->Button9Click({});
    const auto after = d.device->modelled();
    const auto ioctls = d.device->counts().total() - countsBefore.total();
    const double bytes = static_cast<double>(after.bytes - before.bytes);
    // A block is at least a start token, 512 data bytes and 2 CRC bytes, 515 in all; command and
    // R1 bytes come on top.
    EXPECT_GT(bytes, 10 * 515.0);
    // At 10 MHz a byte takes 0.8 us, so 5,150 bytes would be 4.12 ms.
    EXPECT_NEAR(after.wireSeconds - before.wireSeconds, bytes * 8 / 10e6, 1e-9);
    // 40 ioctls, for example, would add 0.6 ms, however many bytes they carry.
    EXPECT_NEAR(after.overheadSeconds - before.overheadSeconds, static_cast<double>(ioctls) * 15e-6, 1e-9);
    EXPECT_EQ(after.calls - before.calls, ioctls);
    // The backend's own count agrees with the device's, from the first message on.
    EXPECT_EQ(d.transport->stats().bytes, after.bytes);
}

} // namespace
