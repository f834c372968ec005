// Block read and the start-token wait.
#include <gtest/gtest.h>

#include "card_fixture.h"

namespace {

using mmc::ReadResult;
using mmc::test::CardFixture;

// The frame takes exchanges 0 to 5, so an R1 given at once arrives on 6.
constexpr std::size_t kR1 = 6; // first exchange after the CMD17 frame

// Puts a block (bytes i & 0xFF, then two check bytes) right after index.
void placeBlock(CardFixture& f, std::size_t index)
{
    // 512 data bytes and two check bytes. The cast wraps at 256, so byte 256 is 0x00 again and the
    // check bytes are 0x00 and 0x01.
    for (std::size_t i = 0; i < 514; ++i)
        f.answers[index + i] = static_cast<std::uint8_t>(i);
}

// The wait returns what ended it and how long it took; wording it is the
// session's, so nothing is shown here.
TEST(DataResponse, Outcomes)
{
    struct Case {
        const char* what;
        std::map<std::size_t, std::uint8_t> answers; // from the first exchange of the wait
        std::uint8_t result;
        std::size_t exchanges;
    };
    // The wait ends at the first byte other than 0xFF, whether that is the token 0xFE or something
    // else, and gives up after 1000 exchanges. The count includes the byte that ended it: a token
    // at index 999 gives 1000.
    const Case cases[] = {
        {"token on the first exchange", {{0, 0xFE}}, 0xFE, 1},
        {"token on the 1000th", {{999, 0xFE}}, 0xFE, 1000},
        {"wait runs out", {}, 0xFF, 1000},
        {"error token on the third", {{2, 0x01}}, 0x01, 3},
        {"0x00 at once", {{0, 0x00}}, 0x00, 1},
    };
    for (const auto& c : cases) {
        CardFixture f;
        f.answers = c.answers;
        const auto w = f.card.dataResponse();
        EXPECT_EQ(w.byte, c.result) << c.what;
        EXPECT_EQ(w.count, c.exchanges) << c.what;
        EXPECT_EQ(f.port.exchanges(), c.exchanges) << c.what;
        EXPECT_EQ(f.screen.status, "Edit1") << c.what;
        EXPECT_EQ(f.screen.log, std::vector<std::string>{"Memo1"}) << c.what;
    }
}

TEST(ReadSector, GoodBlockFillsTheBufferAndClosesTheTransaction)
{
    // readSector goes on after an R1 of 0xFE just as after 0x00, while 0x04 and 0xFF count as
    // refusals in the failure table below.
    for (std::uint8_t r1 : {std::uint8_t{0x00}, std::uint8_t{0xFE}}) {
        CardFixture f;
        // R1 at 6, one byte of waiting at 7 and the token at 8, so the block starts at 9, which is
        // kR1 + 3.
        f.at(kR1, {r1, 0xFF, 0xFE});
        placeBlock(f, kR1 + 3);
        mmc::SectorBuffer buffer{};
        const auto r = f.card.readSector(0x200, buffer);
        EXPECT_EQ(r.result, ReadResult::ok) << "R1 " << int(r1);
        for (std::size_t i = 0; i < buffer.size(); ++i)
            ASSERT_EQ(buffer[i], static_cast<std::uint8_t>(i)) << "byte " << i;
        // 6 + 3 + 514 + 4 = 527: the frame, then R1 with the wait, the block with its check bytes,
        // and the four fill bytes of the trailer.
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
        // The byte that decided the outcome: the R1 for a refusal, the last byte of the wait when
        // no token came, or the error token.
        std::uint8_t cardByte;
        std::size_t exchanges;
        std::size_t waited; // bytes of the start-token wait
    };
    // For the error token, R1 is exchange 6 and the wait reads 7, 8 and 9, which makes 10
    // exchanges and 3 waited. A refused command never starts the wait, so waited is 0.
    const Case cases[] = {
        {"R1 0x04 refused", {{kR1, 0x04}}, ReadResult::commandRefused, 0x04, 7, 0},
        {"no card", {}, ReadResult::commandRefused, 0xFF, 106, 0},
        {"no start token", {{kR1, 0x00}}, ReadResult::noData, 0xFF, 7 + 1000, 1000},
        {"R1 on the 100th, no token", {{105, 0x00}}, ReadResult::noData, 0xFF, 106 + 1000, 1000},
        {"error token", {{kR1, 0x00}, {kR1 + 3, 0x01}}, ReadResult::errorToken, 0x01, 10, 3},
    };
    for (const auto& c : cases) {
        CardFixture f;
        f.answers = c.answers;
        mmc::SectorBuffer buffer;
        // A pattern that none of the answers contains, so that a single stored byte would show.
        buffer.fill(0x5A);
        const auto r = f.card.readSector(0, buffer);
        EXPECT_EQ(r.result, c.result) << c.what;
        EXPECT_EQ(r.cardByte, c.cardByte) << c.what;
        EXPECT_EQ(f.port.exchanges(), c.exchanges) << c.what << ": no trailer";
        // On failure readSector returns without the trailer, so the card is still selected when
        // the caller gets the result.
        EXPECT_FALSE(f.chipSelectHigh()) << c.what << ": chip select left low";
        EXPECT_EQ(r.waited, c.waited) << c.what;
        EXPECT_EQ(f.screen.status, "Edit1") << c.what << ": worded by the session";
        for (auto b : buffer)
            ASSERT_EQ(b, 0x5A) << c.what << ": buffer unchanged";
    }
}

TEST(ReadSector, StuckLowInputIsAnErrorTokenNotABlockOfZeros)
{
    CardFixture f;
    // The low line first passes for an R1 of 0x00, so the command seems accepted. The next byte is
    // again 0x00, neither 0xFF nor the token, and ends the wait after one byte.
    f.rest = 0x00;
    mmc::SectorBuffer buffer;
    buffer.fill(0x5A);
    const auto r = f.card.readSector(0, buffer);
    EXPECT_EQ(r.result, ReadResult::errorToken);
    EXPECT_EQ(r.cardByte, 0x00);
    EXPECT_EQ(r.waited, 1u);
    EXPECT_EQ(buffer[0], 0x5A);
}

} // namespace
