// SD cards on the wire, read by sigrok's sdcard_spi decoder from our VCD
// trace: the SD start-up with its arguments and check bytes, and a block
// read on an SDHC card, whose argument is the block number.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sigrok_decode.h"

namespace {

using namespace mmc::test; // the sigrok helpers

using SdSigrokDecode = mmc::test::SigrokDecode;

struct Step {
    unsigned index;
    bool app; // ACMD
    unsigned long argument;
    std::uint8_t check; // the frame's last byte: CRC7 and end bit
    unsigned r1;
};

TEST_F(SdSigrokDecode, SdStartUp)
{
    // The check bytes are the ones every SD driver carries for these frames.
    const Step cmd0 = {0, false, 0, 0x95, 0x01};
    const Step cmd55 = {55, false, 0, 0x65, 0x01};
    const Step cmd58 = {58, false, 0, 0xFD, 0x00};
    const Step cmd59 = {59, false, 1, 0x83, 0x00};
    struct Case {
        const char* port;
        std::vector<Step> steps; // after the last CMD1 of the MMC start-up
    };
    const Case cases[] = {
        // SD 2.0: CMD8 echoes 0x1AA, ACMD41 with HCS (two "idle", then ready), CCS set: no CMD16.
        {"sim,card=sdhc",
         {cmd0, {8, false, 0x1AA, 0x87, 0x01}, cmd55, {41, true, 0x40000000, 0x77, 0x01}, cmd55,
          {41, true, 0x40000000, 0x77, 0x01}, cmd55, {41, true, 0x40000000, 0x77, 0x00}, cmd58, cmd59}},
        // SD 1.x: CMD8 is illegal, ACMD41 without HCS, byte addresses: CMD16 with 512.
        {"sim,card=sdv1,crc",
         {cmd0, {8, false, 0x1AA, 0x87, 0x05}, cmd55, {41, true, 0, 0xE5, 0x01}, cmd55, {41, true, 0, 0xE5, 0x01},
          cmd55, {41, true, 0, 0xE5, 0x00}, cmd58, {16, false, 512, 0x15, 0x00}, cmd59}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.port);
        const std::string vcd = tempPath("sd_startup.vcd");
        {
            auto port = mmc::openPort(c.port, vcd);
            mmc::ScreenModel screen;
            mmc::Session session(*port, screen);
            session.FormCreate();
            session.Button2Click(screen.boxes);
            ASSERT_TRUE(screen.log.back().starts_with("SD card initialized")) << screen.log.back();
        }
        const Decoded d = decode(vcd);
        // The SD start-up follows the MMC one's last CMD1.
        std::size_t first = d.commands.size();
        while (first > 0 && !(d.commands[first - 1].index == 1 && !d.commands[first - 1].app))
            --first;
        ASSERT_GT(first, 0u) << describe(d);
        ASSERT_EQ(d.commands.size() - first, c.steps.size()) << describe(d);
        ASSERT_GE(d.r1.size(), c.steps.size()) << describe(d);
        const std::size_t firstR1 = d.r1.size() - c.steps.size();
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            SCOPED_TRACE("step " + std::to_string(i));
            const auto& got = d.commands[first + i];
            const Step& want = c.steps[i];
            EXPECT_EQ(got.index, want.index);
            EXPECT_EQ(got.app, want.app);
            EXPECT_EQ(got.argument, want.argument);
            EXPECT_EQ(got.crc7, want.check >> 1u);
            EXPECT_EQ(d.r1[firstR1 + i], want.r1);
        }
    }
}

TEST_F(SdSigrokDecode, SdhcBlockReadTakesTheBlockNumber)
{
    // An image whose bytes differ from block to block and within a block;
    // SDHC sizes come in 512 KiB units.
    const std::string image = tempPath("sdhc.img");
    const std::vector<char> bytes = mmc::test::writeImage(image);

    const std::string vcd = tempPath("sdhc_read.vcd");
    TracedSession run("sim:" + image + ",card=sdhc,crc");
    run.session().Button2Click(run.screen().boxes);
    ASSERT_EQ(run.screen().log.back(), "SD card initialized: SDHC or SDXC, block addresses, CRC on");
    run.startTrace(vcd);
    mmc::Boxes boxes;
    boxes.Edit3 = "$04"; // byte 0x400: block 2
    run.session().Button9Click(boxes);
    run.stopTrace();

    const std::vector<unsigned> expected = mmc::test::blockOf(bytes, 2);
    const Decoded d = decode(vcd);
    expectOneBlockCommand(d, 17, 2, expected); // READ_SINGLE_BLOCK, R1 0x00: its CRC7 passed the card's check
}

} // namespace
