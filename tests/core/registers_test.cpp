// Register decoding: CSD, CID, OCR and R2 status on hand-built vectors.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "mmcbench/crc.h"
#include "mmcbench/registers.h"

namespace {

using Bytes = std::array<std::uint8_t, 16>;
using Lines = std::vector<std::string>;

// Makes failure messages readable: each line goes on a row of its own, indented. An empty listing
// gives an empty string.
std::string joined(const Lines& lines)
{
    std::string s;
    for (const auto& l : lines)
        s += "\n  " + l;
    return s;
}

// Builds a 128-bit register from fields placed at [hi:lo], bit 127 first, as
// the standard's tables give them; end bit 1 and a valid CRC7 unless told.
struct Reg {
    // Starts all zero, so a test sets just the fields it is about and the others decode as 0.
    Bytes bytes{};

    // Places the lowest bit of the value at lo and returns the register, so calls can be chained.
    // Value bits that don't fit between lo and hi are dropped silently. The range must lie within
    // 127 to 0 and span at most 32 bits, because the value is shifted by b - lo.
    Reg& set(unsigned hi, unsigned lo, std::uint32_t value)
    {
        for (unsigned b = lo; b <= hi; ++b) {
            // Bit numbers fall as byte numbers rise. Bit 127 is mask 0x80 in byte 0; bit 62 is
            // byte (127 - 62) / 8 = 8 with mask 1 << 6 = 0x40. A field may cross bytes, so the
            // byte is looked up afresh for each bit.
            const std::uint8_t mask = static_cast<std::uint8_t>(1u << (b % 8));
            auto& byte = bytes[(127 - b) / 8];
            // Zero bits are cleared as well as ones set, so setting a field a second time replaces
            // its old value instead of mixing the two.
            byte = static_cast<std::uint8_t>(value >> (b - lo) & 1u ? byte | mask : byte & ~mask);
        }
        return *this;
    }
    // Works on a copy, so the same register can be changed and sealed again. Byte 15 is
    // overwritten completely; whatever was placed there before is lost.
    Bytes sealed() const
    {
        Bytes b = bytes;
        // The CRC covers the first 15 bytes and sits in bits 7 to 1, above the end bit. A CRC of
        // 0x10 becomes 0x10 << 1 | 1 = 0x21.
        b[15] = static_cast<std::uint8_t>(mmc::crc7(b.data(), 15) << 1 | 1);
        return b;
    }
};

// CSD of a 32 MiB MMC 3.x card: C_SIZE 127, C_SIZE_MULT 7, READ_BL_LEN 9,
// TRAN_SPEED 0x2A, erase group 32 blocks, WP groups on. CRC7 worked out by hand.
constexpr Bytes kCsd32MiB{0x8C, 0x26, 0x00, 0x2A, 0x0F, 0x59, 0x80, 0x1F,
                          0xED, 0xB7, 0xFC, 0x00, 0x92, 0x40, 0x40, 0x21};

// CID: MID 0x15, OID 0x0100, "MMC32 ", PRV 1.0, PSN 0x12345678, MDT 3/2001.
constexpr Bytes kCid{0x15, 0x01, 0x00, 0x4D, 0x4D, 0x43, 0x33, 0x32,
                     0x20, 0x10, 0x12, 0x34, 0x56, 0x78, 0x34, 0xFD};

TEST(DescribeCSD, KnownCard)
{
    // The capacity is (127 + 1) x 2^(7 + 2) x 2^9 = 33554432 bytes, and dividing by 512 gives the
    // 65536 blocks. The order of the lines matters, since other tests pick them by index.
    EXPECT_EQ(mmc::describeCSD(kCsd32MiB), (Lines{
                                               "CSD v1.2, MMC 3.1-3.31",
                                               "Capacity 33554432 bytes (32 MiB)",
                                               "65536 blocks of 512 bytes",
                                               "Read block length 512 bytes",
                                               "Max transfer rate 20 Mbit/s",
                                               "Erase group 32 blocks of 512 bytes",
                                               "Write protect: groups on, permanent off, temporary off",
                                               "CRC7 ok",
                                           }));
}

TEST(DescribeCSD, BadCrcNamesBothValues)
{
    Bytes csd = kCsd32MiB;
    // The check byte carries the CRC shifted left by one: 0x23 >> 1 is 0x11, and the untouched
    // 0x21 gives 0x10. The end bit stays 1, so only the CRC differs.
    csd[15] = 0x23; // card claims 0x11, the bytes give 0x10
    EXPECT_EQ(mmc::describeCSD(csd).back(), "CRC7 bad: card 11, computed 10");
    // Restores the good register first, so the second case has a single fault: a flipped data bit
    // under a check byte that was once right.
    csd = kCsd32MiB;
    csd[4] ^= 0x01; // one data bit flipped after the CRC was made
    EXPECT_FALSE(mmc::decodeCSD(csd).crcOk());
    EXPECT_EQ(mmc::describeCSD(csd).back(), "CRC7 bad: card 10, computed 78");
}

// Every field of the layout lands where the standard puts it.
TEST(DecodeCSD, FieldPositions)
{
    // Neighbouring fields get different values, and bits 78 and 77 stay clear between two set
    // flags, so a field read one bit off shows up. C_SIZE is the hard one: bits 73 to 62 start in
    // byte 6, fill byte 7 and end in byte 8. Its value 0xDEF would change if any of the three
    // parts were misplaced.
    const Bytes csd = Reg{}
                          .set(127, 126, 1)
                          .set(125, 122, 2)
                          .set(119, 112, 0xA5)
                          .set(111, 104, 0x5A)
                          .set(103, 96, 0x32)
                          .set(95, 84, 0xABC)
                          .set(83, 80, 10)
                          .set(79, 79, 1)
                          .set(76, 76, 1)
                          .set(73, 62, 0xDEF)
                          .set(61, 59, 3)
                          .set(58, 56, 4)
                          .set(55, 53, 5)
                          .set(52, 50, 6)
                          .set(49, 47, 5)
                          .set(46, 42, 0x13)
                          .set(41, 37, 0x0C)
                          .set(36, 32, 0x1E)
                          .set(28, 26, 3)
                          .set(25, 22, 11)
                          .set(13, 13, 1)
                          .sealed();
    const auto f = mmc::decodeCSD(csd);
    EXPECT_EQ(f.csdStructure, 1u);
    EXPECT_EQ(f.specVers, 2u);
    EXPECT_EQ(f.taac, 0xA5u);
    EXPECT_EQ(f.nsac, 0x5Au);
    EXPECT_EQ(f.tranSpeed, 0x32u);
    EXPECT_EQ(f.ccc, 0xABCu);
    EXPECT_EQ(f.readBlLen, 10u);
    EXPECT_TRUE(f.readBlPartial);
    // The flags left at zero are checked too. Each lies near a flag or field that is set, so a
    // decoder reading the wrong bit would return true.
    EXPECT_FALSE(f.writeBlkMisalign);
    EXPECT_FALSE(f.readBlkMisalign);
    EXPECT_TRUE(f.dsrImp);
    EXPECT_EQ(f.cSize, 0xDEFu);
    EXPECT_EQ(f.vddRCurrMin, 3u);
    EXPECT_EQ(f.vddRCurrMax, 4u);
    EXPECT_EQ(f.vddWCurrMin, 5u);
    EXPECT_EQ(f.vddWCurrMax, 6u);
    EXPECT_EQ(f.cSizeMult, 5u);
    EXPECT_EQ(f.eraseGrpSize, 0x13u);
    EXPECT_EQ(f.eraseGrpMult, 0x0Cu);
    EXPECT_EQ(f.wpGrpSize, 0x1Eu);
    EXPECT_FALSE(f.wpGrpEnable);
    EXPECT_EQ(f.r2wFactor, 3u);
    EXPECT_EQ(f.writeBlLen, 11u);
    EXPECT_TRUE(f.permWriteProtect);
    EXPECT_FALSE(f.tmpWriteProtect);
    EXPECT_TRUE(f.crcOk());
}

TEST(DecodeCSD, CapacityFormula)
{
    // The three size fields go in, and the byte count and both report lines come out. The count is
    // 64 bits wide because the largest row is 2^32.
    struct Case {
        unsigned cSize, cSizeMult, readBlLen;
        std::uint64_t bytes;
        const char* capacityLine;
        const char* blocksLine;
    };
    // The unit shown is the largest that divides the capacity exactly: 16384000 bytes isn't a
    // whole number of MiB, so it is given as 16000 KiB. Row {2, 0, 9} is 3 x 4 x 512 = 6144. With
    // all fields at 0 the result is 1 x 4 x 1 = 4 bytes, and the block count rounds down to 0.
    const Case cases[] = {
        // (C_SIZE + 1) * 2^(C_SIZE_MULT + 2) * 2^READ_BL_LEN: the "+1" and the "+2"
        {127, 7, 9, 32ull << 20, "Capacity 33554432 bytes (32 MiB)", "65536 blocks of 512 bytes"},
        {0, 0, 9, 2048, "Capacity 2048 bytes (2 KiB)", "4 blocks of 512 bytes"},
        {2, 0, 9, 6144, "Capacity 6144 bytes (6 KiB)", "12 blocks of 512 bytes"},
        {999, 3, 9, 1000ull * 32 * 512, "Capacity 16384000 bytes (16000 KiB)", "32000 blocks of 512 bytes"},
        // the largest v1 CSD: past 32 bits
        {4095, 7, 11, 4ull << 30, "Capacity 4294967296 bytes (4 GiB)", "8388608 blocks of 512 bytes"},
        // below one block: no whole unit
        {0, 0, 0, 4, "Capacity 4 bytes", "0 blocks of 512 bytes"},
    };
    for (const auto& c : cases) {
        const Bytes csd =
            Reg{}.set(73, 62, c.cSize).set(49, 47, c.cSizeMult).set(83, 80, c.readBlLen).sealed();
        EXPECT_EQ(mmc::decodeCSD(csd).capacityBytes(), c.bytes) << c.cSize << "," << c.cSizeMult;
        const auto lines = mmc::describeCSD(csd);
        // Ends the test if the report is too short, before lines[1] and lines[2] are read.
        ASSERT_GE(lines.size(), 3u);
        EXPECT_EQ(lines[1], c.capacityLine);
        EXPECT_EQ(lines[2], c.blocksLine);
    }
}

TEST(DescribeCSD, VersionRateEraseAndProtection)
{
    // Each row sets a few fields and checks one line of the report, named by its index. Fields
    // that aren't named stay 0.
    struct Case {
        std::vector<std::pair<std::pair<unsigned, unsigned>, unsigned>> fields; // {{hi, lo}, value}
        unsigned line;
        const char* text;
    };
    // In TRAN_SPEED the low three bits give the unit and the next four a factor. 0x2A is factor
    // code 5 (2.0) with unit 2 (10 Mbit/s), so 20 Mbit/s; 0x18 is code 3 (1.3) x 100 kbit/s.
    // Factor code 0 and unit 4 are reserved. The erase group is the product of both fields, each
    // plus one: (15 + 1) x (1 + 1) = 32 blocks. With no fields set it is 1 block of 2^0 = 1 byte.
    const Case cases[] = {
        {{{{127, 126}, 0}, {{125, 122}, 0}}, 0, "CSD v1.0, MMC 1.0-1.2"},
        {{{{127, 126}, 1}, {{125, 122}, 2}}, 0, "CSD v1.1, MMC 2.0-2.2"},
        {{{{127, 126}, 1}, {{125, 122}, 1}}, 0, "CSD v1.1, MMC 1.4"},
        {{{{127, 126}, 3}, {{125, 122}, 4}}, 0, "CSD version in EXT_CSD, MMC 4.x"},
        {{{{127, 126}, 2}, {{125, 122}, 9}}, 0, "CSD v1.2, MMC version reserved (9)"},
        {{{{83, 80}, 11}}, 3, "Read block length 2048 bytes"},
        // TRAN_SPEED: MMC factor table times 100 kbit/s..100 Mbit/s
        {{{{103, 96}, 0x2A}}, 4, "Max transfer rate 20 Mbit/s"},
        {{{{103, 96}, 0x32}}, 4, "Max transfer rate 26 Mbit/s"},
        {{{{103, 96}, 0x11}}, 4, "Max transfer rate 1.2 Mbit/s"},
        {{{{103, 96}, 0x18}}, 4, "Max transfer rate 130 kbit/s"},
        {{{{103, 96}, 0x7B}}, 4, "Max transfer rate 800 Mbit/s"},
        {{{{103, 96}, 0x00}}, 4, "Max transfer rate reserved (TRAN_SPEED 0x00)"},
        {{{{103, 96}, 0x0C}}, 4, "Max transfer rate reserved (TRAN_SPEED 0x0C)"},
        // erase group: both fields count from 0, in write blocks
        {{}, 5, "Erase group 1 blocks of 1 bytes"},
        {{{{46, 42}, 31}, {{41, 37}, 31}, {{25, 22}, 9}}, 5, "Erase group 1024 blocks of 512 bytes"},
        {{{{46, 42}, 15}, {{41, 37}, 1}, {{25, 22}, 10}}, 5, "Erase group 32 blocks of 1024 bytes"},
        {{}, 6, "Write protect: groups off, permanent off, temporary off"},
        {{{{31, 31}, 1}}, 6, "Write protect: groups on, permanent off, temporary off"},
        {{{{13, 13}, 1}}, 6, "Write protect: groups off, permanent on, temporary off"},
        {{{{12, 12}, 1}}, 6, "Write protect: groups off, permanent off, temporary on"},
    };
    for (const auto& c : cases) {
        Reg r;
        // Each entry is a bit range and its value, placed in the order given. The register is
        // sealed only after the last one, as a later change would spoil the CRC.
        for (const auto& [place, value] : c.fields)
            r.set(place.first, place.second, value);
        const auto lines = mmc::describeCSD(r.sealed());
        ASSERT_GT(lines.size(), c.line);
        EXPECT_EQ(lines[c.line], c.text) << joined(lines);
        // The CRC line comes last even for reserved codes: an unknown version or rate doesn't cut
        // the report short.
        EXPECT_EQ(lines.back(), "CRC7 ok");
    }
}

TEST(TransferRate, Table)
{
    // Rates are in kbit/s, so 1.2 or 5.2 times a unit stays a whole number: 0x5B is 5.2 x 100
    // Mbit/s = 520000. The codes without a rate cover both reasons: factor 0 in 0x00 and 0x03, and
    // a reserved unit, 4 in 0x0C and 7 in 0x7F.
    const std::pair<std::uint8_t, std::optional<std::uint32_t>> cases[] = {
        {0x08, 100},    {0x0B, 100000}, {0x2A, 20000},        {0x32, 26000},        {0x7A, 80000},
        {0x5B, 520000}, {0x80 | 0x2A, 20000}, // bit 7 reserved, ignored
        {0x00, std::nullopt}, {0x03, std::nullopt}, {0x0C, std::nullopt}, {0x7F, std::nullopt},
    };
    for (const auto& [code, kbit] : cases)
        EXPECT_EQ(mmc::transferRateKbit(code), kbit) << int(code);
}

TEST(DescribeCID, KnownCard)
{
    // The name keeps its trailing space, which is why it is shown in quotes. Byte 14 is 0x34:
    // month 3, and year 1997 + 4 = 2001. The check byte 0xFD carries the CRC 0x7E above the end
    // bit.
    EXPECT_EQ(mmc::describeCID(kCid), (Lines{
                                          "Manufacturer ID 0x15",
                                          "OEM ID 0x0100",
                                          "Product name 'MMC32 '",
                                          "Revision 1.0",
                                          "Serial number 305419896 (0x12345678)",
                                          "Manufactured 03/2001",
                                          "CRC7 ok",
                                      }));
    // The fields are checked apart from the text, so a failure shows whether decoding or wording
    // is at fault. The revision stays packed as 0x10 here and is split into 1.0 only in the
    // report.
    const auto f = mmc::decodeCID(kCid);
    EXPECT_EQ(f.mid, 0x15);
    EXPECT_EQ(f.oid, 0x0100);
    EXPECT_EQ(f.pnm, "MMC32 ");
    EXPECT_EQ(f.prv, 0x10);
    EXPECT_EQ(f.psn, 0x12345678u);
    EXPECT_EQ(f.month, 3u);
    EXPECT_EQ(f.year, 2001u);
}

TEST(DescribeCID, Fields)
{
    struct Case {
        std::vector<std::pair<unsigned, std::uint8_t>> bytes; // {index, value}
        unsigned line;
        std::string text;
    };
    // Both nibbles of the revision print in decimal, so 0xAF is 10.15. In the date, 0xCF is month
    // 12 and 1997 + 15 = 2012; months 0 and 13 become a question mark, but the year is still
    // shown. In names the quote and the backslash are escaped along with unprintable bytes, so the
    // quoted text can be read back without doubt. Space and '~' are the ends of the plain range.
    const Case cases[] = {
        // MDT: month in the high nibble, years from 1997 in the low one
        {{{14, 0x10}}, 5, "Manufactured 01/1997"},
        {{{14, 0xCF}}, 5, "Manufactured 12/2012"},
        {{{14, 0xA3}}, 5, "Manufactured 10/2000"},
        {{{14, 0x05}}, 5, "Manufactured ?/2002 (month field 0)"},
        {{{14, 0xD0}}, 5, "Manufactured ?/1997 (month field 13)"},
        {{{9, 0x29}}, 3, "Revision 2.9"},
        {{{9, 0xAF}}, 3, "Revision 10.15"},
        {{{10, 0xFF}, {11, 0xFF}, {12, 0xFF}, {13, 0xFE}}, 4, "Serial number 4294967294 (0xFFFFFFFE)"},
        {{{0, 0xFE}, {1, 0xAB}, {2, 0xCD}}, 0, "Manufacturer ID 0xFE"},
        {{{0, 0xFE}, {1, 0xAB}, {2, 0xCD}}, 1, "OEM ID 0xABCD"},
        // product name: anything but plain printable ASCII as \xNN, quote and backslash too
        {{{3, 0x00}, {4, 0x7F}, {5, 'A'}, {6, '\\'}, {7, '\''}, {8, 0xC3}}, 2,
         "Product name '\\x00\\x7FA\\x5C\\x27\\xC3'"},
        {{{3, '\n'}, {4, ' '}, {5, '~'}, {6, 0x1F}, {7, 0x80}, {8, 0xFF}}, 2,
         "Product name '\\x0A ~\\x1F\\x80\\xFF'"},
    };
    for (const auto& c : cases) {
        // Here bytes are written directly by index instead of by bit range. Index 15 would have no
        // effect, because sealing rewrites it.
        Reg r;
        for (const auto& [index, value] : c.bytes)
            r.bytes[index] = value;
        const auto lines = mmc::describeCID(r.sealed());
        ASSERT_GT(lines.size(), c.line);
        EXPECT_EQ(lines[c.line], c.text) << joined(lines);
    }
}

TEST(DescribeCID, BadCrc)
{
    Bytes cid = kCid;
    // Only the end bit is left, so the card's claimed CRC reads as 0 and is printed with two
    // digits, as 00.
    cid[15] = 0x01; // CRC7 0 sent
    EXPECT_EQ(mmc::describeCID(cid).back(), "CRC7 bad: card 00, computed 7E");
    cid = kCid;
    // 0x34 becomes 0x35, which moves the year on by one. The last check shows that a bad CRC is
    // reported but the fields are still decoded and listed.
    cid[14] = 0x35; // date changed after the CRC was made
    EXPECT_EQ(mmc::describeCID(cid).back(), "CRC7 bad: card 7E, computed 77");
    EXPECT_EQ(mmc::describeCID(cid)[5], "Manufactured 03/2002");
}

TEST(DescribeOCR, Table)
{
    // Bit 8 stands for 2.0-2.1 V and each bit up to 23 for the next 0.1 V, so bit n starts at 2.0
    // + (n - 8) x 0.1. Adjacent bits merge: 0x801F8300 has bits 8-9 and 15-20, giving 2.0-2.2 and
    // 2.7-3.3. 0x80A08500 has five separate bits and so falls back to outer bounds and mask.
    // Sector addressing needs bits 30 and 29 to read 10; in 0xFFFFFFFF they read 11, so that line
    // is missing.
    const std::pair<std::uint32_t, Lines> cases[] = {
        {0x80FF8000, {"Voltage window 2.7-3.6 V", "Card powered up"}},
        {0x00FF8000, {"Voltage window 2.7-3.6 V", "Card still busy"}},
        {0x80FF8080, {"Voltage window 2.7-3.6 V", "Low-voltage range 1.65-1.95 V", "Card powered up"}},
        {0x80000100, {"Voltage window 2.0-2.1 V", "Card powered up"}},
        {0x80800000, {"Voltage window 3.5-3.6 V", "Card powered up"}},
        {0x80800100, {"Voltage window 2.0-2.1, 3.5-3.6 V", "Card powered up"}},
        {0x801F8300, {"Voltage window 2.0-2.2, 2.7-3.3 V", "Card powered up"}},
        {0x80008500, {"Voltage window 2.0-2.1, 2.2-2.3, 2.7-2.8 V", "Card powered up"}},
        // more than three pieces: the outer bounds and the mask
        {0x80A08500, {"Voltage window 2.0-3.6 V with gaps (bits 23-8: 0xA085)", "Card powered up"}},
        {0x00555500, {"Voltage window 2.0-3.5 V with gaps (bits 23-8: 0x5555)", "Card still busy"}},
        {0x00000000, {"Voltage window: none", "Card still busy"}},
        {0x0000007F, {"Voltage window: none", "Card still busy"}}, // reserved bits 0..6
        {0xC0FF8080, {"Voltage window 2.7-3.6 V", "Low-voltage range 1.65-1.95 V", "Sector addressing",
                      "Card powered up"}},
        {0xFFFFFFFF, {"Voltage window 2.0-3.6 V", "Low-voltage range 1.65-1.95 V", "Card powered up"}},
    };
    for (const auto& [ocr, lines] : cases)
        EXPECT_EQ(mmc::describeOCR(ocr), lines) << std::hex << ocr << joined(mmc::describeOCR(ocr));
}

TEST(DescribeStatus, EachBitNamed)
{
    // Both name tables are indexed by bit number, lowest bit first, so the order of the entries is
    // part of the check.
    const char* const r1Names[8] = {
        "R1: in idle state",        "R1: erase reset",   "R1: illegal command", "R1: com CRC error",
        "R1: erase sequence error", "R1: address error", "R1: parameter error", "R1: bit 7 set (not a valid R1)"};
    const char* const secondNames[8] = {
        "R2: card is locked", "R2: WP erase skip / lock-unlock failed", "R2: error", "R2: CC error",
        "R2: card ECC failed", "R2: WP violation", "R2: erase param", "R2: out of range"};
    // One bit is set at a time with the other byte at 0, and the whole listing is compared. This
    // shows that a bit brings its own line and no other, and that the same bit in the two bytes
    // isn't mixed up.
    for (unsigned bit = 0; bit < 8; ++bit) {
        const auto b = static_cast<std::uint8_t>(1u << bit);
        EXPECT_EQ(mmc::describeStatus(b, 0), Lines{r1Names[bit]}) << "R1 bit " << bit;
        EXPECT_EQ(mmc::describeStatus(0, b), Lines{secondNames[bit]}) << "second bit " << bit;
    }
}

TEST(DescribeStatus, Combinations)
{
    EXPECT_EQ(mmc::describeStatus(0, 0), Lines{"No error bits set"});
    // 0x24 is bits 2 and 5, 0x81 is bits 0 and 7. R1's lines come first, and within a byte the
    // lowest bit comes first.
    EXPECT_EQ(mmc::describeStatus(0x24, 0x81),
              (Lines{"R1: illegal command", "R1: address error", "R2: card is locked", "R2: out of range"}));
    // Seven bits from R1 and eight from the second byte make 15 lines; bit 7 of R1 is left out, as
    // a valid R1 has it clear.
    EXPECT_EQ(mmc::describeStatus(0x7F, 0xFF).size(), 15u);
}

// A missing second byte is not the same as a second byte of 0: both give no R2 lines, but only the
// missing one adds the closing remark. Even an R1 of 0 gets it, after the line saying that no
// error bits are set.
TEST(DescribeStatus, R1AloneDecodesR1OnlyAndSaysSo)
{
    const std::string none = "No second status byte: the card answered R1 only";
    EXPECT_EQ(mmc::describeStatus(0x05, std::nullopt), (Lines{"R1: in idle state", "R1: illegal command", none}));
    EXPECT_EQ(mmc::describeStatus(0x04, std::nullopt), (Lines{"R1: illegal command", none}));
    EXPECT_EQ(mmc::describeStatus(0x00, std::nullopt), (Lines{"No error bits set", none}));
}

} // namespace

