// The card on the port lines: when it takes MOSI, when MISO changes, and
// the resting levels of the nocard and stuck-low options.
#include <gtest/gtest.h>

#include "sim_bench.h"

namespace mmc::sim::test {
namespace {

constexpr std::uint8_t kCsHigh = pins::kChipSelect;
constexpr std::uint8_t kClk = pins::kClock;
constexpr std::uint8_t kMosi = pins::kMosi;

using V = std::vector<std::uint8_t>;

bool miso(SimCard& card) { return card.readStatus() & pins::kMiso; }

TEST(SimWire, MisoChangesOnlyAfterFallingEdges)
{
    SimBench b;
    b.toSpi();
    b.frame(cmd::READ_OCR, 0); // answer: fill, R1 0x01, then 0x00 (OCR byte 1)
    b.link.sendgetByte(kFill);

    // Clock R1 out by hand: MOSI high, chip select low.
    SimCard& c = b.card;
    std::uint8_t r1 = 0;
    for (int bit = 7; bit >= 0; --bit) {
        const bool before = miso(c);
        c.writeData(kMosi | kClk); // rising edge
        EXPECT_EQ(miso(c), before) << "held over the rising edge, bit " << bit;
        r1 = static_cast<std::uint8_t>(r1 << 1 | (before ? 1 : 0));
        if (bit > 0) {
            c.writeData(kMosi); // falling edge
        }
    }
    EXPECT_EQ(r1, 0x01);
    EXPECT_TRUE(miso(c)) << "the last bit of R1 (1) is held until the falling edge";
    c.writeData(kMosi | kClk); // a repeated write is no edge
    c.writeData(kMosi | kClk);
    EXPECT_TRUE(miso(c));
    c.writeData(kMosi);
    EXPECT_FALSE(miso(c)) << "bit 7 of the next byte (0x00) after the falling edge";
}

TEST(SimWire, DeselectedMisoReadsHighAndClocksAreIgnored)
{
    SimBench b;
    b.toReady();
    b.frame(cmd::SEND_STATUS, 0); // R2 0x00 0x00: MISO low for 16 bits
    b.link.sendgetByte(kFill);
    EXPECT_FALSE(miso(b.card));
    b.card.writeData(kCsHigh);
    for (int i = 0; i < 40; ++i) {
        EXPECT_TRUE(miso(b.card));
        b.card.writeData(static_cast<std::uint8_t>(kCsHigh | (i % 2 ? kClk : 0)));
    }
}

TEST(SimWire, ChipSelectFallRestartsTheBitCount)
{
    SimBench b;
    b.toSpi();
    // Three stray clocks with chip select low, then a full frame after a
    // fresh chip select fall: the frame is read from its first bit.
    for (int i = 0; i < 3; ++i) {
        b.card.writeData(kClk);
        b.card.writeData(0);
    }
    b.link.CShi();
    b.frame(cmd::CRC_ON_OFF, 0);
    EXPECT_EQ(b.listen(2), bytes({0xFF, 0x01}));
}

// Every access made twice: a card that depends on call timing or counts
// accesses instead of edges would answer differently.
class StutterPort final : public Port {
public:
    explicit StutterPort(Port& inner) : inner_(inner) {}
    void writeData(std::uint8_t v) override
    {
        inner_.writeData(v);
        inner_.writeData(v);
    }
    std::uint8_t readStatus() override
    {
        inner_.readStatus();
        return inner_.readStatus();
    }

private:
    Port& inner_;
};

TEST(SimWire, RepeatedAccessesChangeNothing)
{
    SimCard card{SimOptions{}};
    StutterPort stutter(card);
    Link link(stutter);
    ScreenModel screen;
    Card host(link);
    link.lineReset();
    EXPECT_EQ(host.initMMC(), 0x00);
    const auto ocr = host.readOCR();
    ASSERT_TRUE(ocr);
    EXPECT_EQ(ocr.bytes, bytes({0x80, 0xFF, 0x80, 0x00}));
    SectorBuffer buffer{};
    EXPECT_EQ(host.readSector(0x200, buffer).result, ReadResult::ok);
}

TEST(SimWire, RestingLevelsWithoutACard)
{
    struct Case {
        const char* name;
        bool nocard;
        std::uint8_t every;
    };
    for (const Case& c : {Case{"nocard", true, 0xFF}, Case{"stuck-low", false, 0x00}}) {
        SimOptions o;
        o.nocard = c.nocard;
        o.stuckLow = !c.nocard;
        SimBench b(o);
        b.toSpi();
        b.frame(cmd::SEND_OP_COND, 0);
        EXPECT_EQ(b.listen(50), V(50, c.every)) << c.name;
        b.link.CShi();
        EXPECT_EQ(b.listen(5), V(5, c.every)) << c.name << ", deselected";
        EXPECT_EQ(b.host.initMMC(), c.every) << c.name;
    }
}

} // namespace
} // namespace mmc::sim::test
