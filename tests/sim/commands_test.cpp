// The card's answers byte by byte, command by command, through the link.
#include <gtest/gtest.h>

#include "sim_bench.h"

namespace mmc::sim::test {
namespace {

using V = std::vector<std::uint8_t>;

// What the host sends for CMD24 after R1: one fill byte (N_WR), start
// token, the block, two CRC bytes.
V dataPacket(const V& block, std::uint8_t crcHigh = 0xFF, std::uint8_t crcLow = 0xFF)
{
    // For a 512-byte block this is 516 bytes: fill at 0, token at 1, data at 2 to 513, CRC at 514
    // and 515, high byte first.
    V packet(2 + block.size() + 2);
    packet[0] = kFill;
    packet[1] = kTokenStart;
    std::copy(block.begin(), block.end(), packet.begin() + 2);
    packet[block.size() + 2] = crcHigh;
    packet[block.size() + 3] = crcLow;
    return packet;
}

// A silent card reads as 0xFF, so 20 fill bytes stand for no answer. One bench runs through all
// the steps, so a frame taken by mistake would also upset the steps after it.
TEST(SimCommands, NativeModeIgnoresAllButCmd0WithItsCrc)
{
    SimBench b;
    b.frame(cmd::SEND_OP_COND, 0);
    EXPECT_EQ(b.listen(20), V(20, 0xFF)) << "CMD1 before CMD0";
    b.frame(cmd::GO_IDLE_STATE, 0, kNoCrc);
    EXPECT_EQ(b.listen(20), V(20, 0xFF)) << "CMD0 with a wrong CRC";

    // Chip select high: the frame is clocked but not seen.
    b.link.CShi();
    // The last byte is the right CRC for CMD0, so chip select is the only reason left for the
    // silence.
    b.send(bytes({0x40, 0, 0, 0, 0, 0x95}));
    b.link.CSlo();
    EXPECT_EQ(b.listen(20), V(20, 0xFF)) << "CMD0 with chip select high";

    b.frame(cmd::GO_IDLE_STATE, 0, kCmd0Crc);
    EXPECT_EQ(b.listen(3), bytes({0xFF, 0x01, 0xFF})) << "R1 idle after one fill byte";
}

// R1 is 0x01 for idle plus 0x04 for an illegal command, hence 0x05. SET_BLOCKLEN with argument 0
// gives 0x05 here but 0x40 on a ready card: while idle the command is refused before its argument
// counts.
TEST(SimCommands, OnlyStartUpCommandsAreLegalWhileIdle)
{
    struct Case {
        std::uint8_t index;
        V answer; // from the first byte after the frame
    };
    const Case cases[] = {
        {cmd::SEND_CSD, bytes({0xFF, 0x05, 0xFF})},
        {cmd::SEND_CID, bytes({0xFF, 0x05, 0xFF})},
        {cmd::SEND_STATUS, bytes({0xFF, 0x05, 0xFF})},
        {cmd::READ_SINGLE_BLOCK, bytes({0xFF, 0x05, 0xFF})},
        {cmd::WRITE_BLOCK, bytes({0xFF, 0x05, 0xFF})},
        {cmd::SET_BLOCKLEN, bytes({0xFF, 0x05, 0xFF})}, // not while idle
        {cmd::CRC_ON_OFF, bytes({0xFF, 0x01, 0xFF})},
        {cmd::READ_OCR, bytes({0xFF, 0x01, 0x00, 0xFF, 0x80, 0x00, 0xFF})}, // power-up bit clear
        {cmd::GO_IDLE_STATE, bytes({0xFF, 0x01, 0xFF})},
    };
    for (const auto& c : cases) {
        SimBench b;
        b.toSpi();
        b.frame(c.index, 0);
        EXPECT_EQ(b.listen(c.answer.size()), c.answer) << "CMD" << int(c.index);
    }
}

TEST(SimCommands, Cmd1AnswersIdleForInitBusyTries)
{
    for (unsigned initBusy : {0u, 1u, 2u, 7u}) {
        SimOptions o;
        o.initBusy = initBusy;
        SimBench b(o);
        b.toSpi();
        V answers;
        // listen(2)[1] skips the Ncr fill byte and keeps R1. With initBusy 2 the four answers are
        // 01 01 00 00; the second 00 shows that a ready card stays ready.
        for (unsigned i = 0; i < initBusy + 2; ++i) {
            b.frame(cmd::SEND_OP_COND, 0);
            answers.push_back(b.listen(2)[1]);
        }
        V expected(initBusy, 0x01);
        expected.insert(expected.end(), {0x00, 0x00});
        EXPECT_EQ(answers, expected) << "init-busy=" << initBusy;

        // CMD0 makes it idle again, and start-up takes as long again.
        b.frame(cmd::GO_IDLE_STATE, 0);
        EXPECT_EQ(b.listen(2)[1], 0x01);
        b.frame(cmd::READ_SINGLE_BLOCK, 0);
        EXPECT_EQ(b.listen(2)[1], 0x05);
        // The count of busy tries has started over; with initBusy 0 the card is ready at once.
        b.frame(cmd::SEND_OP_COND, 0);
        EXPECT_EQ(b.listen(2)[1], initBusy > 0 ? 0x01 : 0x00);
    }
}

// The fill bytes that end each answer are part of the check: a data token would show up there. The
// idle bit is gone, so an unknown index reads 0x04 and not 0x05, and the first OCR byte is now
// 0x80.
TEST(SimCommands, ReadyCardAnswersR1R2R3WithoutToken)
{
    struct Case {
        std::uint8_t index;
        V answer;
        std::uint32_t argument = 0;
    };
    const Case cases[] = {
        {cmd::READ_OCR, bytes({0xFF, 0x00, 0x80, 0xFF, 0x80, 0x00, 0xFF, 0xFF})},
        {cmd::SEND_STATUS, bytes({0xFF, 0x00, 0x00, 0xFF, 0xFF})},
        {cmd::CRC_ON_OFF, bytes({0xFF, 0x00, 0xFF, 0xFF})},
        {cmd::SEND_OP_COND, bytes({0xFF, 0x00, 0xFF, 0xFF})},
        {cmd::SET_BLOCKLEN, bytes({0xFF, 0x40, 0xFF, 0xFF})}, // parameter error: only 512
        {cmd::SET_BLOCKLEN, bytes({0xFF, 0x00, 0xFF, 0xFF}), 512},
        {cmd::SET_BLOCKLEN, bytes({0xFF, 0x40, 0xFF, 0xFF}), 1024},
        {55, bytes({0xFF, 0x04, 0xFF, 0xFF})},
        {63, bytes({0xFF, 0x04, 0xFF, 0xFF})},
    };
    for (const auto& c : cases) {
        SimBench b;
        b.toReady();
        b.frame(c.index, c.argument);
        EXPECT_EQ(b.listen(c.answer.size()), c.answer) << "CMD" << int(c.index) << " " << c.argument;
    }
}

TEST(SimCommands, ResponseWaitsNcrFillBytes)
{
    for (unsigned ncr : {1u, 2u, 8u}) {
        SimOptions o;
        o.ncr = ncr;
        SimBench b(o);
        b.toSpi();
        b.frame(cmd::CRC_ON_OFF, 0);
        V expected(ncr, 0xFF);
        expected.insert(expected.end(), {0x01, 0xFF});
        EXPECT_EQ(b.listen(ncr + 2), expected) << "ncr=" << ncr;
    }
}

// Two independent bits of R1: 0x20 for an address that is not a multiple of 512, 0x40 for one at
// or past the capacity. 0xFFFFFE00 is aligned and gets only 0x40, cap - 1 lies inside the card and
// gets only 0x20, 0xFFFFFFFF fails both and gets 0x60.
TEST(SimCommands, ReadAddressChecks)
{
    SimBench b;
    const auto cap = static_cast<std::uint32_t>(b.card.capacity());
    struct Case {
        std::uint32_t address;
        std::uint8_t r1;
    };
    const Case cases[] = {
        {0, 0x00},
        {512, 0x00},
        {0x00E20000, 0x00},
        {cap - 512, 0x00},         // the last block
        {cap, 0x40},               // parameter error: past the end
        {0xFFFFFE00, 0x40},
        {1, 0x20},                 // address error: the block would cross a boundary
        {cap - 1, 0x20},
        {0xFFFFFFFF, 0x60},
    };
    b.toReady();
    for (const auto& c : cases) {
        for (std::uint8_t index : {cmd::READ_SINGLE_BLOCK, cmd::WRITE_BLOCK}) {
            b.frame(index, c.address);
            const V got = b.listen(3);
            EXPECT_EQ(got[1], c.r1) << "CMD" << int(index) << " at 0x" << std::hex << c.address;
            if (c.r1 != 0) {
                EXPECT_EQ(got[2], 0xFF) << "no token after a refused command";
            }
            // An accepted command leaves the card sending a block or waiting for one. All cases
            // share this card, so that transfer has to end before the next frame.
            b.link.CShi(); // drop the transfer under way
            b.listen(1);
        }
    }
}

TEST(SimCommands, BlockReadSendsTokenDataAndCrc16)
{
    ScratchDir dir;
    const std::string path = dir.file("card.img");
    {
        SimOptions o;
        o.image = path;
        o.size = 64 * 1024;
        SimCard created(o); // a new zero-filled image
    }
    // 7 is odd, so i * 7 + 3 takes all 256 byte values in each half of the block, 0xFE among them:
    // data equal to the start token must pass unchanged.
    V block(512);
    for (unsigned i = 0; i < 512; ++i)
        block[i] = static_cast<std::uint8_t>(i * 7 + 3);
    {
        // Mode r+b keeps the zero-filled image and its size; only block 3, bytes 1536 to 2047,
        // changes.
        FILE* f = std::fopen(path.c_str(), "r+b");
        ASSERT_NE(f, nullptr);
        std::fseek(f, 3 * 512, SEEK_SET);
        std::fwrite(block.data(), 1, block.size(), f);
        std::fclose(f);
    }

    SimOptions o;
    o.image = path;
    SimBench b(o);
    b.toReady();
    b.frame(cmd::READ_SINGLE_BLOCK, 3 * 512);
    // 519 bytes: four up to the token, data at 4 to 515, CRC at 516 and 517, and one more to see
    // the line go idle.
    const V got = b.listen(2 + 1 + 1 + 512 + 2 + 1);
    EXPECT_EQ(V(got.begin(), got.begin() + 4), bytes({0xFF, 0x00, 0xFF, 0xFE})) << "Ncr, R1, Nac, token";
    EXPECT_EQ(V(got.begin() + 4, got.begin() + 516), block);
    const std::uint16_t crc = slowCrc16(block.data(), block.size());
    EXPECT_EQ(got[516], crc >> 8);
    EXPECT_EQ(got[517], crc & 0xFF);
    EXPECT_EQ(got[518], 0xFF) << "nothing after the CRC";
}

TEST(SimCommands, NacSetsTheFillBytesBeforeTheToken)
{
    for (unsigned nac : {0u, 1u, 5u}) {
        SimOptions o;
        o.nac = nac;
        SimBench b(o);
        b.toReady();
        b.frame(cmd::SEND_CID, 0);
        const V got = b.listen(2 + nac + 1);
        V expected{0xFF, 0x00};
        expected.insert(expected.end(), nac, 0xFF);
        expected.push_back(0xFE);
        EXPECT_EQ(got, expected) << "nac=" << nac;
    }
}

TEST(SimCommands, ErrorTokenReplacesStartTokenAndData)
{
    for (std::uint8_t index : {cmd::READ_SINGLE_BLOCK, cmd::SEND_CSD, cmd::SEND_CID}) {
        SimOptions o;
        o.errorToken = 0x09;
        SimBench b(o);
        b.toReady();
        b.frame(index, 0);
        EXPECT_EQ(b.listen(6), bytes({0xFF, 0x00, 0xFF, 0x09, 0xFF, 0xFF})) << "CMD" << int(index);
    }
}

TEST(SimCommands, BlockWriteTokenThenBusyThenIdleLine)
{
    SimOptions o;
    o.busy = 3;
    SimBench b(o);
    b.toReady();
    b.frame(cmd::WRITE_BLOCK, 1024);
    EXPECT_EQ(b.listen(2), bytes({0xFF, 0x00}));
    EXPECT_EQ(b.listen(4), V(4, 0xFF)) << "fill bytes before the host's token change nothing";
    // Bytes that look like command starts are data inside the block.
    V block(512, 0x51);
    // 0x51 is the first byte of CMD17 and 0x7F that of CMD63. After the start token the card must
    // take the next 514 bytes as data and CRC and not look for commands in them.
    block[0] = 0x7F;
    const V sent = dataPacket(block, 0x12, 0x34); // CRC bytes: not checked
    EXPECT_EQ(b.send(sent), V(sent.size(), 0xFF));
    EXPECT_EQ(b.listen(5), bytes({0x05, 0x00, 0x00, 0x00, 0xFF})) << "data response, busy x3";

    b.frame(cmd::READ_SINGLE_BLOCK, 1024);
    const V got = b.listen(4 + 512);
    EXPECT_EQ(V(got.begin() + 4, got.end()), block);
}

TEST(SimCommands, CommandByteRestartsFrameDuringAnAnswer)
{
    // After R1, while waiting for the token, and inside the data.
    for (unsigned after : {1u, 3u, 40u}) {
        // By default the answer is fill, R1, fill, token, data. Three bytes stop just before the
        // token and 40 stop after 36 data bytes; the new command must cut the block off at both
        // points.
        SimBench b;
        b.toReady();
        b.frame(cmd::READ_SINGLE_BLOCK, 0);
        b.listen(after);
        b.frame(cmd::READ_OCR, 0); // chip select still low
        EXPECT_EQ(b.listen(7), bytes({0xFF, 0x00, 0x80, 0xFF, 0x80, 0x00, 0xFF})) << after << " bytes in";
    }
    // A never-coming token (nac=1000 and above) is given up the same way.
    for (unsigned nac : {1000u, 1001u, 4294967295u}) {
        SimOptions o;
        o.nac = nac;
        SimBench b(o);
        b.toReady();
        b.frame(cmd::READ_SINGLE_BLOCK, 0);
        // 1500 bytes are more than 1000, so nac=1000 is seen to mean no token at all, not a token
        // after 1000 fill bytes. The lambda builds the expected bytes: R1 at index 1, fill
        // elsewhere.
        EXPECT_EQ(b.listen(1500), [] { V v(1500, 0xFF); v[1] = 0x00; return v; }()) << "nac=" << nac;
        b.frame(cmd::SEND_STATUS, 0);
        EXPECT_EQ(b.listen(3), bytes({0xFF, 0x00, 0x00})) << "nac=" << nac;
    }
}

TEST(SimCommands, ChipSelectRiseEndsTransfer)
{
    SimBench b;
    b.toReady();
    b.frame(cmd::SEND_CSD, 0);
    b.listen(5); // R1, token, some register bytes
    b.link.CShi();
    b.link.CSlo();
    EXPECT_EQ(b.listen(30), V(30, 0xFF));

    // A half-sent frame is dropped too.
    b.send(bytes({0x40 | cmd::READ_OCR, 0, 0}));
    b.link.CShi();
    b.link.CSlo();
    // Joined to the first half these would complete a six-byte READ_OCR frame. On their own none
    // of them has the leading bits 01 of a command byte, so the card must stay silent.
    b.send(bytes({0, 0, 0xFF}));
    EXPECT_EQ(b.listen(10), V(10, 0xFF));
}

TEST(SimCommands, BusyShowsAgainWhenReselected)
{
    SimOptions o;
    o.busy = 8;
    SimBench b(o);
    b.toReady();
    b.frame(cmd::WRITE_BLOCK, 0);
    b.listen(2);
    b.send(dataPacket(V(512, 0xAA)));
    EXPECT_EQ(b.listen(3), bytes({0x05, 0x00, 0x00}));
    b.link.CShi();
    // Bytes clocked while the card is deselected do not use up its busy time: of eight busy bytes
    // two are gone, and six are still owed afterwards.
    EXPECT_EQ(b.listen(2), bytes({0xFF, 0xFF})) << "deselected: MISO released";
    b.link.CSlo();
    // The port is read without a clock pulse, so MISO has to follow chip select itself.
    EXPECT_EQ(b.link.inb() & pins::kMiso, 0) << "busy shows as soon as chip select falls";
    EXPECT_EQ(b.listen(7), bytes({0, 0, 0, 0, 0, 0, 0xFF})) << "the six busy bytes left";
}

TEST(SimCommands, StatusReportsRefusedWriteOnce)
{
    SimOptions o;
    o.writeResponse = WriteResponse::error;
    SimBench b(o);
    b.toReady();
    b.frame(cmd::WRITE_BLOCK, 0);
    b.listen(2);
    b.send(dataPacket(V(512, 0x00)));
    EXPECT_EQ(b.listen(2), bytes({0x0D, 0xFF})) << "write error, no busy";
    // The failure is kept in the second byte of R2 while R1 stays 0x00. Reading it clears it, so a
    // host must act on the first status it gets.
    b.frame(cmd::SEND_STATUS, 0);
    EXPECT_EQ(b.listen(3), bytes({0xFF, 0x00, 0x04})) << "R2: error";
    b.frame(cmd::SEND_STATUS, 0);
    EXPECT_EQ(b.listen(3), bytes({0xFF, 0x00, 0x00})) << "cleared once read";
}

} // namespace
} // namespace mmc::sim::test
