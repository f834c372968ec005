// The bit-banged link: exact port access sequences of the line operations
// and the byte exchange.
#include <gtest/gtest.h>

#include <vector>

#include "mmcbench/link.h"

namespace {

// Records accesses in order and plays status bytes from a list.
class RecordingPort : public mmc::Port {
public:
    struct Access {
        char kind; // 'W' data write, 'R' status read
        std::uint8_t value;
        bool operator==(const Access&) const = default;
    };
    void writeData(std::uint8_t v) override { accesses.push_back({'W', v}); }
    std::uint8_t readStatus() override
    {
        const std::uint8_t v = status.empty() ? restingStatus : status[next++ % status.size()];
        accesses.push_back({'R', v});
        return v;
    }
    std::vector<std::uint8_t> writes() const
    {
        std::vector<std::uint8_t> w;
        for (const auto& a : accesses)
            if (a.kind == 'W')
                w.push_back(a.value);
        return w;
    }
    std::vector<Access> accesses;
    std::vector<std::uint8_t> status;
    std::uint8_t restingStatus = 0x00;
    std::size_t next = 0;
};

// A link on a recording port, its lines reset: status bytes played from `status`.
struct ResetLink {
    explicit ResetLink(std::vector<std::uint8_t> status = {})
    {
        port.status = std::move(status);
        link.lineReset();
    }
    RecordingPort port;
    mmc::Link link{port};
};

// The data register values of one exchange of 0xA5 with chip select low.
const std::vector<std::uint8_t> kA5Writes = {0x02, 0x06, 0x02, 0x00, 0x04, 0x00, 0x02, 0x06,
                                             0x02, 0x00, 0x04, 0x00, 0x00, 0x04, 0x00, 0x02,
                                             0x06, 0x02, 0x00, 0x04, 0x00, 0x02, 0x06, 0x02};

TEST(Link, AStopEndsTheNextExchangeBeforeItsFirstAccessNeverOneBegun)
{
    // The stop is asked in the middle of a byte, as another thread would.
    struct StoppingPort : RecordingPort {
        mmc::Link* link = nullptr;
        std::uint8_t readStatus() override
        {
            if (accesses.size() == 12) // the fourth bit's read
                link->requestStop();
            return RecordingPort::readStatus();
        }
    } port;
    mmc::Link link(port);
    port.link = &link;
    EXPECT_FALSE(link.stopRequested());
    link.sendgetByte(0xA5);
    EXPECT_TRUE(link.stopRequested());
    EXPECT_EQ(port.writes(), kA5Writes) << "the byte begun is clocked to its end";
    for (int i = 0; i < 2; ++i) // and it stays stopped
        EXPECT_THROW(link.sendgetByte(0xFF), mmc::OperationStopped);
    EXPECT_EQ(port.accesses.size(), 32u) << "nothing more reached the port";
}

TEST(Link, LineResetWritesZeroOnce)
{
    RecordingPort port;
    mmc::Link link(port);
    link.lineReset();
    EXPECT_EQ(port.accesses, (std::vector<RecordingPort::Access>{{'W', 0x00}}));
    EXPECT_EQ(link.lineState(), 0);
}

TEST(Link, ExchangeOfA5FromResetStateWritesEachLineChange)
{
    ResetLink rig;
    rig.port.accesses.clear();
    rig.link.sendgetByte(0xA5);

    ASSERT_EQ(rig.port.accesses.size(), 32u);
    // One status read before each group of three writes: sample, data, clock up, clock down.
    for (std::size_t bit = 0; bit < 8; ++bit) {
        EXPECT_EQ(rig.port.accesses[bit * 4].kind, 'R') << "bit " << bit;
        for (std::size_t w = 1; w < 4; ++w)
            EXPECT_EQ(rig.port.accesses[bit * 4 + w].kind, 'W') << "bit " << bit;
    }
    EXPECT_EQ(rig.port.writes(), kA5Writes);
}

TEST(Link, ExchangeWithChipSelectHighKeepsBitZeroSet)
{
    ResetLink rig;
    rig.link.CShi();
    rig.port.accesses.clear();
    rig.link.sendgetByte(0xA5);
    std::vector<std::uint8_t> expected;
    for (auto v : kA5Writes)
        expected.push_back(static_cast<std::uint8_t>(v + 1));
    EXPECT_EQ(rig.port.writes(), expected);
}

TEST(Link, OnlyStatusBit4IsTheDataFromTheCard)
{
    struct Case {
        std::vector<std::uint8_t> status;
        std::uint8_t expected;
    };
    const Case cases[] = {
        {{0x10, 0x00, 0x10, 0x00, 0x00, 0x10, 0x00, 0x10}, 0xA5},
        {{0xFF, 0xEF, 0xFF, 0xEF, 0xEF, 0xFF, 0xEF, 0xFF}, 0xA5}, // 0xEF: every bit but 4
        {{0x10}, 0xFF},                                           // input resting high
        {{0xEF}, 0x00},                                           // resting low, other bits set
        {{0x00}, 0x00},
    };
    for (const auto& c : cases) {
        ResetLink rig(c.status);
        EXPECT_EQ(rig.link.sendgetByte(0xFF), c.expected) << "first status 0x" << std::hex << int(c.status[0]);
    }
}

TEST(Link, LinesAfterAnExchange)
{
    struct Case {
        std::uint8_t sent;
        bool dataHigh;
    };
    for (const Case& c : {Case{0xFE, false}, Case{0xFF, true}, Case{0x01, true}, Case{0x00, false}}) {
        ResetLink rig;
        rig.link.sendgetByte(c.sent);
        const std::uint8_t last = rig.port.writes().back();
        EXPECT_EQ((last & mmc::pins::kMosi) != 0, c.dataHigh) << "sent " << int(c.sent);
        EXPECT_EQ(last & mmc::pins::kClock, 0) << "clock rests low";
        EXPECT_EQ(last & mmc::pins::kChipSelect, 0) << "exchange leaves chip select alone";
        EXPECT_EQ(rig.link.lineState(), last);
    }
}

TEST(Link, EveryLineOperationWritesEvenWithoutChange)
{
    ResetLink rig;
    rig.link.CShi();
    rig.link.CShi();
    rig.link.DThi();
    rig.link.CKhi();
    rig.link.CKlo();
    rig.link.DTlo();
    rig.link.CSlo();
    EXPECT_EQ(rig.port.writes(), (std::vector<std::uint8_t>{0x00, 0x01, 0x01, 0x03, 0x07, 0x03, 0x01, 0x00}));
    EXPECT_EQ(rig.port.next, 0u) << "line operations never read";
}

} // namespace
