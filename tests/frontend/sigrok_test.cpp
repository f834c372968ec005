// Wire traces checked by a decoder nobody here wrote: sigrok's SPI and
// SD-card (SPI mode) decoders read a VCD trace of one operation on the
// simulated card. That decoder follows only the first data block of a
// capture, so each operation gets a trace of its own.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mmcbench/crc.h"
#include "sigrok_decode.h"

namespace {

using namespace mmc::test; // the sigrok helpers

TEST_F(SigrokDecode, StartUp)
{
    const std::string vcd = tempPath("startup.vcd");
    {
        // The whole run, line reset included, as --trace records it.
        auto port = mmc::openPort("sim,init-busy=2", vcd);
        mmc::ScreenModel screen;
        mmc::Session session(*port, screen);
        session.FormCreate();
        session.Button2Click(screen.boxes);
    }
    const Decoded d = decode(vcd);
    // On the wire: CMD0 (GO_IDLE_STATE) with its check byte 0x95, then
    // CMD1 (SEND_OP_COND) three times: twice "idle", then started.
    const std::vector<std::uint8_t> cmd0 = {0x40, 0, 0, 0, 0, 0x95};
    const std::vector<std::uint8_t> cmd1 = {0x41, 0, 0, 0, 0, 0xFF};
    EXPECT_EQ(count(d.hostBytes, cmd0), 1u) << describe(d);
    EXPECT_EQ(count(d.hostBytes, cmd1), 3u) << describe(d);
    // Start-up never reads CMD0's answer (one fill byte, then chip select
    // high), so sdcard_spi, still waiting for it, skips the first CMD1 frame
    // and gives that CMD1's "idle" to CMD0: three commands and three R1s,
    // then CMD59 with 1, CRC checks on, CMD55 twice (illegal both times:
    // an MMC) and CMD9 for the MMC's block length. sdcard_spi takes any
    // command after CMD55 for an application command: the second CMD55 is
    // its "ACMD55", which it does not know, and it decodes nothing after it.
    ASSERT_EQ(d.commands.size(), 6u) << describe(d);
    const unsigned expectedIndex[] = {0, 1, 1, 59, 55, 55};
    const unsigned long expectedArgument[] = {0, 0, 0, 1, 0, 0};
    for (std::size_t i = 0; i < 6; ++i) {
        EXPECT_EQ(d.commands[i].index, expectedIndex[i]) << "command " << i;
        EXPECT_EQ(d.commands[i].argument, expectedArgument[i]) << "command " << i;
    }
    EXPECT_EQ(d.commands[3].crc7, mmc::frameCrc(std::array<std::uint8_t, 5>{0x7B, 0, 0, 0, 1}.data()) >> 1u)
        << "CMD59 carries its CRC7";
    EXPECT_EQ(d.r1, (std::vector<unsigned>{0x01, 0x01, 0x00, 0x00, 0x04})) << describe(d);
    EXPECT_FALSE(d.commands[4].app);
    EXPECT_TRUE(d.commands[5].app) << "the decoder's ACMD55";
    // The frames the decoder stops at are on the wire all the same.
    auto frame = [](std::uint8_t index) {
        const std::array<std::uint8_t, 5> b{static_cast<std::uint8_t>(0x40 | index), 0, 0, 0, 0};
        return std::vector<std::uint8_t>{b[0], 0, 0, 0, 0, mmc::frameCrc(b.data())};
    };
    EXPECT_EQ(count(d.hostBytes, frame(55)), 2u) << describe(d);
    EXPECT_EQ(count(d.hostBytes, frame(9)), 1u) << describe(d);
}

TEST_F(SigrokDecode, BlockReadAt0x200)
{
    // An image whose bytes differ from block to block and within a block.
    const std::string image = tempPath("read.img");
    const std::vector<char> bytes = mmc::test::writeImage(image);

    const std::string vcd = tempPath("read.vcd");
    TracedSession run("sim:" + image);
    run.session().Button2Click(run.screen().boxes);
    run.startTrace(vcd);
    mmc::Boxes boxes;
    boxes.Edit3 = "$02";
    run.session().Button9Click(boxes);
    run.stopTrace();

    const std::vector<unsigned> expected = mmc::test::blockOf(bytes, 1);
    expectOneBlockCommand(decode(vcd), 17, 0x200, expected); // READ_SINGLE_BLOCK
}

TEST_F(SigrokDecode, TestBlockWrite)
{
    const std::string vcd = tempPath("write.vcd");
    TracedSession run("sim");
    run.session().Button2Click(run.screen().boxes);
    run.startTrace(vcd);
    run.session().Button15Click();
    run.stopTrace();

    std::vector<unsigned> expected;
    for (int i = 0; i < 128; ++i)
        expected.insert(expected.end(), {'I', 'J', 'K', 'L'});
    const Decoded d = decode(vcd);
    // WRITE_BLOCK, then CMD13; sdcard_spi takes the read back's frame for
    // the rest of CMD13's answer, so the CMD17 after it is not listed.
    expectOneBlockCommand(d, 24, 0x00E20000, expected, 2);
    EXPECT_TRUE(d.dataAccepted) << describe(d);
    EXPECT_EQ(d.commands[1].index, 13u) << describe(d);
}

} // namespace
