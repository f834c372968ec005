// The program's own card operations (Card over Link) against the card:
// start-up, registers, block read and write, and the timing options.
#include <gtest/gtest.h>

#include <fstream>

#include "sim_bench.h"

namespace mmc::sim::test {
namespace {

using V = std::vector<std::uint8_t>;

// Pins the two checkers to fixed values first, because later tests judge the card's CRCs by
// slowCrc7 and slowCrc16.
TEST(SimCheckCodes, IndependentCrcsMatchKnownVectors)
{
    // The frame byte is the CRC7 moved up one place with the end bit set: 0x4A << 1 | 1 = 0x95,
    // and 0x43 << 1 | 1 = 0x87.
    const V cmd0{0x40, 0, 0, 0, 0};
    EXPECT_EQ(slowCrc7(cmd0.data(), cmd0.size()), 0x4A); // frame byte 0x95
    const V cmd8{0x48, 0, 0, 0x01, 0xAA};
    EXPECT_EQ(slowCrc7(cmd8.data(), cmd8.size()), 0x43); // frame byte 0x87
    const std::string digits = "123456789";
    EXPECT_EQ(slowCrc16(reinterpret_cast<const std::uint8_t*>(digits.data()), digits.size()), 0x31C3);
}

// Bits [high : high - width + 1] of a register as sent, bit 127 first.
unsigned field(const V& reg, unsigned high, unsigned width)
{
    unsigned v = 0;
    for (unsigned bit = high + 1 - width; bit <= high; ++bit) {
        // Bit 127 is the top bit of byte 0 and bit 0 the lowest of byte 15. For high 73 and width
        // 12 the loop runs from bit 62 (byte 8, bit 6) to bit 73 (byte 6, bit 1), filling v from
        // its lowest bit up.
        const unsigned byte = 15 - bit / 8;
        v |= ((reg[byte] >> (bit % 8)) & 1u) << (bit - (high + 1 - width));
    }
    return v;
}

std::uint64_t csdCapacity(const V& csd)
{
    // The three fields are C_SIZE, C_SIZE_MULT and READ_BL_LEN. With 4095, 7 and 9 this is 4096 <<
    // 9 << 9 = 1 GiB. The 1ull makes the shifts 64 bits wide; with READ_BL_LEN 11 the result
    // reaches 2^32.
    return (field(csd, 73, 12) + 1ull) << (field(csd, 49, 3) + 2) << field(csd, 83, 4);
}

// Reads a register through Card::readRegister: 16 bytes, CRC16, 2 fills.
V readRegister(SimBench& b, std::uint8_t index)
{
    // A failed read gives an empty vector instead of 16 bytes.
    const auto reg = b.host.readRegister(index, 16);
    if (!reg)
        return {};
    // EXPECT rather than ASSERT, since gtest's fatal assertions need a function that returns void.
    EXPECT_EQ(reg.bytes.size(), 20u);
    const std::uint16_t crc = slowCrc16(reg.bytes.data(), 16);
    EXPECT_EQ(reg.bytes[16], crc >> 8) << "CRC16 of CMD" << int(index);
    EXPECT_EQ(reg.bytes[17], crc & 0xFF) << "CRC16 of CMD" << int(index);
    EXPECT_EQ(reg.bytes[18], 0xFF);
    EXPECT_EQ(reg.bytes[19], 0xFF);
    return V(reg.bytes.begin(), reg.bytes.begin() + 16);
}

TEST(SimFlow, CsdDescribesTheImageSize)
{
    // The largest size (C_SIZE + 1) * 2^(C_SIZE_MULT + 2) * 2^READ_BL_LEN
    // not above the image, by trying every field value (READ_BL_LEN 9 to 11,
    // the block lengths that still allow 512-byte reads).
    const auto representable = [](std::uint64_t size) {
        std::uint64_t best = 0;
        for (unsigned bl = 9; bl <= 11; ++bl)
            for (std::uint64_t c = 0; c < 4096; ++c)
                for (unsigned m = 0; m < 8; ++m) {
                    const std::uint64_t bytes = (c + 1) << (m + 2) << bl;
                    if (bytes <= size && bytes > best)
                        best = bytes;
                }
        return best;
    };
    // 2048 is the smallest size the fields can express (1 << 2 << 9). 2560 and 32 MiB + 512 fall
    // between steps, so the CSD must round down, to 2048 and 32 MiB. The sizes from 1 GiB up cover
    // the changes of READ_BL_LEN.
    for (std::uint64_t size : {2048ull, 2560ull, 32ull << 20, (32ull << 20) + 512, 1000ull * 512 * 3,
                               1ull << 30, 2ull << 30, 3ull << 30, 4ull << 30}) {
        ScratchDir dir; // a sparse file: no gigabytes of memory for the big ones
        SimOptions o;
        o.image = dir.file("card.img");
        o.size = size;
        SimBench b(o);
        b.link.lineReset();
        ASSERT_EQ(b.host.initMMC(), 0x00);
        const V csd = readRegister(b, cmd::SEND_CSD);
        expectCrc7(csd, "CSD");
        EXPECT_EQ(field(csd, 127, 2), 2u) << "CSD_STRUCTURE 1.2";
        EXPECT_EQ(field(csd, 125, 4), 3u) << "SPEC_VERS 3.x";
        // 512-byte blocks reach 4096 * 512 * 512 = 1 GiB, and each step of READ_BL_LEN doubles
        // that. The comparisons are strict because exactly 1 GiB still fits with 9 and exactly 2
        // GiB with 10.
        const unsigned readBlLen = size > (1ull << 30) ? (size > (2ull << 30) ? 11u : 10u) : 9u;
        EXPECT_EQ(field(csd, 83, 4), readBlLen) << "READ_BL_LEN";
        EXPECT_EQ(field(csd, 79, 1), readBlLen > 9 ? 1u : 0u) << "READ_BL_PARTIAL: 512-byte reads allowed";
        EXPECT_EQ(field(csd, 25, 4), 9u) << "WRITE_BL_LEN";
        EXPECT_EQ(field(csd, 12, 1), 0u) << "TMP_WRITE_PROTECT";
        EXPECT_EQ(csdCapacity(csd), representable(size)) << size << " bytes";
    }
}

TEST(SimFlow, CidIsAnMmc3Cid)
{
    SimBench b;
    ASSERT_EQ(b.host.initMMC(), 0x00);
    const V cid = readRegister(b, cmd::SEND_CID);
    expectCrc7(cid, "CID");
    EXPECT_NE(field(cid, 127, 8), 0u) << "MID";
    for (unsigned i = 0; i < 6; ++i) {
        // The six characters lie in bits 103 to 56, one byte each: i = 0 starts at bit 103, i = 5
        // at bit 63.
        const unsigned c = field(cid, 103 - 8 * i, 8);
        EXPECT_TRUE(c >= 0x20 && c < 0x7F) << "PNM character " << i << " is " << c;
    }
    // The month is the upper half of byte 14.
    const unsigned month = field(cid, 15, 4);
    EXPECT_TRUE(month >= 1 && month <= 12) << "MDT month " << month;
}

TEST(SimFlow, StartUpAndStatusRegisters)
{
    SimBench b;
    b.link.lineReset();
    EXPECT_EQ(b.host.initMMC(), 0x00);
    const auto ocr = b.host.readOCR();
    ASSERT_TRUE(ocr);
    // Bit 31 set says power-up has finished; bits 23 to 15 are the supported voltage ranges.
    EXPECT_EQ(ocr.bytes, bytes({0x80, 0xFF, 0x80, 0x00}));
    const auto status = b.host.sendStatus();
    ASSERT_TRUE(status);
    EXPECT_EQ(status.bytes, bytes({0x00, 0x00}));
}

// A file image with a known pattern, a block read and a block write, all
// through the program's own operations; CRCs checked independently.
TEST(SimFlow, BlockReadAndWriteEndToEnd)
{
    ScratchDir dir;
    const std::string path = dir.file("card.img");
    V image(64 * 1024);
    // The pattern repeats after 2048 bytes, and neighbouring sectors differ by 192 in each byte.
    // Offset 0x2A00 is 512 into a cycle, so data from sector 0 would not match.
    for (std::size_t i = 0; i < image.size(); ++i)
        image[i] = static_cast<std::uint8_t>(i * 131 >> 3);
    // The temporary stream closes at the end of this statement, so the whole image is in the file
    // before SimBench opens it.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(image.data()),
                                                static_cast<std::streamsize>(image.size()));
    SimOptions o;
    o.image = path;
    SimBench b(o);
    ASSERT_EQ(b.host.initMMC(), 0x00);