namespace {

// SD CSD version 2.0: C_SIZE in 512 KiB units, fixed TAAC/NSAC/READ_BL_LEN.
Bytes sdCsdV2(std::uint32_t cSize)
{
    // Structure code 1 means version 2.0 on an SD card, though an MMC uses the same code for v1.1.
    // C_SIZE has 22 bits here, so values above 0x3FFFFF lose their top. The capacity is (C_SIZE +
    // 1) x 512 KiB: 63 gives 32 MiB. Bit 46 marks single blocks as erasable, and 0x7F in the erase
    // field means 127 + 1 = 128 blocks.
    return Reg{}
        .set(127, 126, 1)
        .set(119, 112, 0x0E)
        .set(103, 96, 0x32)
        .set(95, 84, 0x5B5)
        .set(83, 80, 9)
        .set(69, 48, cSize)
        .set(46, 46, 1)
        .set(45, 39, 0x7F)
        .set(25, 22, 9)
        .sealed();
}

// SD CSD version 1.0: (C_SIZE + 1) * 2^(C_SIZE_MULT + 2) * 2^READ_BL_LEN.
Bytes sdCsdV1(std::uint32_t cSize, unsigned mult, unsigned blLen)
{
    // Bit 46 is left clear, so the report must not mention single-block erase. The erase field
    // 0x1F gives 32 blocks, and bit 13 turns permanent write protection on, which the sdCsdV2
    // register leaves off.
    return Reg{}
        .set(127, 126, 0)
        .set(119, 112, 0x26)
        .set(103, 96, 0x32)
        .set(83, 80, blLen)
        .set(73, 62, cSize)
        .set(49, 47, mult)
        .set(45, 39, 0x1F)
        .set(25, 22, 9)
        .set(13, 13, 1)
        .sealed();
}

} // namespace

