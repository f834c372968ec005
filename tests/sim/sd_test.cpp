// The SD families of the card, frame by frame: start-up answers, block or
// byte addresses, registers, the crc option, noise, and big sparse cards.
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <fstream>

#include <sys/stat.h>

#include "sim_bench.h"

namespace mmc::sim::test {
namespace {

using V = std::vector<std::uint8_t>;

// Byte 6 of a frame: CRC7 of the first five bytes, then the end bit.
std::uint8_t checkByte(std::uint8_t index, std::uint32_t argument)
{
    // The start bit 0 and transmission bit 1 sit above the index, hence 0x40, and the argument
    // follows with its high byte first. CMD0 with argument 0 gives 40 00 00 00 00.
    const std::uint8_t f[5] = {static_cast<std::uint8_t>(0x40 | index), static_cast<std::uint8_t>(argument >> 24),
                               static_cast<std::uint8_t>(argument >> 16), static_cast<std::uint8_t>(argument >> 8),
                               static_cast<std::uint8_t>(argument)};
    // For CMD8 with argument 0x1AA the CRC7 is 0x43, so the result is 0x87, the byte that the CMD8
    // check test below sends literally.
    return static_cast<std::uint8_t>(slowCrc7(f, 5) << 1 | 1);
}

// A frame with its right check byte; R1 and the `extra` bytes after it.
V command(SimBench& b, std::uint8_t index, std::uint32_t argument, std::size_t extra = 0)
{
    // Six bytes go out and 2 + extra are clocked in, so a command with a plain R1 takes 8 bytes on
    // the wire; the noise tests count on that. Dropping the fill byte leaves R1 at index 0 of a
    // result of 1 + extra bytes.
    b.frame(index, argument, checkByte(index, argument));
    const V got = b.listen(2 + extra); // Ncr 1
    return V(got.begin() + 1, got.end());
}

std::uint8_t r1(SimBench& b, std::uint8_t index, std::uint32_t argument = 0)
{
    return command(b, index, argument)[0];
}

// CMD55 covers just the next frame, so the two must go out back to back. One call is one attempt
// against init-busy and 16 bytes on the wire; the R1 of CMD55 is dropped.
std::uint8_t acmd41(SimBench& b, bool hcs)
{
    r1(b, cmd::APP_CMD);
    return r1(b, cmd::SD_SEND_OP_COND, hcs ? kHcs : 0);
}

// MMC and SD 1.x answer CMD8 as an illegal command, so start-up leaves it out for them.
bool knowsCmd8(CardFamily f) { return isSd(f) && f != CardFamily::sdv1; }

// CMD0, CMD8 where the family knows it, ACMD41 with HCS until ready.
void sdReady(SimBench& b, CardFamily family)
{
    b.toSpi();
    if (knowsCmd8(family))
        command(b, cmd::SEND_IF_COND, kIfCondArgument, 4);
    // With init-busy=N the first N attempts answer 0x01 and the next one 0x00, so twenty attempts
    // cover N up to 19. The failure after the loop is not fatal: the calling test runs on with a
    // card that is still idle.
    for (int i = 0; i < 20; ++i)
        if (acmd41(b, true) == 0x00)
            return;
    ADD_FAILURE() << "ACMD41 never ready";
}

// The family's start-up, every frame with its right check byte.
void ready(SimBench& b, CardFamily family)
{
    // SD cards refuse CMD1 here and have to be polled with ACMD41; an MMC card is started by
    // repeating CMD1 itself.
    if (isSd(family))
        return sdReady(b, family);
    b.toSpi();
    for (int i = 0; i < 20; ++i)
        if (r1(b, cmd::SEND_OP_COND) == 0x00)
            return;
    ADD_FAILURE() << "CMD1 never ready";
}

// The 0xFF defaults stand for bytes that did not come. After a refused read the token stays 0xFF
// and bytes stays empty, so comparing either with real data fails.
struct Data {
    std::uint8_t r1 = 0xFF;
    std::uint8_t token = 0xFF;
    V bytes; // without the CRC16
};

// CMD17, CMD9 or CMD10 with Nac 1: R1, a fill, the token, n bytes, CRC16.
Data readData(SimBench& b, std::uint8_t index, std::uint32_t argument, std::size_t n)
{
    // The result holds n + 5 bytes: R1 at 0, a fill at 1, the token at 2, data from 3, the CRC16
    // at 3 + n and 4 + n. For a 512-byte block the CRC is at 515 and 516.
    const V got = command(b, index, argument, 2 + n + 2);
    Data d;
    d.r1 = got[0];
    // The whole length has been clocked by now even if the card refused, so the bytes after a
    // non-zero R1 are just ignored.
    if (d.r1 != 0)
        return d;
    // The token is handed on unchecked; callers compare it with kTokenStart where they need to
    // know that data really came.
    d.token = got[2];
    d.bytes.assign(got.begin() + 3, got.begin() + 3 + static_cast<std::ptrdiff_t>(n));
    // The CRC is worked out again from the received bytes, so each successful read in these tests
    // also checks the card's CRC16, high byte first.
    const std::uint16_t crc = slowCrc16(d.bytes.data(), n);
    EXPECT_EQ(got[3 + n], crc >> 8) << "CRC16 high, CMD" << int(index);
    EXPECT_EQ(got[4 + n], crc & 0xFF) << "CRC16 low, CMD" << int(index);
    return d;
}

// CMD24 and the block; the data response token, or R1 when refused.
std::uint8_t writeBlock(SimBench& b, std::uint32_t argument, const V& block, bool goodCrc = true)
{
    const std::uint8_t answer = r1(b, cmd::WRITE_BLOCK, argument);
    // After a refusal no block goes out. The caller gets the R1 in place of a token and has to
    // know which of the two it expects.
    if (answer != 0)
        return answer;
    V packet{kFill, kTokenStart}; // N_WR, then the token
    packet.insert(packet.end(), block.begin(), block.end());
    // A bad CRC differs from the right one in its lowest bit only and the data stays intact, so a
    // refusal can come from nothing but the CRC comparison.
    const auto crc = static_cast<std::uint16_t>(slowCrc16(block.data(), block.size()) ^ (goodCrc ? 0 : 1));
    packet.push_back(static_cast<std::uint8_t>(crc >> 8));
    packet.push_back(static_cast<std::uint8_t>(crc));
    b.send(packet);
    const std::uint8_t token = b.listen(1)[0];
    // Clocks out the busy time, so that the next frame starts on a card that is listening again.
    b.listen(10); // busy
    return token;
}

// Bits [high : high - width + 1] of a register as sent, bit 127 first.
std::uint64_t field(const V& reg, unsigned high, unsigned width)
{
    // Bit 127 is the top bit of reg[0] and bit 0 the lowest of reg[15], so reg must have 16 bytes.
    // field(r, 69, 22) takes bits 48 to 69: reg[9], reg[8] and the low six bits of reg[7], shifted
    // down so that bit 48 becomes bit 0.
    std::uint64_t v = 0;
    for (unsigned bit = high + 1 - width; bit <= high; ++bit)
        v |= static_cast<std::uint64_t>((reg[15 - bit / 8] >> (bit % 8)) & 1u) << (bit - (high + 1 - width));
    return v;
}

const CardFamily kSdFamilies[] = {CardFamily::sdv1, CardFamily::sdsc, CardFamily::sdhc, CardFamily::sdxc};

// The leading comma leaves the image path out, which gives a card in memory. Text passed in more
// has to bring its own leading comma.
SimOptions options(CardFamily f, const std::string& more = "")
{
    return parseSimOptions(std::string(",card=") + name(f) + more);
}

// What an idle card answers, per family: MMC, SD 1.x, SD 2.0 and later.
TEST(SimSd, IdleCardAnswersPerFamily)
{
    struct Step {
        std::uint8_t index;
        std::uint32_t argument;
    };
    // Each expected answer is extra + 1 bytes long. Where a card refuses, the extra bytes are
    // expected as 0xFF, which shows that it sends R1 alone and then releases the line.
    struct Case {
        const char* what;
        std::vector<Step> before; // sent first, answers not looked at
        Step step;
        std::size_t extra;
        V mmc, sdv1, sd2;
    };
    // In R1, 0x01 is the idle bit and 0x04 an illegal command, so 0x05 is a refusal while idle.
    // CMD8 echoes the low argument byte, as in 0x155 giving 0x55, and the byte before it is 1 only
    // if the voltage is accepted.
    const Case cases[] = {
        {"CMD1", {}, {cmd::SEND_OP_COND, 0}, 0, {0x01}, {0x05}, {0x05}},
        {"CMD8 2.7-3.6 V", {}, {cmd::SEND_IF_COND, 0x1AA}, 4, {0x05, 0xFF, 0xFF, 0xFF, 0xFF}, {0x05, 0xFF, 0xFF, 0xFF, 0xFF},
         {0x01, 0x00, 0x00, 0x01, 0xAA}},
        {"CMD8 other pattern", {}, {cmd::SEND_IF_COND, 0x155}, 4, {0x05, 0xFF, 0xFF, 0xFF, 0xFF},
         {0x05, 0xFF, 0xFF, 0xFF, 0xFF}, {0x01, 0x00, 0x00, 0x01, 0x55}},
        {"CMD8 low voltage range", {}, {cmd::SEND_IF_COND, 0x2AA}, 4, {0x05, 0xFF, 0xFF, 0xFF, 0xFF},
         {0x05, 0xFF, 0xFF, 0xFF, 0xFF}, {0x01, 0x00, 0x00, 0x00, 0xAA}}, // VCA 0: not accepted
        {"CMD8 two voltages", {}, {cmd::SEND_IF_COND, 0x3AA}, 4, {0x05, 0xFF, 0xFF, 0xFF, 0xFF},
         {0x05, 0xFF, 0xFF, 0xFF, 0xFF}, {0x01, 0x00, 0x00, 0x00, 0xAA}},
        {"CMD55", {}, {cmd::APP_CMD, 0}, 0, {0x05}, {0x01}, {0x01}},
        {"CMD41 without CMD55", {}, {cmd::SD_SEND_OP_COND, 0}, 0, {0x05}, {0x05}, {0x05}},
        {"CMD55, CMD17", {{cmd::APP_CMD, 0}}, {cmd::READ_SINGLE_BLOCK, 0}, 1, {0x05, 0xFF}, {0x05, 0xFF}, {0x05, 0xFF}},
        {"CMD55, CMD1, CMD41", {{cmd::APP_CMD, 0}, {cmd::SEND_OP_COND, 0}}, {cmd::SD_SEND_OP_COND, 0}, 0, {0x05},
         {0x05}, {0x05}}, // CMD55 covers only the next command
        {"CMD16", {}, {cmd::SET_BLOCKLEN, 512}, 0, {0x05}, {0x05}, {0x05}},
        {"CMD59", {}, {cmd::CRC_ON_OFF, 1}, 0, {0x01}, {0x01}, {0x01}},
        {"CMD58", {}, {cmd::READ_OCR, 0}, 4, {0x01, 0x00, 0xFF, 0x80, 0x00}, {0x01, 0x00, 0xFF, 0x80, 0x00},
         {0x01, 0x00, 0xFF, 0x80, 0x00}},
        {"CMD9", {}, {cmd::SEND_CSD, 0}, 1, {0x05, 0xFF}, {0x05, 0xFF}, {0x05, 0xFF}},
    };
    for (const CardFamily f : {CardFamily::mmc, CardFamily::sdv1, CardFamily::sdsc, CardFamily::sdhc, CardFamily::sdxc}) {
        for (const auto& c : cases) {
            // A new card for each case keeps a CMD55 or an option set by one case from reaching
            // the next.
            SimBench b(options(f));
            b.toSpi();
            for (const Step& s : c.before)
                r1(b, s.index, s.argument);
            // The SDSC, SDHC and SDXC families share one expected answer, as they differ only
            // after start-up.
            const V expected = f == CardFamily::mmc ? c.mmc : f == CardFamily::sdv1 ? c.sdv1 : c.sd2;
            EXPECT_EQ(command(b, c.step.index, c.step.argument, c.extra), expected) << name(f) << ": " << c.what;
        }
    }
}

// The first ACMD41s, as many as init-busy says, answer idle and the next one ready. A
// high-capacity card that is not offered HCS stays idle however often it is asked, while the other
// families start without it.
TEST(SimSd, Acmd41CountsInitBusyAndWantsHcsOnHighCapacity)
{
    for (const CardFamily f : kSdFamilies) {
        for (const unsigned initBusy : {0u, 2u, 5u}) {
            for (const bool hcs : {true, false}) {
                SCOPED_TRACE(std::string(name(f)) + " init-busy=" + std::to_string(initBusy) + (hcs ? " HCS" : ""));
                SimBench b(options(f, ",init-busy=" + std::to_string(initBusy)));
                b.toSpi();
                if (knowsCmd8(f))
                    command(b, cmd::SEND_IF_COND, kIfCondArgument, 4);
                // This read also shows that CMD58 does not use up an attempt, since the count of
                // busy answers below is still the full init-busy.
                EXPECT_EQ(command(b, cmd::READ_OCR, 0, 4), bytes({0x01, 0x00, 0xFF, 0x80, 0x00})) << "busy: no CCS yet";
                V answers;
                // Three attempts beyond the busy ones show that the card, once ready, goes on
                // answering 0x00.
                for (unsigned i = 0; i < initBusy + 3; ++i)
                    answers.push_back(acmd41(b, hcs));
                const bool never = isHighCapacity(f) && !hcs;
                // With init-busy=2 and HCS this gives 01 01 00 00 00. If the card must not start,
                // all five entries are already 0x01 and the resize adds nothing.
                V expected(never ? initBusy + 3 : initBusy, 0x01);
                expected.resize(initBusy + 3, 0x00);
                EXPECT_EQ(answers, expected);
                // These two frames are acmd41() taken apart, because that helper drops the R1 of
                // CMD55, which is checked here.
                EXPECT_EQ(r1(b, cmd::APP_CMD), never ? 0x01 : 0x00) << "CMD55 carries the idle bit";
                EXPECT_EQ(r1(b, cmd::SD_SEND_OP_COND, hcs ? kHcs : 0), never ? 0x01 : 0x00) << "ready stays ready";
                // The top bit of the OCR says that power-up is done and the next one, CCS, marks
                // block addressing: 0xC0 for a ready high-capacity card, 0x80 for other ready
                // cards, 0x00 while idle.
                const std::uint8_t ocrTop = never ? 0x00 : isHighCapacity(f) ? 0xC0 : 0x80;
                EXPECT_EQ(command(b, cmd::READ_OCR, 0, 4), bytes({never ? 0x01 : 0x00, ocrTop, 0xFF, 0x80, 0x00}));
            }
        }
        // CMD0 makes it idle again, and start-up takes as long again.
        SimBench b(options(f, ",init-busy=1"));
        sdReady(b, f);
        // No CMD8 follows this CMD0, and ACMD41 with HCS is still enough to start the
        // high-capacity families again.
        EXPECT_EQ(r1(b, cmd::GO_IDLE_STATE), 0x01) << name(f);
        EXPECT_EQ(r1(b, cmd::READ_SINGLE_BLOCK), 0x05) << name(f);
        EXPECT_EQ(acmd41(b, true), 0x01) << name(f);
        EXPECT_EQ(acmd41(b, true), 0x00) << name(f);
    }
}

TEST(SimSd, ReadyCardAnswers)
{
    struct Case {
        const char* what;
        std::uint8_t index;
        std::uint32_t argument;
        std::uint8_t sd; // R1
    };
    // None of these answers has the idle bit any more. 0x04 is an illegal command and 0x40 a
    // parameter error, so 512 is the one block length here that is taken.
    const Case cases[] = {
        {"CMD1", cmd::SEND_OP_COND, 0, 0x04},
        {"CMD16 512", cmd::SET_BLOCKLEN, 512, 0x00},
        {"CMD16 1024", cmd::SET_BLOCKLEN, 1024, 0x40},
        {"CMD16 1", cmd::SET_BLOCKLEN, 1, 0x40},
        {"CMD59 on", cmd::CRC_ON_OFF, 1, 0x00},
        {"CMD59 off", cmd::CRC_ON_OFF, 0, 0x00},
        {"CMD41 without CMD55", cmd::SD_SEND_OP_COND, kHcs, 0x04},
        {"CMD63", 63, 0, 0x04},
    };
    for (const CardFamily f : kSdFamilies) {
        for (const auto& c : cases) {
            SimBench b(options(f));
            sdReady(b, f);
            EXPECT_EQ(r1(b, c.index, c.argument), c.sd) << name(f) << ": " << c.what;
        }
        SimBench b(options(f));
        sdReady(b, f);
        // CMD55 turns the next CMD9 into an application command that does not exist, hence 0x04.
        // The CMD9 after that is an ordinary one again and returns the register.
        r1(b, cmd::APP_CMD);
        EXPECT_EQ(r1(b, cmd::SEND_CSD), 0x04) << name(f) << ": no ACMD9";
        EXPECT_EQ(readData(b, cmd::SEND_CSD, 0, 16).token, kTokenStart) << name(f) << ": CMD55 spent";
        EXPECT_EQ(command(b, cmd::SEND_IF_COND, kIfCondArgument, 4),
                  knowsCmd8(f) ? bytes({0x00, 0x00, 0x00, 0x01, 0xAA}) : bytes({0x04, 0xFF, 0xFF, 0xFF, 0xFF}))
            << name(f) << ": CMD8 once ready";
    }
}

// Each block of the image holds its own number in its first four bytes:
// 2048 blocks (1 MiB); on sdxc, the first 4096 of a sparse 64 GiB image.
TEST(SimSd, HighCapacityCardsTakeBlockNumbers)
{
    constexpr std::uint32_t kBlocks = 2048; // 1 MiB
    ScratchDir dir;
    struct Case {
        std::uint32_t argument;
        bool blockNumbers;
    };
    // Block number 2560 (5 * 512) and block 2048 are past the end of the 1 MiB SDHC card but
    // inside the 64 GiB SDXC one, which is why 4096 blocks are numbered there.
    const Case cases[] = {
        {5, true},
        {5 * 512, true}, // a byte address is past the end of a 2048-block card
        {kBlocks - 1, true},
        {kBlocks, true},
        {0xFFFFFFFF, true},
        {5 * 512, false},
        {5, false}, // not on a block boundary
        {(kBlocks - 1) * 512, false},
        {kBlocks * 512, false},
    };
    for (const CardFamily f :
         {CardFamily::mmc, CardFamily::sdv1, CardFamily::sdsc, CardFamily::sdhc, CardFamily::sdxc}) {
        const bool sdxc = f == CardFamily::sdxc;
        const std::uint64_t size = sdxc ? 64ull << 30 : kBlocks * 512;
        const std::uint32_t numbered = sdxc ? 2 * kBlocks : kBlocks;
        V image(numbered * 512);
        for (std::uint32_t n = 0; n < numbered; ++n)
            for (unsigned i = 0; i < 4; ++i)
                image[n * 512 + i] = static_cast<std::uint8_t>(n >> (24 - 8 * i));
        const std::string path = dir.file(std::string(name(f)) + ".img");
        // The unnamed stream is closed at the end of this statement, so the data is in the file
        // before it is resized.
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
        // Extends the SDXC image to 64 GiB with zeros; for the other families the length stays the
        // same. No size option is given below, so the card takes its capacity from the file.
        std::filesystem::resize_file(path, size);
        SimBench b(parseSimOptions(":" + path + ",card=" + name(f)));
        ready(b, f);
        for (const Case& c : cases) {
            // Each family runs only the cases that match its way of addressing.
            if (c.blockNumbers != isHighCapacity(f))
                continue;
            SCOPED_TRACE(std::string(name(f)) + " argument " + std::to_string(c.argument));
            // The product needs 64 bits. In 32 bits, 0xFFFFFFFF * 512 would wrap to 0xFFFFFE00,
            // which lies inside the 64 GiB card, and the test would expect a good read.
            const std::uint64_t offset = c.blockNumbers ? std::uint64_t{c.argument} * 512 : c.argument;
            // 0x40 is a parameter error for an address past the end and 0x20 an address error for
            // one off a block boundary. Byte address 5 gives 0x20, byte address 2048 * 512 gives
            // 0x40.
            const std::uint8_t expectedR1 = static_cast<std::uint8_t>((offset >= size ? 0x40 : 0) |
                                                                       (offset % 512 != 0 ? 0x20 : 0));
            const auto block = static_cast<std::uint32_t>(offset / 512);
            const Data d = readData(b, cmd::READ_SINGLE_BLOCK, c.argument, 512);
            ASSERT_EQ(d.r1, expectedR1);
            if (expectedR1 == 0) {
                ASSERT_EQ(d.token, kTokenStart);
                // Taking the top 32 bits of the first 16 bytes reads back the block number stored
                // there, high byte first.
                EXPECT_EQ(field(V(d.bytes.begin(), d.bytes.begin() + 16), 127, 32), block);
            }
            // The fill depends on the block, 0x85 for block 5, and the set top bit keeps it apart
            // from the zeros in the rest of the image.
            const V written(512, static_cast<std::uint8_t>(block | 0x80));
            const std::uint8_t answer = writeBlock(b, c.argument, written);
            EXPECT_EQ(answer, expectedR1 == 0 ? kDataAccepted : expectedR1) << "CMD24";
            if (expectedR1 == 0) {
                // The card still has the image open here, so a write must have reached the file by
                // the time its busy time is over.
                std::ifstream in(path, std::ios::binary);
                in.seekg(static_cast<std::streamoff>(block) * 512);
                // The question marks make a short read show up as a mismatch.
                std::string got(512, '?');
                in.read(got.data(), 512);
                EXPECT_EQ(got, std::string(written.begin(), written.end())) << "written at byte " << offset;
            }
        }
    }
}

TEST(SimSd, RegistersDescribeTheCard)
{
    struct Case {
        CardFamily family;
        std::string size;
        bool file; // a sparse image file, not memory
        std::uint64_t bytes;
        const char* productName;
    };
    // Product names have five characters, padded with a space or with the prefix cut to S when the
    // number is long. Sizes are rounded down to a whole unit: 32688M is 31.9 GiB and becomes
    // SD31G.
    const Case cases[] = {
        {CardFamily::sdv1, "32M", false, 32ull << 20, "SD32M"},
        {CardFamily::sdv1, "2K", false, 2048, "SD2K "},
        {CardFamily::sdsc, "1G", false, 1ull << 30, "SD1G "},
        {CardFamily::sdsc, "2G", true, 2ull << 30, "SD2G "},
        {CardFamily::sdsc, "4G", true, 4ull << 30, "SD4G "},
        {CardFamily::sdhc, "512K", false, 512 << 10, "S512K"},
        {CardFamily::sdhc, "32M", false, 32ull << 20, "SD32M"},
        {CardFamily::sdhc, "32688M", true, 32688ull << 20, "SD31G"},
        {CardFamily::sdxc, "64G", true, 64ull << 30, "SD64G"},
        {CardFamily::sdxc, "2T", false, 2ull << 40, "SD2T "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(name(c.family)) + " " + c.size);
        ScratchDir dir;
        // The directory is new, so the image does not exist yet and the card creates it with the
        // length given by size.
        SimBench b(parseSimOptions((c.file ? ":" + dir.file("card.img") : std::string()) + ",card=" +
                                   name(c.family) + ",size=" + c.size));
        sdReady(b, c.family);
        const Data csd = readData(b, cmd::SEND_CSD, 0, 16);
        ASSERT_EQ(csd.token, kTokenStart);
        const V& r = csd.bytes;
        // A fatal failure inside a helper ends only that helper; this macro makes it end the test
        // as well, before fields of a damaged register are compared.
        ASSERT_NO_FATAL_FAILURE(expectCrc7(r, "CSD CRC7"));
        EXPECT_EQ(field(r, 103, 8), 0x32u) << "TRAN_SPEED 25 Mbit/s";
        EXPECT_EQ(field(r, 79, 1), isHighCapacity(c.family) ? 0u : 1u) << "READ_BL_PARTIAL";
        EXPECT_EQ(field(r, 25, 4), field(r, 83, 4)) << "WRITE_BL_LEN = READ_BL_LEN";
        EXPECT_EQ(field(r, 12, 1), 0u) << "TMP_WRITE_PROTECT";
        if (isHighCapacity(c.family)) {
            EXPECT_EQ(field(r, 127, 2), 1u) << "CSD_STRUCTURE 2.0";
            EXPECT_EQ(field(r, 119, 8), 0x0Eu) << "TAAC";
            EXPECT_EQ(field(r, 111, 8), 0u) << "NSAC";
            EXPECT_EQ(field(r, 83, 4), 9u) << "READ_BL_LEN";
            // C_SIZE counts units of 512 KiB, less one. 64 GiB is 131072 units, so the field holds
            // 131071; 2 TiB gives 4194303, which fills all 22 bits.
            EXPECT_EQ((field(r, 69, 22) + 1) * 512 * 1024, c.bytes) << "C_SIZE";
        } else {
            EXPECT_EQ(field(r, 127, 2), 0u) << "CSD_STRUCTURE 1.0";
            // The capacity is (C_SIZE + 1) * 2^(C_SIZE_MULT + 2) blocks of 2^READ_BL_LEN bytes.
            // The 2K card is the smallest this can describe with 512-byte blocks: both size fields
            // 0, so 4 blocks.
            const std::uint64_t capacity = (field(r, 73, 12) + 1) << (field(r, 49, 3) + 2) << field(r, 83, 4);
            EXPECT_EQ(capacity, c.bytes) << "C_SIZE, C_SIZE_MULT, READ_BL_LEN";
            // The 12-bit and 3-bit size fields reach at most 4096 * 512 blocks, which is 1 GiB at
            // 512 bytes. A 2 GiB card therefore needs length code 10 and a 4 GiB card 11, although
            // transfers stay at 512 bytes.
            EXPECT_EQ(field(r, 83, 4), c.bytes > (1ull << 30) ? (c.bytes > (2ull << 30) ? 11u : 10u) : 9u);
        }

        const Data cid = readData(b, cmd::SEND_CID, 0, 16);
        ASSERT_EQ(cid.token, kTokenStart);
        const V& id = cid.bytes;
        ASSERT_NO_FATAL_FAILURE(expectCrc7(id, "CID CRC7"));
        EXPECT_NE(field(id, 127, 8), 0u) << "MID";
        for (const unsigned high : {119u, 111u})
            EXPECT_TRUE(std::isalnum(static_cast<int>(field(id, high, 8)))) << "OID character at bit " << high;
        EXPECT_EQ(std::string(id.begin() + 3, id.begin() + 8), c.productName) << "PNM";
        EXPECT_TRUE(field(id, 63, 4) <= 9 && field(id, 59, 4) <= 9) << "PRV in BCD";
        EXPECT_EQ(field(id, 23, 4), 0u) << "reserved";
        const auto month = field(id, 11, 4);
        EXPECT_TRUE(month >= 1 && month <= 12) << "MDT month " << month;
        EXPECT_LT(field(id, 19, 8), 100u) << "MDT year from 2000";
    }
}

TEST(SimSd, CrcOptionRefusesDamagedFramesAndBlocks)
{
    // One family for each kind of start-up: CMD1, ACMD41 without CMD8, and ACMD41 after CMD8 with
    // block addresses.
    for (const CardFamily f : {CardFamily::mmc, CardFamily::sdv1, CardFamily::sdhc}) {
        for (const bool crc : {false, true}) {
            SCOPED_TRACE(std::string(name(f)) + (crc ? ",crc" : ""));
            SimBench b(options(f, crc ? ",crc" : ""));
            b.toSpi();
            // A bad check byte while idle, then once ready.
            b.frame(cmd::READ_OCR, 0, kNoCrc);
            // 0x09 is the CRC error bit plus the idle bit; once the card is ready the same fault
            // gives 0x08.
            EXPECT_EQ(b.listen(2)[1], crc ? 0x09 : 0x01);
            ready(b, f);
            EXPECT_EQ(r1(b, cmd::CRC_ON_OFF, 0), 0x00) << "CMD59 off changes nothing";
            // Flips the lowest CRC bit and keeps the end bit, so the CRC alone is wrong.
            b.frame(cmd::GO_IDLE_STATE, 0, checkByte(cmd::GO_IDLE_STATE, 0) ^ 0x02);
            EXPECT_EQ(b.listen(2)[1], crc ? 0x08 : 0x01);
            // Without the crc option the damaged CMD0 was obeyed and the card is idle, so it has
            // to be started again before the checks below.
            if (!crc)
                ready(b, f);
            EXPECT_EQ(command(b, cmd::READ_OCR, 0, 1)[1] & 0x80, 0x80) << "a refused CMD0 leaves the card started";
            // The end bit is part of the check byte.
            b.frame(cmd::SEND_STATUS, 0, checkByte(cmd::SEND_STATUS, 0) & 0xFE);
            EXPECT_EQ(b.listen(2)[1], crc ? 0x08 : 0x00);

            // A damaged block is refused and not written; a sound one is.
            const std::uint32_t at = isHighCapacity(f) ? 7 : 7 * 512;
            EXPECT_EQ(writeBlock(b, at, V(512, 0x3C), false), crc ? kDataCrcError : kDataAccepted);
            // The memory card starts out as zeros, so zeros here mean that the refused block left
            // no trace. The sound block then uses another value, 0x5A, to tell it from the first.
            EXPECT_EQ(readData(b, cmd::READ_SINGLE_BLOCK, at, 512).bytes, V(512, crc ? 0x00 : 0x3C));
            EXPECT_EQ(writeBlock(b, at, V(512, 0x5A), true), kDataAccepted);
            EXPECT_EQ(readData(b, cmd::READ_SINGLE_BLOCK, at, 512).bytes, V(512, 0x5A));
        }
    }
}

TEST(SimSd, Cmd8CheckByteIsCheckedOnSd2CardsWithoutCrc)
{
    for (const CardFamily f : {CardFamily::mmc, CardFamily::sdv1, CardFamily::sdsc, CardFamily::sdxc}) {
        SimBench b(options(f));
        b.toSpi();
        b.frame(cmd::SEND_IF_COND, kIfCondArgument, kNoCrc);
        // Cards that know CMD8 report the CRC error and send no R7 after it. The others answer
        // illegal command without looking at the CRC, so their answer is the same for the right
        // byte 0x87 below.
        EXPECT_EQ(b.listen(3), knowsCmd8(f) ? bytes({0xFF, 0x09, 0xFF}) : bytes({0xFF, 0x05, 0xFF})) << name(f);
        b.frame(cmd::SEND_IF_COND, kIfCondArgument, 0x87);
        EXPECT_EQ(b.listen(2)[1], knowsCmd8(f) ? 0x01 : 0x05) << name(f);
    }
}

// The counted bits: none while deselected; after toSpi() 8 bytes (CMD0 and
// two listened bytes) of 8 counted bits on each wire. A flip hits MISO and
// MOSI in the same clock period.
TEST(SimSd, NoiseFlipsTheChosenBit)
{
    constexpr unsigned kAfterToSpi = 8 * 8;
    // Gives the count, from 1, at which a bit goes over the wire when bytes are numbered from 0
    // and sent top bit first. bitCount(15, 0) is 128 and bitCount(15, 7) is 121.
    const auto bitCount = [](unsigned byte, unsigned bit) { return byte * 8 + 8 - bit; };
    {
        // MISO: bit 0 of R1 to CMD59, in the 16th byte since counting began.
        // The host's fill byte then loses its bit 0 too: no command start.
        SimBench b(parseSimOptions(",noise=" + std::to_string(bitCount(15, 0))));
        b.toSpi();
        ASSERT_EQ(bitCount(15, 0), kAfterToSpi + 6 * 8 + 8 + 8) << "CMD59, Ncr, R1";
        for (int i = 0; i < 5; ++i)
            b.card.readStatus(); // status reads are not what is counted
        b.frame(cmd::CRC_ON_OFF, 0);
        EXPECT_EQ(b.listen(2), bytes({0xFF, 0x00})) << "the host sees R1 0x00";
        // The next flip is due at count 256, in the 32nd byte, and this exchange ends with the
        // 24th, so its answer arrives unchanged.
        b.frame(cmd::READ_OCR, 0);
        EXPECT_EQ(b.listen(2), bytes({0xFF, 0x01})) << "the card is still idle";
    }
    for (const bool crc : {false, true}) {
        // MOSI: bit 0 of CMD58's index byte turns it into CMD59 for the card;
        // the fill byte the host samples there is of no interest.
        SimOptions o = parseSimOptions(std::string(",init-busy=0,noise=") + std::to_string(bitCount(16, 0)) +
                                       (crc ? ",crc" : ""));
        SimBench b(o);
        b.toSpi();
        EXPECT_EQ(r1(b, cmd::SEND_OP_COND), 0x00) << "16 bytes counted";
        // The check byte is right for CMD58, so after the flip it no longer fits the index the
        // card received. With crc that gives 0x08; without it the OCR bytes are missing.
        b.frame(cmd::READ_OCR, 0, checkByte(cmd::READ_OCR, 0));
        EXPECT_EQ(b.listen(4), crc ? bytes({0xFF, 0x08, 0xFF, 0xFF}) : bytes({0xFF, 0x00, 0xFF, 0xFF}))
            << (crc ? "refused for its CRC" : "taken as CMD59: R1 alone");
    }
    {
        // noise=1: every counted bit, both ways; CMD0 is never seen.
        SimBench b(parseSimOptions(",noise=1"));
        b.frame(cmd::GO_IDLE_STATE, 0, kCmd0Crc);
        EXPECT_EQ(b.listen(4), V(4, 0x00)) << "released MISO (0xFF) sampled inverted";
        b.link.CShi();
        EXPECT_EQ(b.listen(2), V(2, 0xFF)) << "deselected: nothing counted";
    }
    {
        // noise=2: every other bit each way; the old single count never hit MISO with an even N.
        SimBench b(parseSimOptions(",noise=2"));
        // Counting from 1, the even counts fall on bits 6, 4, 2 and 0, a mask of 0x55, and 0xFF
        // with those bits flipped is 0xAA.
        EXPECT_EQ(b.listen(3), V(3, 0xAA)) << "bits 6, 4, 2, 0 of every byte";
    }
}

// A written block damaged on MOSI: stored damaged without CMD59 or crc,
// refused with crc. The answers around it are hit on MISO too.
TEST(SimSd, NoiseOnAWrittenBlock)
{
    // Start-up (init-busy=0): 8 bytes to SPI mode, CMD8 with R7 12, one
    // ACMD41 16; CMD24 8, a fill byte (N_WR), the token; the block's bytes from byte 46 on.
    constexpr unsigned kBlockStart = 46;
    // This is 146 * 8 + 5 = 1173. Any change in the number of bytes that start-up or writeBlock()
    // clocks moves the flips and must be matched in kBlockStart.
    constexpr unsigned kNoise = (kBlockStart + 100) * 8 + 8 - 3; // block byte 100, bit 3
    V damaged(512, 0x00);
    unsigned flips = 0;
    // Flips fall at counts 1173, 2346 and 3519: block byte 100 bit 3, byte 247 bit 6 and byte 393
    // bit 1. The fourth, at 4692, is in byte 586, after the response and the busy bytes, so the
    // token that writeBlock() returns is not hit.
    for (unsigned e = kNoise; (e - 1) / 8 < kBlockStart + 512; e += kNoise, ++flips)
        damaged[(e - 1) / 8 - kBlockStart] ^= static_cast<std::uint8_t>(1u << (7 - (e - 1) % 8));
    ASSERT_EQ(damaged[100], 0x08);
    ASSERT_EQ(flips, 3u);
    for (const bool crc : {false, true}) {
        ScratchDir dir;
        const std::string path = dir.file("card.img");
        SimBench b(parseSimOptions(":" + path + ",card=sdhc,size=1M,init-busy=0,noise=" + std::to_string(kNoise) +
                                   (crc ? ",crc" : "")));
        sdReady(b, CardFamily::sdhc);
        // The block is all zeros with a matching CRC16, so each bit flipped on the way shows up in
        // the file as a lone 1.
        EXPECT_EQ(writeBlock(b, 9, V(512, 0x00)), crc ? kDataCrcError : kDataAccepted) << crc;
        std::ifstream in(path, std::ios::binary);
        in.seekg(9 * 512);
        V stored(512);
        in.read(reinterpret_cast<char*>(stored.data()), 512);
        EXPECT_EQ(stored, crc ? V(512, 0x00) : damaged) << crc;
    }
}

TEST(SimSd, SparseSdxcImageOf64GiB)
{
    ScratchDir dir;
    const std::string path = dir.file("sdxc.img");
    // This is 134217727, so it fits a 32-bit argument, and kLast + 1 is the first block number
    // past the end.
    constexpr std::uint32_t kLast = (64ull << 30) / 512 - 1;
    {
        // The inner scope closes the card before the file is measured and opened again below.
        SimBench b(parseSimOptions(":" + path + ",card=sdxc,size=64G"));
        sdReady(b, CardFamily::sdxc);
        const Data last = readData(b, cmd::READ_SINGLE_BLOCK, kLast, 512);
        ASSERT_EQ(last.token, kTokenStart);
        EXPECT_EQ(last.bytes, V(512, 0x00));
        EXPECT_EQ(readData(b, cmd::READ_SINGLE_BLOCK, kLast + 1, 512).r1, 0x40) << "past the end";
        EXPECT_EQ(writeBlock(b, kLast - 1, V(512, 0xA5)), kDataAccepted);
        for (std::uint32_t n = kLast - 64; n <= kLast; ++n) // a scan near the end
            ASSERT_EQ(readData(b, cmd::READ_SINGLE_BLOCK, n, 512).bytes, V(512, n == kLast - 1 ? 0xA5 : 0x00)) << n;
    }
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(static_cast<std::uint64_t>(st.st_size), 64ull << 30);
    // st_blocks counts 512-byte units really allocated, unlike st_size. The check needs a file
    // system that supports sparse files.
    EXPECT_LT(static_cast<std::uint64_t>(st.st_blocks) * 512, 1u << 20) << "only what was written takes room";
    // Opened again, the size comes from the file.
    EXPECT_EQ(SimCard(parseSimOptions(":" + path + ",card=sdxc")).capacity(), 64ull << 30);
}

// 2 TiB in memory: only the written chunks exist.
TEST(SimSd, SparseSdxcInMemory)
{
    SimBench b(parseSimOptions(",card=sdxc,size=2T"));
    EXPECT_EQ(b.card.capacity(), 2ull << 40);
    sdReady(b, CardFamily::sdxc);
    // 2 TiB is exactly 2^32 blocks, so the largest argument a frame can carry names the last
    // block.
    const std::uint32_t last = 0xFFFFFFFF;
    EXPECT_EQ(readData(b, cmd::READ_SINGLE_BLOCK, last, 512).bytes, V(512, 0x00));
    // The values change from byte to byte, wrapping at 256 (i = 86 gives 2), so a block returned
    // shifted would not match as a constant fill might.
    V block(512);
    for (unsigned i = 0; i < 512; ++i)
        block[i] = static_cast<std::uint8_t>(i * 3);
    EXPECT_EQ(writeBlock(b, last, block), kDataAccepted);
    EXPECT_EQ(writeBlock(b, 128, block), kDataAccepted); // first block of a chunk
    EXPECT_EQ(readData(b, cmd::READ_SINGLE_BLOCK, last, 512).bytes, block);
    EXPECT_EQ(readData(b, cmd::READ_SINGLE_BLOCK, 128, 512).bytes, block);
    // Blocks 127 and 129 lie on either side of the written one, across the chunk boundary and
    // within the same chunk, and both must still read as zeros.
    EXPECT_EQ(readData(b, cmd::READ_SINGLE_BLOCK, 127, 512).bytes, V(512, 0x00));
    EXPECT_EQ(readData(b, cmd::READ_SINGLE_BLOCK, 129, 512).bytes, V(512, 0x00));
}

} // namespace
} // namespace mmc::sim::test
