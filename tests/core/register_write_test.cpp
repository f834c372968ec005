// Register reads and the test block write, at the protocol level.
#include <gtest/gtest.h>

#include "card_fixture.h"
#include "mmcbench/session.h"

namespace {

using mmc::test::CardFixture;

// Zero-based number of the exchange in which the card's first answer byte arrives: the command
// frame takes exchanges 0 to 5, so R1 can come at 6 at the earliest. Answer positions and exchange
// totals below are built on it.
constexpr std::size_t kR1 = 6;

// The card layer's outcome, worded as the session words it.
mmc::RegisterRead readRegister(CardFixture& f, std::uint8_t index)
{
    // The 16 goes to both the read and the display. It is not the number of bytes listed: a good
    // read of this length lists 20.
    auto reg = f.card.readRegister(index, 16);
    mmc::showRegisterRead(f.screen, reg, 16);
    return reg;
}
mmc::RegisterRead readOCR(CardFixture& f)
{
    auto reg = f.card.readOCR();
    mmc::showOcrRead(f.screen, reg);
    return reg;
}
mmc::RegisterRead sendStatus(CardFixture& f)
{
    auto reg = f.card.sendStatus();
    mmc::showStatusRead(f.screen, reg);
    return reg;
}
// Clears the log before logging its own line, so after a call the log holds exactly that line. The
// tests below rely on this to show that neither a verdict nor an error adds to the log.
mmc::WriteOutcome writeSector(CardFixture& f)
{
    f.screen.clearLog();
    f.screen.addLogLine("write sector 00 E2 00 00");
    auto w = f.card.writeSector();
    f.screen.setStatus(mmc::writeStatus(w));
    return w;
}

TEST(RegisterLine, CharacterBounds)
{
    struct Case {
        std::uint8_t byte;
        std::string line;
    };
    // The character column appears from 0x15 up to 0x7F. 0x14 and 0x80 sit just outside those
    // bounds, and 0x00 and 0xFF are the extremes of a byte; all four give hex only.
    const Case cases[] = {
        {0x14, "index 7 14"},       {0x15, "index 7 15   \x15"}, {0x41, "index 7 41   A"},
        {0x7F, "index 7 7F   \x7F"}, {0x80, "index 7 80"},        {0xFF, "index 7 FF"},
        {0x00, "index 7 00"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(mmc::registerLine(7, c.byte), c.line) << int(c.byte);
}

TEST(ReadRegister, CsdListsTwentyBytesAndReportsTheBreak)
{
    // An R1 of 0xFE leads to the same good read as 0x00. The block write is stricter and refuses
    // 0xFE, so the two checks can't be merged.
    for (std::uint8_t r1 : {std::uint8_t{0x00}, std::uint8_t{0xFE}}) {
        CardFixture f;
        // R1 at exchange 6, two fill bytes at 7 and 8, then the token 0xFE at 9. The data
        // therefore starts at exchange 10, which is kR1 + 4.
        f.at(kR1, {r1, 0xFF, 0xFF, 0xFE});
        // Rising values 0x40 to 0x53 make each byte unique, so the first and last log lines show
        // both the order and the end of the listing.
        for (std::uint8_t i = 0; i < 20; ++i)
            f.answers[kR1 + 4 + i] = static_cast<std::uint8_t>(0x40 + i);
        const auto reg = readRegister(f, 9);
        ASSERT_TRUE(reg.result == mmc::RegisterResult::ok) << "R1 " << int(r1);
        EXPECT_EQ(reg.bytes.size(), 20u);
        // 254 is the token 0xFE in decimal, and the index is that of the last byte listed, not the
        // token's position.
        EXPECT_EQ(f.screen.status, "Break at index 20 because result is 254");
        ASSERT_EQ(f.screen.log.size(), 20u) << "earlier log content is gone";
        EXPECT_EQ(f.screen.log.front(), "index 1 40   @");
        EXPECT_EQ(f.screen.log.back(), "index 20 53   S");
        // Frame, R1, three bytes of wait, 20 bytes, one trailing fill byte.
        EXPECT_EQ(f.port.exchanges(), kR1 + 4 + 20 + 1);
        EXPECT_TRUE(f.chipSelectHigh());
        EXPECT_FALSE(f.port.selectedDuring.back()) << "short trailer: chip select high, then one byte";
    }
}

TEST(ReadRegister, ErrorsKeepTheLogAndLeaveChipSelectLow)
{
    struct Case {
        const char* what;
        std::map<std::size_t, std::uint8_t> answers;
        std::string status;
        std::vector<std::string> log;
        std::size_t exchanges;
    };
    // The totals give the polling limits. With no R1 there are 6 frame bytes and 100 polls, 106 in
    // all. With R1 but no token there are 7 exchanges and 1000 polls. A byte other than 0xFF ends
    // either wait at once: the 0x00 in the token's place stops the read after one loop, at 8
    // exchanges.
    const Case cases[] = {
        {"R1 0x01", {{kR1, 0x01}}, "Received cmd error: 1", {"Memo1"}, 7},
        {"no R1", {}, "Received cmd error: 255", {"Memo1"}, 106},
        {"0x00 where the token belongs", {{kR1, 0x00}, {kR1 + 1, 0x00}}, "Received data error: 0",
         {"Memo1", "error received after 1 rcv loops"}, 8},
        {"no token", {{kR1, 0x00}}, "Received data error: 255",
         {"Memo1", "error received after 1000 rcv loops"}, 7 + 1000},
    };
    for (const auto& c : cases) {
        CardFixture f;
        f.answers = c.answers;
        EXPECT_FALSE(readRegister(f, 10).result == mmc::RegisterResult::ok) << c.what;
        EXPECT_EQ(f.screen.status, c.status) << c.what;
        EXPECT_EQ(f.screen.log, c.log) << c.what;
        EXPECT_EQ(f.port.exchanges(), c.exchanges) << c.what;
        // A failed read stops where it is, with no trailer. That is why the totals above have no
        // extra byte at the end, unlike the good read.
        EXPECT_FALSE(f.chipSelectHigh()) << c.what;
    }
}

TEST(ReadOCR, R3AnswerWithoutToken)
{
    struct Case {
        std::uint8_t r1;
        bool ok;
        std::string status;
    };
    // R1 0x01 is accepted here, though the same byte makes readRegister fail. 0x05 is still
    // refused.
    for (const Case& c : {Case{0x00, true, "OCR 80FF8000"}, Case{0x01, true, "OCR 80FF8000"},
                         Case{0x05, false, "Received cmd error: 5"}, Case{0xFF, false, "Received cmd error: 255"}}) {
        CardFixture f;
        // 0xFF stands for a card that doesn't answer, so nothing is placed and the wait for R1
        // runs out.
        if (c.r1 != 0xFF)
            f.at(kR1, {c.r1, 0x80, 0xFF, 0x80, 0x00});
        EXPECT_EQ(readOCR(f).result == mmc::RegisterResult::ok, c.ok) << int(c.r1);
        EXPECT_EQ(f.screen.status, c.status);
        // Log, exchange count and chip select are checked for good reads only. The four bytes 80
        // FF 80 00 are joined first byte highest into 80FF8000.
        if (c.ok) {
            EXPECT_EQ(f.screen.log, (std::vector<std::string>{"index 1 80", "index 2 FF", "index 3 80", "index 4 00"}));
            EXPECT_EQ(f.port.exchanges(), kR1 + 1 + 4 + 1);
            EXPECT_TRUE(f.chipSelectHigh());
        }
    }
}

TEST(ReadStatus, R2AnswerWithoutToken)
{
    CardFixture f;
    // R1 is itself the first of the two status bytes, so it is listed as index 1 and forms the
    // high half of "Status 0421".
    f.at(kR1, {0x04, 0x21});
    const auto reg = sendStatus(f);
    ASSERT_TRUE(reg.result == mmc::RegisterResult::ok);
    EXPECT_EQ(f.screen.status, "Status 0421");
    EXPECT_EQ(f.screen.log, (std::vector<std::string>{"index 1 04", "index 2 21   !"}));
    EXPECT_EQ(f.port.exchanges(), kR1 + 2 + 1);
    EXPECT_TRUE(f.chipSelectHigh());
    EXPECT_TRUE(reg.r1Only) << "an illegal command is answered with R1 alone, whatever follows";

    // A second fixture is needed because the first one already holds answers and has counted
    // exchanges.
    CardFixture none;
    EXPECT_FALSE(sendStatus(none).result == mmc::RegisterResult::ok);
    EXPECT_EQ(none.screen.status, "Received cmd error: 255");
}

TEST(ReadStatus, R1AloneOnlyWhenTheCommandWasIllegal)
{
    struct Case {
        std::uint8_t r1;
        bool r1Only;
    };
    // The flag depends on bit 2 alone, not on the whole byte: 0x05 is 0x04 with the idle bit 0x01
    // and still sets it, while 0x01 and 0x20 don't.
    for (const Case c : {Case{0x00, false}, Case{0x01, false}, Case{0x20, false}, Case{0x04, true}, Case{0x05, true}}) {
        CardFixture f;
        f.at(kR1, {c.r1, 0xFF});
        const auto reg = sendStatus(f);
        // A status read succeeds even with error bits in R1, as for 0x05, which an OCR read
        // refuses. The error bits are the very thing being asked for.
        ASSERT_TRUE(reg.result == mmc::RegisterResult::ok);
        EXPECT_EQ(reg.bytes, (std::vector<std::uint8_t>{c.r1, 0xFF})) << "both bytes listed either way";
        EXPECT_EQ(reg.r1Only, c.r1Only) << int(c.r1);
        // The second byte is clocked in whether or not it means anything: 6 + 2 + 1 = 9 exchanges.
        // r1Only just tells the caller how to read it.
        EXPECT_EQ(f.port.exchanges(), kR1 + 2 + 1) << "the same exchanges either way";
    }
}

// The block write: R1 at exchange 6, one fill byte (N_WR), then token, 512
// data, 2 check bytes (exchanges 8..522), then the response wait from 523.
constexpr std::size_t kResponse = 523;

TEST(WriteSector, SendsTheTestBlockToItsFixedAddress)
{
    CardFixture f;
    f.at(kR1, {0x00});
    f.at(kResponse, {0xE5});
    const auto w = writeSector(f);
    EXPECT_TRUE(w.sent);
    const auto& s = f.port.sent;
    // Guards the indexing below, which goes up to s[522]; a short transfer stops the test here
    // instead of reading past the end.
    ASSERT_GE(s.size(), kResponse);
    // 0x58 is the start bits 0x40 plus command 24, the single-block write. The four address bytes
    // follow, highest first, and 0xFF fills the CRC place.
    EXPECT_EQ(std::vector<std::uint8_t>(s.begin(), s.begin() + 6),
              (std::vector<std::uint8_t>{0x58, 0x00, 0xE2, 0x00, 0x00, 0xFF}));
    EXPECT_EQ(s[7], 0xFF) << "N_WR: the card looks for the token from the second byte after R1";
    EXPECT_EQ(s[8], 0xFE);
    // The four letters repeat 128 times, so the last byte, i = 511, is 'L' at s[520]. The
    // assertion stops at the first mismatch rather than reporting up to 512 of them.
    for (std::size_t i = 0; i < 512; ++i)
        ASSERT_EQ(s[9 + i], "IJKL"[i % 4]) << "data byte " << i;
    // The two check bytes after the data go out as 0xFF, not as a CRC computed over the block.
    EXPECT_EQ(s[521], 0xFF);
    EXPECT_EQ(s[522], 0xFF);
    EXPECT_EQ(f.screen.log, (std::vector<std::string>{"write sector 00 E2 00 00"}));
    EXPECT_TRUE(f.chipSelectHigh());
}

TEST(WriteSector, Verdicts)
{
    struct Case {
        std::map<std::size_t, std::uint8_t> answers;
        std::string status;
    };
    // The top three bits of a response don't matter: 0x05, 0x25 and 0xE5 all mean success. The
    // delay counts polls from 1, so a response two exchanges late gives 3. A 0x00 ends the wait
    // without a verdict. The last poll that can still succeed is number 10000, at kResponse +
    // 9999; an empty row reaches the same count with no verdict text.
    const Case cases[] = {
        {{{kResponse, 0x05}}, "Write delay of 1 Write success"},
        {{{kResponse, 0x25}}, "Write delay of 1 Write success"},
        {{{kResponse + 2, 0xE5}}, "Write delay of 3 Write success"},
        {{{kResponse, 0x0B}}, "Write delay of 1Rejected: CRC error"},
        {{{kResponse, 0xEB}}, "Write delay of 1Rejected: CRC error"},
        {{{kResponse, 0x0D}}, "Write delay of 1Rejected: write error"},
        {{{kResponse, 0xED}}, "Write delay of 1Rejected: write error"},
        {{{kResponse, 0x00}, {kResponse + 1, 0xFF}}, "Write delay of 1"},
        {{{kResponse + 9999, 0x05}}, "Write delay of 10000 Write success"},
        {{}, "Write delay of 10000"},
    };
    for (const auto& c : cases) {
        CardFixture f;
        // This assignment replaces the whole map, so it has to come before R1 is placed, or R1
        // would be lost and the write refused.
        f.answers = c.answers;
        f.at(kR1, {0x00});
        writeSector(f);
        EXPECT_EQ(f.screen.status, c.status);
        EXPECT_EQ(f.screen.log, (std::vector<std::string>{"write sector 00 E2 00 00"}));
        EXPECT_TRUE(f.chipSelectHigh()) << c.status << ": trailer sent whatever the verdict";
    }
}

TEST(WriteSector, RefusedCommandSendsNoData)
{
    // Anything but 0x00 in this list stops the write, including the 0xFE that a register read lets
    // pass. 0xFF again means no answer at all.
    for (std::uint8_t r1 : {std::uint8_t{0xFE}, std::uint8_t{0x04}, std::uint8_t{0xFF}}) {
        CardFixture f;
        if (r1 != 0xFF)
            f.at(kR1, {r1});
        EXPECT_FALSE(writeSector(f).sent);
        EXPECT_EQ(f.screen.status, "Received error: " + std::to_string(r1));
        // 106 is the frame plus 100 polls for R1; 7 is the frame plus the refusing byte. Neither
        // leaves room for a token, data or trailer.
        EXPECT_EQ(f.port.exchanges(), r1 == 0xFF ? 106u : 7u);
        EXPECT_FALSE(f.chipSelectHigh());
    }
}

TEST(WriteSector, WaitsWhileTheCardProgramsTheBlock)
{
    CardFixture f;
    f.at(kR1, {0x00});
    // The response comes at exchange 523, busy bytes at 524 to 526 and the release at 527, so the
    // wait ends after five exchanges.
    f.at(kResponse, {0xE5, 0x00, 0x00, 0x00, 0xFF});
    const auto w = writeSector(f);
    EXPECT_FALSE(w.stillBusy);
    EXPECT_EQ(f.screen.status, "Write delay of 1 Write success");
    // Response, 3 busy bytes and the first 0xFF, then the four trailer bytes.
    EXPECT_EQ(f.port.exchanges(), kResponse + 5 + 4);
}

TEST(WriteSector, GivesUpOnACardThatStaysBusy)
{
    CardFixture f;
    // Exchanges without an answer of their own now read 0x00, which the write takes for busy, so
    // the card never releases the line.
    f.rest = 0x00;
    f.at(kR1, {0x00});
    f.at(kResponse, {0x05});
    const auto w = writeSector(f);
    EXPECT_TRUE(w.stillBusy);
    EXPECT_EQ(f.screen.status, "Write delay of 1 Write success, card still busy");
    // The wait for programming is bounded by kProgramWait polls, counted after the response byte.
    // The four trailer bytes are sent even though the card is still busy.
    EXPECT_EQ(f.port.exchanges(), kResponse + 1 + mmc::kProgramWait + 4);
}

TEST(WriteSector, NoBusyWaitWhenNoResponseCame)
{
    CardFixture f;
    f.at(kR1, {0x00});
    writeSector(f);
    // 523 + 10000 + 4 = 10527. A busy wait would read at least one more byte, so the exact total
    // shows that it was skipped.
    EXPECT_EQ(f.port.exchanges(), kResponse + 10000 + 4);
}

} // namespace

namespace {

// Restore's single-block write judges a data response by its form,
// xxx0sss1 with a known sss: a damaged fill byte is no verdict, and busy
// without a response means the response was lost.
TEST(WriteBlock, OnlyADataResponseOfItsFormEndsTheWait)
{
    // The response is the byte that ended the wait, or 0xFF if none was accepted; the delay is the
    // poll at which the wait ended, counted from 1.
    struct Case {
        std::map<std::size_t, std::uint8_t> answers;
        std::uint8_t response;
        unsigned delay;
    };
    const std::uint8_t data[512] = {};
    // Valid forms here are 0xE5 (sss 010), 0x0B (101) and 0x0D (110). In the row with 0x1D the
    // exchange after it reads as fill, so the real response is found at poll 3. In the last row
    // busy ends the wait at poll 1 with no response, and the write then waits until the line is
    // released.
    const Case cases[] = {
        {{{kResponse, 0xE5}}, 0xE5, 1},
        {{{kResponse, 0xFB}, {kResponse + 1, 0xE5}}, 0xE5, 2}, // 0xFB: a fill byte with a bit flipped
        {{{kResponse, 0x7F}, {kResponse + 1, 0x0B}}, 0x0B, 2},
        {{{kResponse, 0x1D}, {kResponse + 2, 0x0D}}, 0x0D, 3}, // bit 4 set: not xxx0sss1
        {{{kResponse, 0x03}, {kResponse + 1, 0x05}}, 0x05, 2}, // sss 001: no such response
        {{{kResponse, 0x00}, {kResponse + 1, 0x00}}, 0xFF, 1}, // busy: the response was lost
    };
    for (const auto& c : cases) {
        CardFixture f;
        f.answers = c.answers;
        f.at(kR1, {0x00});
        const auto w = f.card.writeBlock(0, data);
        EXPECT_TRUE(w.sent);
        // The message shows the first byte of the row's own map, which tells the rows apart. R1
        // goes into the fixture's copy, so it can't take that first place.
        EXPECT_EQ(w.response, c.response) << int(c.answers.begin()->second);
        EXPECT_EQ(w.delay, c.delay) << int(c.answers.begin()->second);
        EXPECT_FALSE(w.stillBusy);
        EXPECT_EQ(f.port.sent[kR1 + 1], 0xFF) << "N_WR";
        EXPECT_EQ(f.port.sent[kR1 + 2], 0xFE);
    }
}

} // namespace
