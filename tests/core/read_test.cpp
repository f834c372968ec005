// Block read and the start-token wait.
#include <gtest/gtest.h>

#include "card_fixture.h"

namespace {

using mmc::ReadResult;
using mmc::test::CardFixture;

constexpr std::size_t kR1 = 6; // first exchange after the CMD17 frame

// Puts a block (bytes i & 0xFF, then two check bytes) right after index.
void placeBlock(CardFixture& f, std::size_t index)
{
    for (std::size_t i = 0; i < 514; ++i)
        f.answers[index + i] = static_cast<std::uint8_t>(i);
}

TEST(DataResponse, Outcomes)
{
    struct Case {
        const char* what;
        std::map<std::size_t, std::uint8_t> answers; // from the first exchange of the wait
        std::uint8_t result;
        std::size_t exchanges;
        std::string status;
        std::vector<std::string> log;
    };
    const Case cases[] = {
        {"token on the first exchange", {{0, 0xFE}}, 0xFE, 1, "Edit1", {"Memo1"}},
        {"token on the 1000th", {{999, 0xFE}}, 0xFE, 1000, "Edit1", {"Memo1"}},
        {"wait runs out", {}, 0xFF, 1000, "Received error: 255", {"Memo1", "error received after 1000 rcv loops"}},
        {"error token on the third", {{2, 0x01}}, 0x01, 3, "Received error: 1", {"Memo1", "error received after 3 rcv loops"}},
        {"0x00 at once", {{0, 0x00}}, 0x00, 1, "Received error: 0", {"Memo1", "error received after 1 rcv loops"}},
    };
    for (const auto& c : cases) {
        CardFixture f;
        f.answers = c.answers;
        EXPECT_EQ(f.card.dataResponse(), c.result) << c.what;
        EXPECT_EQ(f.port.exchanges(), c.exchanges) << c.what;
        EXPECT_EQ(f.screen.status, c.status) << c.what;
        EXPECT_EQ(f.screen.log, c.log) << c.what;
    }
}

TEST(ReadSector, GoodBlockFillsTheBufferAndClosesTheTransaction)
{
    for (std::uint8_t r1 : {std::uint8_t{0x00}, std::uint8_t{0xFE}}) {
        CardFixture f;
        f.at(kR1, {r1, 0xFF, 0xFE});
        placeBlock(f, kR1 + 3);
        mmc::SectorBuffer buffer{};
        const auto r = f.card.readSector(0x200, buffer);
        EXPECT_EQ(r.result, ReadResult::ok) << "R1 " << int(r1);
        for (std::size_t i = 0; i < buffer.size(); ++i)
            ASSERT_EQ(buffer[i], static_cast<std::uint8_t>(i)) << "byte " << i;
        EXPECT_EQ(f.port.exchanges(), kR1 + 3 + 514 + 4);
        EXPECT_TRUE(f.chipSelectHigh());
        EXPECT_EQ(f.screen.status, "Edit1") << "nothing shown";
    }
}

TEST(ReadSector, Failures)
{
    struct Case {
        const char* what;
        std::map<std::size_t, std::uint8_t> answers;
        ReadResult result;
        std::uint8_t cardByte;
        std::size_t exchanges;
        std::string status;
    };
    const Case cases[] = {
        {"R1 0x04 refused", {{kR1, 0x04}}, ReadResult::commandRefused, 0x04, 7, "Edit1"},
        {"no card", {}, ReadResult::commandRefused, 0xFF, 106, "Edit1"},
        {"no start token", {{kR1, 0x00}}, ReadResult::noData, 0xFF, 7 + 1000, "Received error: 255"},
        {"R1 on the 100th, no token", {{105, 0x00}}, ReadResult::noData, 0xFF, 106 + 1000, "Received error: 255"},
        {"error token", {{kR1, 0x00}, {kR1 + 3, 0x01}}, ReadResult::errorToken, 0x01, 10, "Received error: 1"},
    };
    for (const auto& c : cases) {
        CardFixture f;
        f.answers = c.answers;
        mmc::SectorBuffer buffer;
        buffer.fill(0x5A);
        const auto r = f.card.readSector(0, buffer);
        EXPECT_EQ(r.result, c.result) << c.what;
        EXPECT_EQ(r.cardByte, c.cardByte) << c.what;
        EXPECT_EQ(f.port.exchanges(), c.exchanges) << c.what << ": no trailer";
        EXPECT_FALSE(f.chipSelectHigh()) << c.what << ": chip select left low";
        EXPECT_EQ(f.screen.status, c.status) << c.what;
        for (auto b : buffer)
            ASSERT_EQ(b, 0x5A) << c.what << ": buffer unchanged";
    }
}

TEST(ReadSector, StuckLowInputIsAnErrorTokenNotABlockOfZeros)
{
    CardFixture f;
    f.rest = 0x00;
    mmc::SectorBuffer buffer;
    buffer.fill(0x5A);
    const auto r = f.card.readSector(0, buffer);
    EXPECT_EQ(r.result, ReadResult::errorToken);
    EXPECT_EQ(f.screen.status, "Received error: 0");
    EXPECT_EQ(f.screen.log.back(), "error received after 1 rcv loops");
    EXPECT_EQ(buffer[0], 0x5A);
}

} // namespace