TEST(DescribeSdCSD, CapacityPerVersionAndFamily)
{
    struct Case {
        const char* what;
        Bytes csd;
        Lines head; // version line, capacity, blocks
    };
    // The SDHC name ends at C_SIZE 0xFF5F and SDXC starts one step later, so both sides of the
    // line are tested. That one step also changes the unit: 65376 x 512 KiB is exactly 32688 MiB,
    // but 65377 is odd and can only be shown in KiB. The 2 TiB row has 2^32 blocks, one more than
    // a 32-bit count can hold. Version 1.0 reaches 2 GiB with a read block length of 1024, yet the
    // blocks are still counted in 512 bytes.
    const Case cases[] = {
        {"SDHC 32 MiB", sdCsdV2(63),
         {"CSD v2.0, SDHC", "Capacity 33554432 bytes (32 MiB)", "65536 blocks of 512 bytes"}},
        {"the largest SDHC", sdCsdV2(0xFF5F),
         {"CSD v2.0, SDHC", "Capacity 34275852288 bytes (32688 MiB)", "66945024 blocks of 512 bytes"}},
        {"the smallest SDXC", sdCsdV2(0xFF60),
         {"CSD v2.0, SDXC", "Capacity 34276376576 bytes (33473024 KiB)", "66946048 blocks of 512 bytes"}},
        {"32 GiB is past the SDHC line", sdCsdV2(65535),
         {"CSD v2.0, SDXC", "Capacity 34359738368 bytes (32 GiB)", "67108864 blocks of 512 bytes"}},
        {"SDHC 29.7 GiB, just under the 32 GB line", sdCsdV2(60863),
         {"CSD v2.0, SDHC", "Capacity 31910264832 bytes (30432 MiB)", "62324736 blocks of 512 bytes"}},
        {"SDXC 64 GiB", sdCsdV2(131071),
         {"CSD v2.0, SDXC", "Capacity 68719476736 bytes (64 GiB)", "134217728 blocks of 512 bytes"}},
        {"SDXC 2 TiB, the largest C_SIZE", sdCsdV2(0x3FFFFF),
         {"CSD v2.0, SDXC", "Capacity 2199023255552 bytes (2 TiB)", "4294967296 blocks of 512 bytes"}},
        {"SDSC 2 GiB", sdCsdV1(4095, 7, 10),
         {"CSD v1.0, SD standard capacity", "Capacity 2147483648 bytes (2 GiB)", "4194304 blocks of 512 bytes"}},
        {"SDSC 32 MiB", sdCsdV1(127, 7, 9),
         {"CSD v1.0, SD standard capacity", "Capacity 33554432 bytes (32 MiB)", "65536 blocks of 512 bytes"}},
    };
    for (const auto& c : cases) {
        // The second argument picks the SD layout. Nothing in the register itself tells the
        // families apart, so the caller must know which card it has.
        const Lines lines = mmc::describeCSD(c.csd, true);
        ASSERT_GE(lines.size(), 3u) << c.what;
        EXPECT_EQ(Lines(lines.begin(), lines.begin() + 3), c.head) << c.what << joined(lines);
        EXPECT_EQ(lines.back(), "CRC7 ok") << c.what;
    }
}

