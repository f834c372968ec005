// The simulated card as strict as a real one where a host's writes and
// start-up are concerned: N_WR before a write's token, an MMC's long blocks
// until CMD16, nothing taken inside an open CMD25 but its tokens, an SD card
// that takes CMD1, and ACMD22's count.
#include <gtest/gtest.h>

#include "sim_bench.h"

namespace {

using namespace mmc;
using namespace mmc::sim;
using namespace mmc::sim::test;
using V = std::vector<std::uint8_t>;

V block512(std::uint8_t fill) { return V(kBlockSize, fill); }

// Token, block, its CRC16 (as a card checking CRCs wants it).
V packet(std::uint8_t token, const V& data)
{
    V p{token};
    p.insert(p.end(), data.begin(), data.end());
    const std::uint16_t crc = slowCrc16(data.data(), data.size());
    p.push_back(static_cast<std::uint8_t>(crc >> 8));
    p.push_back(static_cast<std::uint8_t>(crc));
    return p;
}

// R1 of a frame, ncr=1: the second byte after it.
std::uint8_t r1Of(SimBench& b, std::uint8_t index, std::uint32_t argument)
{
    b.frame(index, argument);
    return b.listen(2)[1];
}

std::uint8_t readStatus2(SimBench& b)
{
    b.frame(cmd::SEND_STATUS, 0);
    return b.listen(3)[2];
}

V readBlockAt(SimBench& b, std::uint32_t address, std::size_t n)
{
    EXPECT_EQ(r1Of(b, cmd::READ_SINGLE_BLOCK, address), 0x00);
    const V got = b.listen(1 + 1 + n + 2); // Nac 1, token, data, CRC16
    EXPECT_EQ(got[1], kTokenStart);
    return V(got.begin() + 2, got.begin() + 2 + static_cast<std::ptrdiff_t>(n));
}

// N_WR: the byte right after a write command's R1 is no token, whatever it holds.
TEST(SimStrict, ATokenRightAfterR1IsNotSeen)
{
    for (const bool gap : {false, true}) {
        SimBench b;
        b.toReady();
        ASSERT_EQ(r1Of(b, cmd::WRITE_BLOCK, 0), 0x00);
        V out = gap ? V{kFill} : V{};
        const V p = packet(kTokenStart, block512(0x5A));
        out.insert(out.end(), p.begin(), p.end());
        b.send(out);
        const V after = b.listen(12); // data response, busy 8
        if (gap) {
            EXPECT_EQ(after[0] & 0x1F, kDataAccepted) << "one fill byte, then the token";
        } else {
            // No token seen: the block's bytes are taken for frames (0x5A
            // starts one), so an R1 may come, but never a data response.
            for (const std::uint8_t byte : after)
                EXPECT_NE(byte & 0x1F, kDataAccepted) << int(byte);
        }
        b.link.CShi();
        b.listen(1);
        b.link.CSlo();
        EXPECT_EQ(readBlockAt(b, 0, kBlockSize), gap ? block512(0x5A) : block512(0x00)) << gap;
    }
}

// An MMC above 1 GiB says READ_BL_LEN 1024 and sends blocks that long
// until CMD16 with 512; CMD0 brings the default back. SD keeps 512.
TEST(SimStrict, AnMmcWithLongerBlocksReadsThemUntilCmd16)
{
    {
        SimBench b(parseSimOptions(",size=2G"));
        b.toReady();
        const V csd = [&] {
            EXPECT_EQ(r1Of(b, cmd::SEND_CSD, 0), 0x00);
            const V got = b.listen(1 + 1 + 16 + 2);
            return V(got.begin() + 2, got.begin() + 18);
        }();
        EXPECT_EQ(csd[5] & 0x0F, 10) << "READ_BL_LEN 1024";
        const V first = readBlockAt(b, 0, 1024 + 2);
        const std::uint16_t crc = slowCrc16(first.data(), 1024);
        EXPECT_EQ(first[1024], crc >> 8) << "the CRC16 follows 1024 bytes, not 512";
        EXPECT_EQ(first[1025], crc & 0xFF);
        EXPECT_EQ(r1Of(b, cmd::SET_BLOCKLEN, 1000), r1::kParameterError);
        EXPECT_EQ(r1Of(b, cmd::SET_BLOCKLEN, 512), 0x00);
        const V now = readBlockAt(b, 0, 512 + 2);
        const std::uint16_t crc512 = slowCrc16(now.data(), 512);
        EXPECT_EQ(now[512], crc512 >> 8);
        EXPECT_EQ(now[513], crc512 & 0xFF);
    }
    {
        SimBench b(parseSimOptions(",card=sdv1,size=2G,cmd1=accept"));
        b.toReady();
        const V got = readBlockAt(b, 0, 512 + 2);
        EXPECT_EQ(got[512], slowCrc16(got.data(), 512) >> 8) << "SD: 512 whatever READ_BL_LEN says";
    }
}

// A card that stays busy 20 bytes after each block it takes.
SimOptions busyCard()
{
    SimOptions o;
    o.busy = 20;
    return o;
}

// The card made ready, then inside CMD25 with its first block (all `fill`) taken.
void openMultiBlockWrite(SimBench& b, std::uint8_t fill)
{
    b.toReady();
    ASSERT_EQ(r1Of(b, cmd::WRITE_MULTIPLE_BLOCK, 0), 0x00);
    b.listen(1);
    b.send(packet(kTokenMultiWrite, block512(fill)));
    ASSERT_EQ(b.listen(1)[0] & 0x1F, kDataAccepted);
}

// Inside an open CMD25 the card takes nothing while it programs, and after
// that only its tokens: a command frame is not one.
TEST(SimStrict, AnOpenMultiBlockWriteTakesOnlyItsTokens)
{
    SimBench b(busyCard());
    ASSERT_NO_FATAL_FAILURE(openMultiBlockWrite(b, 0x11));
    // Stop Tran while busy: lost, the transfer stays open.
    b.send({kFill, kTokenStopTran});
    EXPECT_EQ(b.listen(30).back(), kFill) << "busy ends";
    // A frame now is no token: no R1.
    b.send({0x40 | cmd::SEND_STATUS, 0, 0, 0, 0, kNoCrc});
    EXPECT_EQ(b.listen(4), V(4, kFill)) << "a command inside the open CMD25";
    // The second block is still taken, then Stop Tran ends it.
    b.send(packet(kTokenMultiWrite, block512(0x22)));
    ASSERT_EQ(b.listen(1)[0] & 0x1F, kDataAccepted);
    EXPECT_EQ(b.listen(30).back(), kFill);
    b.send({kTokenStopTran, kFill});
    EXPECT_EQ(b.listen(30).back(), kFill);
    EXPECT_EQ(readStatus2(b), 0x00) << "a command is taken once the transfer ended";
    EXPECT_EQ(readBlockAt(b, 512, kBlockSize), block512(0x22));
}

// Chip select high does not end a CMD25: a frame sent after it is not
// taken while the transfer is open, busy or not; 0xFD ends it. After
// CMD24's R1 a frame is no command either: the card waits for 0xFE.
TEST(SimStrict, OnlyStopTranEndsAnOpenMultiBlockWrite)
{
    for (const bool busyAtHigh : {false, true}) {
        SimBench b(busyCard());
        ASSERT_NO_FATAL_FAILURE(openMultiBlockWrite(b, 0x33));
        if (!busyAtHigh) {
            EXPECT_EQ(b.listen(30).back(), kFill) << "busy ends";
        }
        b.link.CShi();
        b.listen(2);
        b.link.CSlo();
        EXPECT_EQ(b.listen(30).back(), kFill);
        b.frame(cmd::SEND_STATUS, 0);
        EXPECT_EQ(b.listen(4), V(4, kFill)) << "CS high left the CMD25 open: " << busyAtHigh;
        b.send({kFill, kTokenStopTran});
        EXPECT_EQ(b.listen(30).back(), kFill);
        EXPECT_EQ(readStatus2(b), 0x00) << "0xFD ended it";
        EXPECT_EQ(readBlockAt(b, 0, kBlockSize), block512(0x33));
    }
    SimBench b;
    b.toReady();
    ASSERT_EQ(r1Of(b, cmd::WRITE_BLOCK, 512), 0x00);
    b.frame(cmd::SEND_STATUS, 0);
    EXPECT_EQ(b.listen(4), V(4, kFill)) << "a frame after CMD24's R1 is no command";
    b.send(packet(kTokenStart, block512(0x44)));
    EXPECT_EQ(b.listen(1)[0] & 0x1F, kDataAccepted) << "the card still waits for its token";
    EXPECT_EQ(b.listen(30).back(), kFill);
    EXPECT_EQ(readBlockAt(b, 512, kBlockSize), block512(0x44));
}

// cmd1=accept: an SD card that starts under CMD1 too, as under ACMD41: a
// high-capacity card only when CMD1 sets HCS (bit 30), else it stays idle
// for ever. A started card takes ACMD41 (R1 0x00) as a started SD card does.
TEST(SimStrict, AnSdCardCanTakeCmd1)
{
    struct Case {
        const char* family;
        bool accept;
        std::uint32_t argument;
        std::uint8_t last; // R1 of the last CMD1 try
    };
    const std::uint8_t idleIllegal = r1::kIdle | r1::kIllegalCommand;
    const Case cases[] = {
        {"sdv1", false, 0, idleIllegal}, {"sdv1", true, 0, 0x00},       {"sdsc", false, 0, idleIllegal},
        {"sdsc", true, 0, 0x00},         {"sdsc", true, kHcs, 0x00},    {"sdhc", false, kHcs, idleIllegal},
        {"sdhc", true, 0, r1::kIdle},    {"sdhc", true, kHcs, 0x00},    {"sdxc", true, 0, r1::kIdle},
        {"sdxc", true, kHcs, 0x00},
    };
    for (const auto& c : cases) {
        const std::string what = std::string(c.family) + (c.accept ? " accept " : " illegal ") + std::to_string(c.argument);
        SimBench b(parseSimOptions(std::string(",card=") + c.family + (c.accept ? ",cmd1=accept" : "")));
        b.toSpi();
        std::uint8_t last = kFill;
        for (int i = 0; i < 50 && last != 0x00; ++i)
            last = r1Of(b, cmd::SEND_OP_COND, c.argument);
        EXPECT_EQ(last, c.last) << what;
        if (last == r1::kIdle) {
            EXPECT_EQ(r1Of(b, cmd::READ_SINGLE_BLOCK, 0), idleIllegal) << what << ": still idle";
            for (int i = 0; i < 10 && last != 0x00; ++i)
                last = r1Of(b, cmd::SEND_OP_COND, kHcs);
            EXPECT_EQ(last, 0x00) << what << ": HCS was all it waited for";
        }
        if (c.accept) {
            EXPECT_EQ(r1Of(b, cmd::APP_CMD, 0), 0x00) << what;
            EXPECT_EQ(r1Of(b, cmd::SD_SEND_OP_COND, 0), 0x00) << what;
        }
    }
    EXPECT_THROW(parseSimOptions(",cmd1=accept"), PortError) << "an MMC takes CMD1 anyway";
    EXPECT_THROW(parseSimOptions(",card=sdsc,cmd1=maybe"), PortError);
}

// ACMD22: how many blocks of the last write the card took.
TEST(SimStrict, Acmd22CountsTheBlocksOfTheLastWrite)
{
    SimBench b(parseSimOptions(",card=sdsc,size=1M,cmd1=accept"));
    b.toReady();
    ASSERT_EQ(r1Of(b, cmd::WRITE_MULTIPLE_BLOCK, 0), 0x00);
    b.listen(1);
    for (int i = 0; i < 3; ++i) {
        b.send(packet(kTokenMultiWrite, block512(static_cast<std::uint8_t>(i))));
        ASSERT_EQ(b.listen(1)[0] & 0x1F, kDataAccepted);
        b.listen(12); // busy 8, then fill
    }
    b.send({kTokenStopTran, kFill});
    b.listen(12);
    ASSERT_EQ(r1Of(b, cmd::APP_CMD, 0), 0x00);
    ASSERT_EQ(r1Of(b, cmd::SEND_NUM_WR_BLOCKS, 0), 0x00);
    const V got = b.listen(1 + 1 + 4 + 2);
    ASSERT_EQ(got[1], kTokenStart);
    EXPECT_EQ(V(got.begin() + 2, got.begin() + 6), (V{0, 0, 0, 3}));
}

} // namespace
