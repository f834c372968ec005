// The SD registers beyond the CSD and CID: SCR, SD status and the CMD6
// status block, decoded from byte patterns real cards send, and their
// report lines with unknown codes shown raw.
#include <gtest/gtest.h>

#include <array>

#include "mmcbench/registers.h"

namespace mmc {
namespace {

using Scr = std::array<std::uint8_t, 8>;
using Block = std::array<std::uint8_t, 64>;

// One SCR pattern with the values its decoding must give. The last three members are raw field
// codes: bus widths is a bit mask, where 5 means 1 and 4 bits, and command support 3 means both
// CMD20 and CMD23.
struct ScrRow {
    const char* name;
    Scr bytes;
    const char* version; // "" for a combination no version has
    bool erasedOnes;
    unsigned security;
    unsigned widths;
    unsigned cmdSupport;
};

// Byte 0 holds SCR_STRUCTURE above SD_SPEC. Byte 1 packs three fields: 0xB5 is 1 011 0101, so
// erased blocks read as ones, security is 3 and widths are 5. In byte 2, 0x80 is SD_SPEC3 and 0x04
// is SD_SPEC4. SD_SPECX crosses into the top two bits of byte 3, so 0x43 there gives SD_SPECX 1
// and command support 3. A version needs a fitting combination: SD_SPEC3 with SD_SPEC 1 names
// none.
const ScrRow kScrRows[] = {
    {"SD 1.0 card", {0x00, 0x25, 0, 0, 0, 0, 0, 0}, "1.0-1.01", false, 2, 5, 0},
    {"SD 1.10 card", {0x01, 0x25, 0, 0, 0, 0, 0, 0}, "1.10", false, 2, 5, 0},
    {"SD 2.00 card", {0x02, 0x35, 0, 0, 0, 0, 0, 0}, "2.00", false, 3, 5, 0},
    {"SDHC 3.0x, erased reads 0xFF", {0x02, 0xB5, 0x80, 0x00, 0, 0, 0, 0}, "3.0x", true, 3, 5, 0},
    {"SDXC 4.xx with CMD23 and CMD20", {0x02, 0x45, 0x84, 0x03, 0, 0, 0, 0}, "4.xx", false, 4, 5, 3},
    {"SD 5.xx (SD_SPECX 1)", {0x02, 0x45, 0x80, 0x43, 0, 0, 0, 0}, "5.xx", false, 4, 5, 3},
    {"SD_SPEC 3: no such version", {0x03, 0x05, 0, 0, 0, 0, 0, 0}, "", false, 0, 5, 0},
    {"SD_SPEC3 without SD_SPEC 2", {0x01, 0x05, 0x80, 0, 0, 0, 0, 0}, "", false, 0, 5, 0},
};

TEST(SdRegisters, ScrFieldsFromKnownPatterns)
{
    for (const auto& row : kScrRows) {
        // Adds the row's name to any failure in this pass, since the checks themselves don't say
        // which card they belong to.
        SCOPED_TRACE(row.name);
        const ScrFields f = decodeSCR(row.bytes);
        EXPECT_EQ(f.version(), row.version);
        EXPECT_EQ(f.dataStatAfterErase, row.erasedOnes);
        EXPECT_EQ(f.sdSecurity, row.security);
        EXPECT_EQ(f.busWidths, row.widths);
        EXPECT_EQ(f.cmdSupport, row.cmdSupport);
        // The high nibble of byte 0 is zero in each row, so this also catches a decoder that lets
        // SD_SPEC spill into the structure field.
        EXPECT_EQ(f.scrStructure, 0u);
    }
}

// Known codes are turned into words. For unknown ones the line keeps the raw number and the
// field's name, so nothing read from the card is lost. In the second pattern 0x72 is 0 111 0010:
// security 7 and widths 2.
TEST(SdRegisters, ScrLinesShowUnknownCodesRaw)
{
    EXPECT_EQ(describeSCR(Scr{0x02, 0xB5, 0x80, 0x03, 0, 0, 0, 0}),
              (std::vector<std::string>{
                  "SCR: SD 3.0x",
                  "SCR: erased blocks read 0xFF, bus widths 1 and 4 bits, security SDSC security 2.00",
                  "SCR: CMD23 yes, CMD20 yes"}));
    // SCR_STRUCTURE 1, SD_SPEC 3, security 7, bus widths 0x2: none of them known.
    EXPECT_EQ(describeSCR(Scr{0x13, 0x72, 0, 0, 0, 0, 0, 0}),
              (std::vector<std::string>{
                  "SCR: SD unknown (SD_SPEC 3, SD_SPEC3 0, SD_SPEC4 0, SD_SPECX 0), SCR_STRUCTURE 1 (unknown)",
                  "SCR: erased blocks read 0x00, bus widths 0x2 (SD_BUS_WIDTHS), security 7 (SD_SECURITY)",
                  "SCR: CMD23 no, CMD20 no"}));
}

// An SDHC card's SD status: 4-bit bus, class 10 (code 4), AU 4 MiB,
// 8 AUs erased in 1 s with 1 s offset, 0x00200000 protected bytes.
Block sdhcStatus()
{
    // Starts from zero, so fields not set below read as 0. Multi-byte fields have their highest
    // byte first: bytes 4 to 7 are 00 20 00 00, which is 2097152. Byte 13 holds the timeout in its
    // upper six bits and the offset in the lower two, giving 0x05.
    Block b{};
    b[0] = 0x80;                            // DAT_BUS_WIDTH 2
    b[4] = 0x00, b[5] = 0x20;               // SIZE_OF_PROTECTED_AREA
    b[8] = 0x04;                            // SPEED_CLASS
    b[9] = 0x0A;                            // PERFORMANCE_MOVE
    b[10] = 0x90;                           // AU_SIZE 9
    b[11] = 0x00, b[12] = 0x08;             // ERASE_SIZE
    b[13] = 1 << 2 | 1;                     // ERASE_TIMEOUT 1, ERASE_OFFSET 1
    b[14] = 0x13;                           // UHS_SPEED_GRADE 1, UHS_AU_SIZE 3
    b[15] = 0x1E;                           // VIDEO_SPEED_CLASS 30
    return b;
}

TEST(SdRegisters, SdStatusFieldsFromAKnownPattern)
{
    Block b = sdhcStatus();
    // Or-ing keeps the bus width already in the top two bits: 0x80 becomes 0xA0. A plain
    // assignment would turn the width into 0.
    b[0] |= 0x20;          // SECURED_MODE
    b[2] = 0x01;           // SD_CARD_TYPE 0x0100
    const SdStatusFields f = decodeSdStatus(b);
    EXPECT_EQ(f.datBusWidth, 2u);
    EXPECT_TRUE(f.securedMode);
    EXPECT_EQ(f.sdCardType, 0x0100u);
    EXPECT_EQ(f.protectedArea, 0x00200000u);
    EXPECT_EQ(f.speedClass, 4u);
    // The field holds a code, not the class: code 4 stands for class 10. Both forms are checked so
    // that they don't get mixed up.
    EXPECT_EQ(f.speedClassNumber(), 10u);
    EXPECT_EQ(f.performanceMove, 10u);
    EXPECT_EQ(f.auSize, 9u);
    EXPECT_EQ(f.auBytes(), 4u << 20);
    EXPECT_EQ(f.eraseSize, 8u);
    EXPECT_EQ(f.eraseTimeout, 1u);
    EXPECT_EQ(f.eraseOffset, 1u);
    EXPECT_EQ(f.uhsSpeedGrade, 1u);
    EXPECT_EQ(f.uhsAuSize, 3u);
    EXPECT_EQ(f.videoSpeedClass, 30u);
}

TEST(SdRegisters, AuSizeAndSpeedClassCodes)
{
    struct Row {
        unsigned au;
        std::optional<std::uint64_t> bytes;
    };
    // Codes 1 to 9 double from 16 KiB: code 7 is 16 KiB x 64 = 1 MiB and code 9 is 4 MiB. Above
    // 0xA doubling no longer holds, as 0xB is 12 MiB and 0xD is 24 MiB, so a single shift can't
    // serve the range. Code 0 means no size, not a size of 0.
    for (const Row& r : {Row{0, std::nullopt}, Row{1, 16u << 10}, Row{7, 1u << 20}, Row{9, 4u << 20},
                         Row{0xA, 8u << 20}, Row{0xB, 12u << 20}, Row{0xD, 24u << 20}, Row{0xF, 64u << 20}}) {
        SdStatusFields f;
        f.auSize = r.au;
        EXPECT_EQ(f.auBytes(), r.bytes) << "AU_SIZE " << r.au;
    }
    // Indexed by the code. Code 0 is a real class 0, while code 5 has no class and gives no value;
    // the six entries match the loop's bound.
    const std::optional<unsigned> classes[] = {0, 2, 4, 6, 10, std::nullopt};
    for (unsigned code = 0; code < 6; ++code) {
        SdStatusFields f;
        f.speedClass = code;
        EXPECT_EQ(f.speedClassNumber(), classes[code]) << "SPEED_CLASS " << code;
    }
}

TEST(SdRegisters, SdStatusLines)
{
    EXPECT_EQ(describeSdStatus(sdhcStatus()),
              (std::vector<std::string>{"SD status: speed class 10, move 10 MB/s",
                                        "SD status: AU 4 MiB, erase 8 AUs in 1 s (offset 1 s)",
                                        "SD status: bus width 4 bits, not secured, protected area 2097152"}));
    // Everything left at zero is reported as absent in words: no move speed, no AU, no erase
    // timing. The card type is the reverse case: it is added to the last line here because it is
    // nonzero, and the listing above leaves it out.
    Block odd{};
    odd[0] = 0x40;  // DAT_BUS_WIDTH 1: reserved
    odd[8] = 0x07;  // SPEED_CLASS 7: reserved
    odd[2] = 0x01;  // SD_CARD_TYPE 0x0100
    EXPECT_EQ(describeSdStatus(odd),
              (std::vector<std::string>{"SD status: speed class unknown (SPEED_CLASS 0x07), move not given",
                                        "SD status: AU not defined, erase timing not given",
                                        "SD status: bus width reserved, not secured, protected area 0, card type 0x0100"}));
}

// A high-speed card's answer to CMD6 mode 0 with 0x00FFFFF1: 200 mA, every
// group serves function 0 (and bit 15), group 1 also 1, and takes 1.
Block highSpeedCheck()
{
    // Group g + 1 counts down from 6 as the bytes go up, so g == 5 is group 1 at bytes 12 and 13.
    // There 0x8003 offers functions 0, 1 and 15; the others have 0x8001. The current 0x00C8 is
    // 200. In byte 16 the low nibble is the function chosen for group 1 and the high nibble that
    // for group 2. The version in byte 17 stays 0.
    Block b{};
    b[0] = 0x00, b[1] = 0xC8;
    for (unsigned g = 0; g < 6; ++g) { // group 6 first, at bytes 2-3
        b[2 + 2 * g] = 0x80;
        b[3 + 2 * g] = g == 5 ? 0x03 : 0x01;
    }
    b[16] = 0x01; // groups 2 and 1: 0 and 1
    return b;
}

TEST(SdRegisters, SwitchStatusFromAKnownPattern)
{
    const SwitchStatus s = decodeSwitchStatus(highSpeedCheck());
    EXPECT_EQ(s.maxCurrent, 200u);
    // The arrays start with group 1 at index 0, the reverse of the byte order, while offers and
    // takes count groups from 1. Swapping the two conventions would read a neighbouring group.
    EXPECT_EQ(s.supported[0], 0x8003u);
    for (unsigned g = 1; g < 6; ++g)
        EXPECT_EQ(s.supported[g], 0x8001u) << "group " << g + 1;
    EXPECT_TRUE(s.offers(1, 1));
    EXPECT_FALSE(s.offers(2, 1));
    EXPECT_TRUE(s.takes(1, 1));
    EXPECT_TRUE(s.takes(2, 0));
    EXPECT_EQ(s.version, 0u);
}

TEST(SdRegisters, SwitchStatusBusyBitsOnlyInVersion1)
{
    Block b = highSpeedCheck();
    // The low nibble 0xF means group 1 can't switch as asked, so takes(1, 1) turns false even
    // though function 1 is still offered.
    b[16] = 0x0F;             // group 1: 0xF, cannot
    // Bytes 28 and 29 are group 1's busy mask, highest byte first: 0x0002 has bit 1 set, for
    // function 1.
    b[28] = 0x00, b[29] = 0x02; // group 1 function 1 busy
    EXPECT_EQ(decodeSwitchStatus(b).busy[0], 0u) << "version 0: reserved bits";
    EXPECT_FALSE(decodeSwitchStatus(b).takes(1, 1));
    // Only the version changes between the two decodings, so the busy mask going from 0 to 2 is
    // due to it alone.
    b[17] = 0x01;
    const SwitchStatus s = decodeSwitchStatus(b);
    EXPECT_EQ(s.version, 1u);
    EXPECT_EQ(s.busy[0], 2u);
    EXPECT_EQ(s.selected[0], 0xFu);
}

} // namespace
} // namespace mmc