TEST(DescribeSdCSD, WholeListing)
{
    EXPECT_EQ(mmc::describeCSD(sdCsdV2(63), true), (Lines{
                                                       "CSD v2.0, SDHC",
                                                       "Capacity 33554432 bytes (32 MiB)",
                                                       "65536 blocks of 512 bytes",
                                                       "Read block length 512 bytes",
                                                       "Max transfer rate 25 Mbit/s", // SD table: 0x32 is 2.5 x 10 Mbit/s
                                                       "Erase sector 128 blocks of 512 bytes, single blocks erasable",
                                                       "Write protect: groups off, permanent off, temporary off",
                                                       "CRC7 ok",
                                                   }));
    // The erase sector of 32 comes from the field's 31 plus one. The text after the comma is
    // absent because this register doesn't set the single-block flag.
    const auto v1 = mmc::describeCSD(sdCsdV1(127, 7, 9), true);
    EXPECT_EQ(v1[5], "Erase sector 32 blocks of 512 bytes");
    EXPECT_EQ(v1[6], "Write protect: groups off, permanent on, temporary off");
    // The same bytes read as an MMC CSD give the MMC's view.
    EXPECT_EQ(mmc::describeCSD(sdCsdV2(63), false)[0].rfind("CSD v1.1", 0), 0u);
}

