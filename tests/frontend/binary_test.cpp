// The real program end to end: script mode on the simulated card, the
// command line, and a FAT file system read through it.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>

#include "run_binary.h"

namespace {

using mmc::test::lastLog;
using mmc::test::runBinary;

using Binary = mmc::test::BinaryTest;

// Each case feeds a one-line script through standard input, which is what --script - reads, and
// compares the whole last log, so an extra or missing line fails as well as a changed one.
TEST_F(Binary, InitOnTheSimulatedCard)
{
    struct Case {
        const char* port;
        std::vector<std::string> log;
        int exitCode;
    };
    // An MMC still idle after 100 CMD1 tries gets the second start-up, whose
    // CMD1 tries carry CRC7 and go on for longer.
    const std::vector<std::string> slow = {"CMD1: card still idle, trying SD", "CMD0: card idle",
                                           "CMD8: illegal command, an SD 1.x card or an MMC",
                                           "ACMD41: illegal command, an MMC: CMD1 with CRC7 follows"};
    // Works on a copy of slow, so each slow case starts from the same four lines and adds only its
    // own ending.
    auto slowThen = [&](std::vector<std::string> tail) {
        auto log = slow;
        log.insert(log.end(), tail.begin(), tail.end());
        return log;
    };
    // The init-busy values sit on the limits. 99 idle answers leave the 100th try to succeed; 100
    // use up the first start-up, and the second reports 101 tries; 4000 exhaust the longer limit
    // too, so that run ends with 1.
    const Case cases[] = {
        {"sim", {"MMC initialized, CRC on"}, 0},
        {"sim,nocard", {"MMC init failed: no answer"}, 1},
        {"sim,init-busy=99", {"MMC initialized, CRC on"}, 0}, // ready on the 100th and last try
        {"sim,init-busy=100", slowThen({"CMD1: card ready after 101 tries", "CMD59: CRC checks on",
                                        "MMC initialized, CRC7 on every command, byte addresses"}), 0},
        {"sim,init-busy=4000", slowThen({"SD init failed: CMD1 never ready after 4000 tries, last answer 1"}), 1},
    };
    for (const Case& c : cases) {
        const auto r = runBinary({"--port", c.port, "--script", "-"}, "press init MMC\n");
        EXPECT_EQ(r.exitCode, c.exitCode) << c.port << r.err << " (1: a start-up that failed)";
        EXPECT_EQ(lastLog(r.out), c.log) << c.port;
    }
}

TEST_F(Binary, PortComesFromTheEnvironmentWhenNotGiven)
{
    // No --port is given, and the third argument sets the environment of the run. The nocard
    // option makes the result recognisable: exit code 1 and "no answer" can only come from the
    // variable's value being used.
    const auto r = runBinary({"--script", "-"}, "press init MMC\n", {"MMC_BENCH_PORT=sim,nocard"});
    EXPECT_EQ(r.exitCode, 1) << r.err << " (the start-up failed)";
    EXPECT_EQ(lastLog(r.out), std::vector<std::string>{"MMC init failed: no answer"});
}

TEST_F(Binary, CommandLineAnswers)
{
    // The exit code must match exactly, while outHas and errHas need only occur somewhere in their
    // stream, so the rest of a message may change freely.
    struct Case {
        std::vector<std::string> args;
        int code;
        const char* outHas;
        const char* errHas;
    };
    // Every refusal here ends with 2, apart from the 1 that a failed start-up gives. The /dev/full
    // and /proc paths rely on Linux: /dev/full opens normally and then fails each write with "No
    // space left on device".
    const Case cases[] = {
        {{"--help"}, 0, "Usage: mmc-bench", ""},
        {{"--help"}, 0, "gpio[:CHIP][:CS,MOSI,CLK,MISO]", ""},
        {{"--version"}, 0, "mmc-bench ", ""},
        {{"--bogus"}, 2, "", "Unknown argument '--bogus'"},
        {{"--port", "parallel", "--script", "-"}, 2, "", "mmc-bench: "},
        {{"--port", "sim,frobnicate", "--script", "-"}, 2, "", "mmc-bench: "},
        // The trace opens but cannot be written: the run that made it is not a success.
        {{"--port", "sim", "--trace", "/dev/full", "--script", "-"}, 2, "",
         "mmc-bench: the trace file /dev/full is incomplete: No space left on device.\n"},
        {{"--port", "gpio:/nonexistent/gpiochip9", "--script", "-"}, 2, "",
         "mmc-bench: There is no GPIO chip /nonexistent/gpiochip9: name one of"},
        {{"--port", "sim", "--script", "/nonexistent/script"}, 2, "",
         "mmc-bench: cannot read the script '/nonexistent/script': No such file or directory.\n"},
        {{"--port", "sim", "--script", "/"}, 2, "", "mmc-bench: cannot read the script '/': Is a directory.\n"},
        // Opens, then its first read fails (EIO at offset 0).
        {{"--port", "sim", "--script", "/proc/self/mem"}, 2, "",
         "mmc-bench: reading the script '/proc/self/mem' failed before its end.\n"},
        {{"--port", "sim", "--press", "init MMC;read everything"}, 2, "",
         "mmc-bench: Option --press names 'read everything', which no button has as its caption.\n"},
        {{"--port", "sim", "--press", "halt", "--script", "-"}, 2, "", "mmc-bench: Option --press is for the window"},
    };
    for (const auto& c : cases) {
        const auto r = runBinary(c.args, "");
        EXPECT_EQ(r.exitCode, c.code) << c.args[0];
        EXPECT_NE(r.out.find(c.outHas), std::string::npos) << c.args[0] << ": " << r.out;
        EXPECT_NE(r.err.find(c.errHas), std::string::npos) << c.args[0] << ": " << r.err;
    }
}

TEST_F(Binary, BadScriptLineEndsWithCode2)
{
    const auto r = runBinary({"--port", "sim", "--script", "-"}, "press init MMC\nset Edit9 1\npress init MMC\n");
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_NE(r.err.find("line 2"), std::string::npos) << r.err;
    // The first and last occurrence are the same position only if the press shows up at most once,
    // so the third script line was not carried out after the bad second one.
    EXPECT_EQ(r.out.find("press: init MMC"), r.out.rfind("press: init MMC"));
}

TEST_F(Binary, ReadsTheBootSectorOfAFatImage)
{
    const std::string image = path("fat.img");
    // With -C, mkfs.vfat creates the image file itself; the size counts blocks of 1024 bytes, so
    // 1024 makes a 1 MiB card.
    const std::string mkfs = "mkfs.vfat -C " + image + " 1024 >/dev/null 2>&1";
    // The shell exits with 1 before mkfs runs if the tool is not found, which skips the test
    // instead of failing it.
    if (std::system(("command -v mkfs.vfat >/dev/null 2>&1 || exit 1; " + mkfs).c_str()) != 0)
        GTEST_SKIP() << "mkfs.vfat is not installed";
    const auto r = runBinary({"--port", "sim:" + image, "--script", "-"}, "press init MMC\npress read specific sector\n");
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const auto log = lastLog(r.out);
    // One caption line and 16 dump lines of 32 bytes each make up the 512-byte block.
    ASSERT_EQ(log.size(), 17u) << r.out;
    EXPECT_EQ(log[0], "read sector $00$00$00 address 0000");
    // Every byte takes two columns, so column 60 of the last line is byte 30 of 32, which is
    // offset 510 in the block. A printable byte shows as a space and its character, others as two
    // hex digits: 0x55 gives " U" and 0xAA gives "AA".
    EXPECT_EQ(log[16].substr(60), " UAA") << "boot signature 0x55 0xAA ends block 0";
    EXPECT_EQ(log[1].substr(0, 6), "EB <90") << "x86 jump at the start of a FAT boot sector";
}

TEST_F(Binary, WriteThenReadBackTheTestBlock)
{
    const std::string image = path("card.img");
    // The script never sets an address before the write; Edit4 $E2 only steers the read. That is
    // bits 16 to 23 of the byte address, so the read goes to 0xE20000, inside the 16 MiB card.
    const auto r = runBinary({"--port", "sim:" + image + ",size=16M", "--script", "-"},
                             "press init MMC\npress write a sector\nset Edit4 $E2\npress read specific sector\n");
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // The measured delay differs from run to run, so only the fixed text on either side of it is
    // checked.
    EXPECT_NE(r.out.find("status: Write delay of "), std::string::npos);
    EXPECT_NE(r.out.find(" Write success\n"), std::string::npos) << r.out;
    const auto log = lastLog(r.out);
    ASSERT_EQ(log.size(), 17u) << r.out;
    for (std::size_t i = 1; i < 17; ++i)
        EXPECT_EQ(log[i], " I J K L I J K L I J K L I J K L I J K L I J K L I J K L I J K L") << "dump line " << i;
    // Looking into the image file itself shows that the bytes reached the right offset; a read
    // through the program alone could repeat the same addressing error. The size is asserted first
    // because the loop indexes up to 0xE201FF.
    const std::string data = mmc::test::slurp(image);
    ASSERT_EQ(data.size(), 16u << 20);
    for (std::size_t i = 0; i < 512; ++i)
        ASSERT_EQ(data[0xE20000 + i], "IJKL"[i % 4]) << i;
}

TEST_F(Binary, ReadNextThenReadSpecificReadsTheSameBlockPast16MiB)
{
    // A 32 MiB card whose block at 16 MiB starts with a marker; every other byte is 0.
    const std::string image = path("card.img");
    {
        std::string data(32u << 20, '\0');
        // Eight bytes replace eight, so the image keeps its 32 MiB.
        data.replace(16u << 20, 8, "MARKER16");
        // The stream is a temporary, closed at the end of this statement, so the file is complete
        // before the program opens it.
        std::ofstream(image, std::ios::binary) << data;
    }
    // $FF$FE$00 is the last block below 16 MiB. The next one is 0xFFFE00 + 0x200 = 0x1000000,
    // which no longer fits in three bytes, so the carry has to reach Edit5.
    const auto r = runBinary({"--port", "sim:" + image, "--script", "-"},
                             "press init MMC\nset Edit4 $FF\nset Edit3 $FE\npress read specific sector\n"
                             "press read next sector\npress read specific sector\n");
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // Read next must leave its address in the boxes, $01 $00 $00, because the following read
    // specific takes its address from them.
    EXPECT_NE(r.out.find("Reading address 1000000\nstatus: read sector $FF$FE$00 address FFFE00\n"
                         "Edit5: $01\nEdit4: $00\nEdit3: $00\n"),
              std::string::npos)
        << r.out;
    const auto log = lastLog(r.out);
    ASSERT_EQ(log.size(), 17u) << r.out;
    EXPECT_EQ(log[0], "read sector $01$00$00$00 address 1000000");
    // Eight marker bytes fill 16 columns. If Edit5 were ignored, the address would wrap to 0 and
    // the dump would show zero bytes instead.
    EXPECT_EQ(log[1].substr(0, 16), " M A R K E R 1 6") << "the block at 16 MiB, not block 0";
}

} // namespace