    SectorBuffer buffer{};
    // The address counts bytes, not blocks: 0x2A00 is block 21.
    const auto read = b.host.readSector(0x2A00, buffer);
    ASSERT_EQ(read.result, ReadResult::ok);
    EXPECT_TRUE(std::equal(buffer.begin(), buffer.begin() + 512, image.begin() + 0x2A00));
    const std::uint16_t crc = slowCrc16(buffer.data(), 512);
    EXPECT_EQ(buffer[512], crc >> 8);
    EXPECT_EQ(buffer[513], crc & 0xFF);
    EXPECT_TRUE(b.link.lineState() & pins::kChipSelect) << "transaction closed";

    // The test block goes to 0x00E20000: beyond this 64 KiB card.
    const auto refused = b.host.writeSector();
    EXPECT_FALSE(refused.sent);
    // 0x40 is the parameter error bit of R1. With the command refused, no data block follows.
    EXPECT_EQ(refused.r1, 0x40);
}

TEST(SimFlow, WriteResponses)
{
    struct Case {
        WriteResponse option;
        std::uint8_t token;
        bool stored;
    };
    // The token's low five bits are 0, a three-bit status, then 1: 010 gives 0x05, 101 gives 0x0B,
    // 110 gives 0x0D.
    for (const Case& c : {Case{WriteResponse::accept, 0x05, true}, Case{WriteResponse::crc, 0x0B, false},
                         Case{WriteResponse::error, 0x0D, false}}) {
        SimOptions o;
        o.writeResponse = c.option;
        SimBench b(o);
        ASSERT_EQ(b.host.initMMC(), 0x00);
        const auto w = b.host.writeSector();
        EXPECT_TRUE(w.sent);
        EXPECT_EQ(w.response, c.token);
        EXPECT_EQ(w.delay, 1u) << "the token comes right after the block";
        EXPECT_FALSE(w.stillBusy);

        // Reads back the address writeSector uses, so the stored data is checked and not just the
        // token. A rejected block must leave the zeros that were there.
        SectorBuffer buffer{};
        ASSERT_EQ(b.host.readSector(0x00E20000, buffer).result, ReadResult::ok)
            << "the card answers normally after the write";
        const std::string got(buffer.begin(), buffer.begin() + 8);
        EXPECT_EQ(got, c.stored ? "IJKLIJKL" : std::string(8, '\0')) << int(c.token);
    }
}

// Tests both sides of the limit: kProgramWait - 1 busy bytes leave one look that sees the card
// ready, kProgramWait use up the whole wait. The response token is 0x05 either way.
TEST(SimFlow, BusyAgainstTheProgramWait)
{
    struct Case {
        unsigned busy;
        bool stillBusy;
    };
    // The host waits kProgramWait bytes for MISO to leave 0x00.
    for (const Case& c : {Case{0, false}, Case{8, false}, Case{kProgramWait - 1, false},
                         Case{kProgramWait, true}}) {
        SimOptions o;
        o.busy = c.busy;
        SimBench b(o);
        ASSERT_EQ(b.host.initMMC(), 0x00);
        const auto w = b.host.writeSector();
        EXPECT_EQ(w.response, 0x05);
        EXPECT_EQ(w.stillBusy, c.stillBusy) << "busy=" << c.busy;
    }
}

TEST(SimFlow, NcrAgainstTheR1Wait)
{
    // R1 on the 100th fill byte is the last the host looks at.
    for (const auto& [ncr, result] : {std::pair{1u, 0x00}, std::pair{99u, 0x00}, std::pair{100u, 0xFF}}) {
        // ncr counts the bytes before R1, so 99 puts it on the 100th byte and 100 one past the
        // last look, where initMMC returns 0xFF.
        SimOptions o;
        o.ncr = ncr;
        SimBench b(o);
        EXPECT_EQ(b.host.initMMC(), result) << "ncr=" << ncr;
    }
}

TEST(SimFlow, NacAgainstTheTokenWait)
{
    struct Case {
        unsigned nac;
        ReadResult result;
    };
    // 999 bytes before the token still succeed and 1000 do not, so the host looks at 1000 bytes.
    for (const Case& c : {Case{0, ReadResult::ok}, Case{999, ReadResult::ok}, Case{1000, ReadResult::noData}}) {
        SimOptions o;
        o.nac = c.nac;
        SimBench b(o);
        ASSERT_EQ(b.host.initMMC(), 0x00);
        SectorBuffer buffer{};
        const auto r = b.host.readSector(0, buffer);
        EXPECT_EQ(r.result, c.result) << "nac=" << c.nac;
        // An abandoned read leaves chip select low; the next command still works.
        const auto status = b.host.sendStatus();
        ASSERT_TRUE(static_cast<bool>(status)) << "nac=" << c.nac;
        EXPECT_EQ(status.bytes, (std::vector<std::uint8_t>{0x00, 0x00})) << "nac=" << c.nac << ": ready, no error bits";
    }
}

TEST(SimFlow, ErrorTokenStopsReads)
{
    SimOptions o;
    o.errorToken = 0x08; // data error token: out of range
    SimBench b(o);
    ASSERT_EQ(b.host.initMMC(), 0x00);
    SectorBuffer buffer{};
    // A non-zero filler makes a stray write visible, including one of zeros.
    buffer.fill(0x77);
    const auto r = b.host.readSector(0, buffer);
    EXPECT_EQ(r.result, ReadResult::errorToken);
    EXPECT_EQ(r.cardByte, 0x08);
    EXPECT_EQ(buffer[0], 0x77) << "buffer untouched";
    // A register arrives behind a start token like a block, so the same error token ends this read
    // too. Here the result is noToken, and the byte received is kept in token.
    const auto csd = b.host.readRegister(cmd::SEND_CSD, 16);
    EXPECT_EQ(csd.result, RegisterResult::noToken);
    EXPECT_EQ(csd.token, 0x08);
}

} // namespace
} // namespace mmc::sim::test
