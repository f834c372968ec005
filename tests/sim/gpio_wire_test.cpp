// The gpio backend end to end: a fake GPIO chip whose header lines are wired
// to the simulated card as on a Raspberry Pi (BCM 8 CS, 10 MOSI, 11 CLK,
// 9 MISO). Start-up, a block read and the test write through it put the same
// accesses on the card and show the same texts as the card as a plain port.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <linux/gpio.h>
#include <map>
#include <string>
#include <vector>

#include "mmcbench/gpio.h"
#include "mmcbench/pins.h"
#include "mmcbench/screen.h"
#include "mmcbench/session.h"
#include "mmcbench/sim_card.h"

namespace mmc::sim::test {
namespace {

// One access as the card saw it.
struct Access {
    char kind; // 'W' data write, 'R' status read
    std::uint8_t value;
    bool operator==(const Access&) const = default;
};
using Wire = std::vector<Access>;

// The header: line levels by BCM number, the lines the request holds, and
// the card on the other end of the wires.
struct Header {
    SimCard* card = nullptr;
    std::map<std::uint32_t, bool> levels;
    std::vector<std::uint32_t> requested; // by request bit
    Wire wire;
    unsigned ioctls = 0;
};

Header header;
constexpr int kChipFd = 3;
constexpr int kRequestFd = 4;
constexpr std::uint32_t kCs = 8, kMosi = 10, kClk = 11, kMiso = 9;

// The card's parallel-port byte for the levels on its three input wires.
std::uint8_t cardLines()
{
    return static_cast<std::uint8_t>((header.levels[kCs] ? pins::kChipSelect : 0) |
                                     (header.levels[kMosi] ? pins::kMosi : 0) | (header.levels[kClk] ? pins::kClock : 0));
}

int headerIoctl(int fd, unsigned long request, void* argument)
{
    ++header.ioctls;
    switch (request) {
    case GPIO_GET_CHIPINFO_IOCTL:
        static_cast<gpiochip_info*>(argument)->lines = 54; // BCM 2835's bank
        return fd == kChipFd ? 0 : -1;
    case GPIO_V2_GET_LINE_IOCTL: {
        auto& r = *static_cast<gpio_v2_line_request*>(argument);
        header.requested.assign(r.offsets, r.offsets + r.num_lines);
        // The outputs' initial values: the card's wires start low as well,
        // so nothing changes for it here.
        r.fd = kRequestFd;
        return 0;
    }
    case GPIO_V2_LINE_SET_VALUES_IOCTL: {
        const auto& v = *static_cast<gpio_v2_line_values*>(argument);
        for (std::size_t i = 0; i < header.requested.size(); ++i)
            if (v.mask >> i & 1)
                header.levels[header.requested[i]] = v.bits >> i & 1;
        header.wire.push_back({'W', cardLines()});
        header.card->writeData(header.wire.back().value);
        return 0;
    }
    case GPIO_V2_LINE_GET_VALUES_IOCTL: {
        auto& v = *static_cast<gpio_v2_line_values*>(argument);
        const std::uint8_t status = header.card->readStatus();
        header.wire.push_back({'R', status});
        header.levels[kMiso] = status & pins::kMiso;
        v.bits = 0;
        for (std::size_t i = 0; i < header.requested.size(); ++i)
            if ((v.mask >> i & 1) && header.levels[header.requested[i]])
                v.bits |= std::uint64_t{1} << i;
        return 0;
    }
    default: errno = ENOTTY; return -1;
    }
}

const DeviceCalls kHeaderCalls{
    [](const char*, int) { return kChipFd; },
    headerIoctl,
    [](int) { return 0; },
};

// The card as a plain port, with its accesses recorded the same way.
class Recorded final : public Port {
public:
    explicit Recorded(Port& card) : card_(card) {}
    void writeData(std::uint8_t value) override
    {
        wire.push_back({'W', value});
        card_.writeData(value);
    }
    std::uint8_t readStatus() override
    {
        wire.push_back({'R', card_.readStatus()});
        return wire.back().value;
    }
    Wire wire;

private:
    Port& card_;
};

struct Shown {
    std::vector<std::string> log;
    std::string status;
    bool operator==(const Shown&) const = default;
};

// Runs start-up, the test write and a read of the block it wrote.
std::vector<Shown> run(Port& port)
{
    ScreenModel screen;
    Session session(port, screen);
    session.FormCreate();
    Boxes boxes;
    boxes.Edit4 = "$E2"; // the test write's block, 0x00E20000
    std::vector<Shown> shown;
    for (const ButtonId button : {ButtonId::Button2, ButtonId::Button15, ButtonId::Button9}) {
        session.press(button, boxes);
        shown.push_back({screen.log, screen.status});
    }
    return shown;
}

TEST(GpioOnTheSimulatedCard, SameWireAndTextsAsThePlainPort)
{
    SimOptions noCard;
    noCard.nocard = true;
    for (const SimOptions& options : {SimOptions{}, noCard}) {
        SCOPED_TRACE(options.nocard ? "nocard" : "card");
        SimCard plainCard(options);
        Recorded plain(plainCard);
        const auto plainShown = run(plain);

        SimCard card(options);
        header = Header{};
        header.card = &card;
        auto gpio = openGpio(GpioChoice{}, kHeaderCalls);
        EXPECT_EQ(header.requested, (std::vector<std::uint32_t>{kCs, kMosi, kClk, kMiso}));
        header.ioctls = 0;
        const auto gpioShown = run(*gpio);

        EXPECT_EQ(gpioShown, plainShown);
        ASSERT_EQ(header.wire.size(), plain.wire.size());
        EXPECT_TRUE(header.wire == plain.wire) << "the first difference is at access "
                                               << std::mismatch(header.wire.begin(), header.wire.end(),
                                                                plain.wire.begin()).first - header.wire.begin();
        EXPECT_EQ(header.ioctls, header.wire.size()) << "one ioctl per access";
    }
    // The run did what it should: the card started and the written block read back.
    SimCard card{SimOptions{}};
    Recorded plain(card);
    const auto shown = run(plain);
    EXPECT_EQ(shown[0].log, (std::vector<std::string>{"MMC initialized, CRC on"}));
    EXPECT_EQ(shown[1].status, "Write delay of 1 Write success");
    EXPECT_EQ(shown[2].status, "read sector $E2$00$00 address E20000");
}

} // namespace
} // namespace mmc::sim::test
