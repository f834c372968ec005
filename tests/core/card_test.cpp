// Command frame, trailer and card start-up: bytes on the wire, bounds of
// the waits and chip select.
#include <gtest/gtest.h>

#include "card_fixture.h"

namespace {

using mmc::test::CardFixture;

// The frame is 0x40 plus the index, four argument bytes with the highest first, then a check byte.
// Index 17 is 0x11, so it gives 0x51, and 0x12345678 follows as 12 34 56 78. In these rows CMD0
// carries the real check byte 0x95 and the others 0xFF.
TEST(Command, FrameCarriesIndexWholeArgumentAndCheckByte)
{
    struct Case {
        std::uint8_t index;
        std::uint32_t argument;
        std::vector<std::uint8_t> frame;
    };
    const Case cases[] = {
        {0, 0, {0x40, 0x00, 0x00, 0x00, 0x00, 0x95}},
        {1, 0, {0x41, 0x00, 0x00, 0x00, 0x00, 0xFF}},
        {9, 0, {0x49, 0x00, 0x00, 0x00, 0x00, 0xFF}},
        {10, 0, {0x4A, 0x00, 0x00, 0x00, 0x00, 0xFF}},
        {13, 0, {0x4D, 0x00, 0x00, 0x00, 0x00, 0xFF}},
        {17, 0x00010200, {0x51, 0x00, 0x01, 0x02, 0x00, 0xFF}},
        {17, 0x12345678, {0x51, 0x12, 0x34, 0x56, 0x78, 0xFF}}, // every argument byte reaches the card
        {24, 0x00E20000, {0x58, 0x00, 0xE2, 0x00, 0x00, 0xFF}},
        {58, 0, {0x7A, 0x00, 0x00, 0x00, 0x00, 0xFF}},
    };
    for (const auto& c : cases) {
        CardFixture f;
        f.card.Command(c.index, c.argument);
        // This has to be an ASSERT: the next statement takes iterators six bytes in, which would
        // run past the end of a shorter record.
        ASSERT_GE(f.port.sent.size(), 6u);
        EXPECT_EQ(std::vector<std::uint8_t>(f.port.sent.begin(), f.port.sent.begin() + 6), c.frame)
            << "CMD" << int(c.index);
        for (bool selected : f.port.selectedDuring)
            EXPECT_TRUE(selected) << "CMD" << int(c.index) << ": chip select low throughout";
        // Command leaves the card selected when it returns, so that a data phase can follow;
        // CloseCommand is what raises the line.
        EXPECT_FALSE(f.chipSelectHigh());
    }
}

TEST(Command, R1WaitBounds)
{
    struct Case {
        const char* what;
        // Keyed by exchange number counted from 0 with the frame included. The frame takes 0 to 5,
        // so fill byte n is exchange 5 + n: the 100th is 105, and a wait that runs out has made 6
        // + 100 = 106 exchanges. A byte placed at 106 is never clocked in.
        std::map<std::size_t, std::uint8_t> answers;
        std::uint8_t expected;
        std::size_t exchanges;
    };
    const Case cases[] = {
        {"answer on the first fill byte", {{6, 0x00}}, 0x00, 7},
        {"answer on the 100th fill byte", {{105, 0x01}}, 0x01, 106},
        {"answer on the 101st is too late", {{106, 0x00}}, 0xFF, 106},
        {"no answer", {}, 0xFF, 106},
        {"0xFE is returned unchanged", {{8, 0xFE}}, 0xFE, 9},
        {"a frame-time byte is not an answer", {{3, 0x00}}, 0xFF, 106},
    };
    for (const auto& c : cases) {
        CardFixture f;
        f.answers = c.answers;
        EXPECT_EQ(f.card.Command(17, 0), c.expected) << c.what;
        EXPECT_EQ(f.port.exchanges(), c.exchanges) << c.what;
        for (std::size_t i = 6; i < f.port.sent.size(); ++i)
            EXPECT_EQ(f.port.sent[i], 0xFF) << c.what << ": fill bytes while listening";
    }
}

TEST(Command, GoIdleReadsNoResponse)
{
    CardFixture f;
    // With each exchange answering 0x01, a read of the response would return 1 and make a seventh
    // exchange. The result 0 after six shows that CMD0 skips the wait.
    f.rest = 0x01;
    EXPECT_EQ(f.card.Command(0, 0), 0);
    EXPECT_EQ(f.port.exchanges(), 6u);
}

TEST(Command, StartsWithChipSelectAlreadyLowWithoutRaisingIt)
{
    CardFixture f;
    f.card.Command(17, 0);                 // left open: chip select low
    // Marks where the first command's writes end, so that the loop looks at the second command
    // alone.
    const std::size_t before = f.port.writes.size();
    f.card.Command(17, 0);
    for (std::size_t i = before; i < f.port.writes.size(); ++i)
        EXPECT_EQ(f.port.writes[i] & mmc::pins::kChipSelect, 0) << "write " << i;
}

TEST(CloseCommand, TwoFillBytesLowThenTwoHigh)
{
    // CloseCommand does not lower chip select itself: when the line is already high, the first two
    // fill bytes go out deselected as well.
    for (bool alreadyHigh : {false, true}) {
        CardFixture f;
        if (alreadyHigh)
            f.link.CShi();
        f.card.CloseCommand();
        EXPECT_EQ(f.port.sent, (std::vector<std::uint8_t>{0xFF, 0xFF, 0xFF, 0xFF}));
        EXPECT_EQ(f.port.selectedDuring, (std::vector<bool>{!alreadyHigh, !alreadyHigh, false, false}));
        EXPECT_TRUE(f.chipSelectHigh());
    }
}

TEST(CloseCommand, RaisesChipSelectWithOneWriteEvenWhenHigh)
{
    CardFixture f;
    f.link.CShi();
    f.card.CloseCommand();
    // An exchange makes 24 writes, three for each of its 8 bits: data, clock up, clock down. The
    // total is 2 + 96 + 1 = 99.
    EXPECT_EQ(f.port.writes.size(), 2u + 4u * 24u + 1u) << "reset, CShi, four exchanges, the trailer's CShi";
}

TEST(InitMMC, ExchangeCountsAndResult)
{
    struct Case {
        const char* what;
        std::uint8_t resting;
        std::size_t exchanges;
        std::uint8_t result;
    };
    // Each count starts with 10 power-up bytes, 6 for CMD0 and 1 fill byte, and ends with 1 fill
    // byte. Between them, the low input needs one CMD1 try of 7 exchanges (17 + 7 + 1 = 25), no
    // card takes 100 tries of 106 (17 + 10600 + 1 = 10618), and an idle card takes 100 tries of 7.
    const Case cases[] = {
        // The card never sent a 1 bit: the data line stays low, nothing follows the frames.
        {"input resting low: CMD1 answered 0x00 at once", 0x00, 25, 0x00},
        {"input resting high: no card", 0xFF, 10618, 0xFF},
        {"card stays idle", 0x01, 10 + 6 + 1 + 100 * 7 + 1, 0x01},
    };
    for (const auto& c : cases) {
        CardFixture f;
        f.rest = c.resting;
        EXPECT_EQ(f.card.initMMC(), c.result) << c.what;
        // The result 0x00 alone cannot tell a ready card from an input stuck low; dataLineLow
        // makes that difference.
        EXPECT_EQ(f.card.dataLineLow(), c.resting == 0x00) << c.what;
        EXPECT_EQ(f.port.exchanges(), c.exchanges) << c.what;
        EXPECT_TRUE(f.chipSelectHigh()) << c.what;
    }
}

TEST(InitMMC, SequenceOnTheWire)
{
    CardFixture f;
    // Exchanges: 10 clocks-only, CMD0 (6), 1 fill, CMD1 (6) + R1 0x01, CMD1 (6) + R1 0x00, 1 fill,
    // then CMD59 with 1 and its CRC7 (6) + R1 0x00, 1 fill.
    f.at(23, {0x01});
    // One try is 6 frame bytes and 1 answer, so the second answer comes 7 exchanges after the
    // first, at 30. After the fill byte at 31, CMD59 takes 32 to 37 and its answer is 38.
    f.at(30, {0x00});
    f.at(38, {0x00});
    EXPECT_EQ(f.card.initMMC(), 0x00);
    // Guards the fixed indexes below, the highest of which is 39.
    ASSERT_EQ(f.port.exchanges(), 40u);
    const auto& s = f.port.sent;
    const auto& sel = f.port.selectedDuring;
    for (int i = 0; i < 10; ++i) {
        EXPECT_EQ(s[i], 0xFF);
        EXPECT_FALSE(sel[i]) << "power-up clocks with chip select high";
    }
    EXPECT_EQ(std::vector<std::uint8_t>(s.begin() + 10, s.begin() + 16),
              (std::vector<std::uint8_t>{0x40, 0, 0, 0, 0, 0x95}));
    EXPECT_TRUE(sel[10] && sel[16]) << "CMD0 and its fill byte selected";
    EXPECT_EQ(s[17], 0x41);
    EXPECT_EQ(s[24], 0x41) << "tries follow each other directly";
    EXPECT_TRUE(sel[17] && sel[23] && sel[24] && sel[30]) << "all CMD1 tries selected";
    EXPECT_FALSE(sel[31]) << "fill byte after CMD1 deselected";
    EXPECT_EQ(std::vector<std::uint8_t>(s.begin() + 32, s.begin() + 38),
              (std::vector<std::uint8_t>{0x7B, 0, 0, 0, 1, 0x83})) << "CMD59 with 1 and its CRC7";
    EXPECT_EQ(f.card.cmd59Answer(), 0x00);
    // Both flags are set once CMD59 has been answered with 0x00.
    EXPECT_TRUE(f.card.kind().crcFrames && f.card.kind().crcChecked);
    EXPECT_FALSE(sel[39]) << "final fill byte deselected";
}

TEST(InitMMC, ChipSelectRisesWithoutClocksBetweenCmd0AndCmd1)
{
    CardFixture f;
    f.rest = 0x00;
    f.card.initMMC();
    // Find the chip select rise after CMD0's fill byte: the next write lowers it again.
    const auto& w = f.port.writes;
    // The writes before the rise number 1 + 1 + 408 + 1 = 411, and as indexes count from 0, entry
    // 411 is the rise itself. The 17 exchanges are the 10 power-up bytes, the 6 of CMD0 and its
    // fill byte. An extra write anywhere before it shifts this index.
    const std::size_t afterCmd0Fill = 1 + 1 + 17 * 24 + 1; // reset, CShi, 17 exchanges, CMD0's CSlo
    EXPECT_EQ(w[afterCmd0Fill] & mmc::pins::kChipSelect, mmc::pins::kChipSelect);
    EXPECT_EQ(w[afterCmd0Fill + 1] & mmc::pins::kChipSelect, 0);
    EXPECT_EQ(w[afterCmd0Fill] & mmc::pins::kClock, 0);
}

} // namespace