TEST(TransferRate, SdAndMmcTablesDifferAtTwoFactors)
{
    // The factor code is (code >> 3) & 15. Code 6 is 2.5 for SD and 2.6 for MMC, and code 11 is
    // 5.0 against 5.2, so 0x32 and 0x5A differ. The other two rows use factors 5 and 1, which both
    // tables share.
    const std::tuple<std::uint8_t, std::uint32_t, std::uint32_t> cases[] = {
        // code, SD kbit/s, MMC kbit/s
        {0x32, 25000, 26000}, {0x5A, 50000, 52000}, {0x2A, 20000, 20000}, {0x0B, 100000, 100000},
    };
    for (const auto& [code, sd, mmcRate] : cases) {
        EXPECT_EQ(mmc::transferRateKbit(code, true), sd) << int(code);
        EXPECT_EQ(mmc::transferRateKbit(code, false), mmcRate) << int(code);
    }
}

// The SD layout differs from the MMC one in the OEM ID, shown as two characters, in a name of five
// characters instead of six, and in the date. The year has eight bits counted from 2000, so 19
// gives 2019, and the month sits in the four bits below it.
TEST(DescribeSdCID, Fields)
{
    // MID 0x03, OID "SD", PNM "SU32G", PRV 8.0, PSN 0xDEADBEEF, MDT 2019-07.
    const Bytes cid = Reg{}
                          .set(127, 120, 0x03)
                          .set(119, 104, 'S' << 8 | 'D')
                          .set(103, 72, 'S' << 24 | 'U' << 16 | '3' << 8 | '2')
                          .set(71, 64, 'G')
                          .set(63, 56, 0x80)
                          .set(55, 24, 0xDEADBEEF)
                          .set(19, 12, 19)
                          .set(11, 8, 7)
                          .sealed();
    EXPECT_EQ(mmc::describeCID(cid, true), (Lines{
                                               "Manufacturer ID 0x03",
                                               "OEM ID 'SD'",
                                               "Product name 'SU32G'",
                                               "Revision 8.0",
                                               "Serial number 3735928559 (0xDEADBEEF)",
                                               "Manufactured 07/2019",
                                               "CRC7 ok",
                                           }));
    Bytes bad = cid;
    // Flips the lowest CRC bit and leaves the end bit alone. The check then looks only at how the
    // line begins, so it doesn't depend on the two CRC values.
    bad[15] ^= 0x02;
    EXPECT_EQ(mmc::describeCID(bad, true).back().rfind("CRC7 bad", 0), 0u);
}

TEST(DescribeOCR, SdAddsCcsOnceStarted)
{
    // Bit 30 is CCS on an SD card, but it counts only once bit 31 says that power-up has ended.
    // The last row has bit 30 set with bit 31 clear, so the report must not announce block
    // addresses yet.
    const std::pair<std::uint32_t, Lines> cases[] = {
        {0xC0FF8000, {"Voltage window 2.7-3.6 V", "Card powered up", "CCS 1: block addresses (SDHC/SDXC)"}},
        {0x80FF8000, {"Voltage window 2.7-3.6 V", "Card powered up", "CCS 0: byte addresses (SDSC)"}},
        {0x40FF8000, {"Voltage window 2.7-3.6 V", "Card still busy", "CCS not valid until power-up ends"}},
    };
    for (const auto& [ocr, lines] : cases)
        EXPECT_EQ(mmc::describeOCR(ocr, true), lines) << std::hex << ocr;
}
