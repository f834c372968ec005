// The simulated card's registers and status blocks: CSD and CID in the
// layouts of MMC 3.x or of the SD standard, the SD card's SCR, SD status
// and CMD6 status, each written through its register's table of fields.
#include <string>
#include <string_view>

#include "mmcbench/crc.h"
#include "mmcbench/register_fields.h"
#include "mmcbench/sim_card.h"

namespace mmc::sim {

namespace {

using namespace fields;

using Register = std::array<std::uint8_t, 16>;

// CRC7 of the first 15 bytes, then the end bit, always 1.
template <const auto& Table>
void sealCrc7(Register& reg)
{
    put(reg, {{field<Table>("CRC"), crc7(reg.data(), 15)}, {field<Table>("END_BIT"), 1}});
}

// Characters as a field of their bytes, the first on top.
std::uint64_t packed(std::string_view text)
{
    std::uint64_t value = 0;
    for (const char c : text)
        value = value << 8 | static_cast<unsigned char>(c);
    return value;
}

struct Csd1Size {
    std::uint32_t cSize = 0;
    std::uint32_t cSizeMult = 0;
    std::uint32_t readBlLen = 9;
};

// capacity = (C_SIZE + 1) * 2^(C_SIZE_MULT + 2) * 2^READ_BL_LEN. Above
// 1 GiB READ_BL_LEN grows to 1024 or 2048 (with partial reads allowed,
// so 512-byte reads still work), up to 4 GiB. Sizes the fields cannot
// express exactly are shown as the largest expressible size below the
// image's; the card still serves the whole image.
Csd1Size csd1Size(std::uint64_t capacity)
{
    std::uint32_t bestSize = 0;
    std::uint32_t bestMult = 0;
    std::uint32_t bestBlLen = 9;
    std::uint64_t bestBytes = 0;
    for (std::uint32_t blLen = 9; blLen <= 11; ++blLen) {
        for (std::uint32_t mult = 0; mult < 8; ++mult) {
            std::uint64_t units = capacity >> (blLen + mult + 2);
            if (units > 4096)
                units = 4096; // C_SIZE is 12 bits
            if (units == 0)
                break;
            if ((units << (blLen + mult + 2)) > bestBytes) {
                bestBytes = units << (blLen + mult + 2);
                bestSize = static_cast<std::uint32_t>(units - 1);
                bestMult = mult;
                bestBlLen = blLen;
            }
        }
    }
    return {bestSize, bestMult, bestBlLen};
}

// Command classes served: 0 basic, 2 block read, 4 block write, 5 erase;
// SD adds 8 application commands, and 10 switch (CMD6) from SD 1.10 on.
std::uint32_t commandClasses(CardFamily family)
{
    constexpr std::uint32_t kMmc = 1u << 0 | 1u << 2 | 1u << 4 | 1u << 5;
    if (!isSd(family))
        return kMmc;
    if (family == CardFamily::sdv1)
        return kMmc | 1u << 8;
    return kMmc | 1u << 8 | 1u << 10;
}

// What an SD and an MMC CSD say alike.
template <const auto& Csd>
void putSharedCsd(Register& r, CardFamily family, bool writeProtected)
{
    put(r, {
               {field<Csd>("NSAC"), 0},
               {field<Csd>("CCC"), commandClasses(family)},
               {field<Csd>("WRITE_BLK_MISALIGN"), 0},
               {field<Csd>("READ_BLK_MISALIGN"), 0}, // a read crossing a block is an address error
               {field<Csd>("DSR_IMP"), 0},
               {field<Csd>("WP_GRP_ENABLE"), 0},
               {field<Csd>("R2W_FACTOR"), 2}, // writes take 4 times a read
               {field<Csd>("WRITE_BL_PARTIAL"), 0},
               {field<Csd>("FILE_FORMAT_GRP"), 0},
               {field<Csd>("COPY"), 0},
               {field<Csd>("PERM_WRITE_PROTECT"), 0},
               {field<Csd>("TMP_WRITE_PROTECT"), writeProtected ? 1u : 0u}, // a read-only image
               {field<Csd>("FILE_FORMAT"), 0}, // hard disk with partition table
           });
}

// The capacity fields of an MMC and of a version 1 SD CSD (the layout V1),
// and currents of 35 to 45 mA; READ_BL_LEN as the size takes it.
template <const auto& Csd, When V1>
std::uint32_t putCsd1Size(Register& r, std::uint64_t capacity)
{
    const Csd1Size size = csd1Size(capacity);
    put(r, {
               {field<Csd>("READ_BL_LEN"), size.readBlLen},
               {field<Csd>("C_SIZE", V1), size.cSize},
               {field<Csd>("VDD_R_CURR_MIN", V1), 5}, // 35 mA
               {field<Csd>("VDD_R_CURR_MAX", V1), 5}, // 45 mA
               {field<Csd>("VDD_W_CURR_MIN", V1), 5},
               {field<Csd>("VDD_W_CURR_MAX", V1), 5},
               {field<Csd>("C_SIZE_MULT", V1), size.cSizeMult},
           });
    return size.readBlLen;
}

// The SD CSD, version 1 (SD 1.x, SDSC: byte addresses) or version 2 (SDHC,
// SDXC: capacity in 512 KiB units, fixed timing fields).
Register sdCsd(CardFamily family, std::uint64_t capacity, bool writeProtected, bool highSpeed)
{
    const bool v2 = isHighCapacity(family);
    Register r{};
    putSharedCsd<kSdCsd>(r, family, writeProtected);
    std::uint32_t blLen = 9; // READ_BL_LEN: 512, fixed in v2
    if (v2)
        put(r, field<kSdCsd>("C_SIZE", When::csdV2), capacity / (512 * 1024) - 1);
    else
        blLen = putCsd1Size<kSdCsd, When::csdV1>(r, capacity);
    put(r, {
               {field<kSdCsd>("CSD_STRUCTURE"), v2 ? 1u : 0u}, // version 2.0 or 1.0
               {field<kSdCsd>("TAAC"), v2 ? 0x0Eu : 0x26u},    // fixed 1 ms in v2; 1.5 ms
               {field<kSdCsd>("TRAN_SPEED"), highSpeed ? 0x5Au : 0x32u}, // 50 or 25 Mbit/s (SD factors)
               {field<kSdCsd>("READ_BL_LEN"), blLen},
               {field<kSdCsd>("READ_BL_PARTIAL"), v2 ? 0u : 1u}, // always 1 in v1: 512-byte reads of longer blocks
               {field<kSdCsd>("ERASE_BLK_EN"), 1},     // CMD32/CMD33 name single blocks
               {field<kSdCsd>("SECTOR_SIZE"), 0x7F},   // erase sectors of 128 blocks, one busy byte each
               {field<kSdCsd>("WP_GRP_SIZE"), 0},
               {field<kSdCsd>("WRITE_BL_LEN"), blLen}, // always READ_BL_LEN on SD; 512-byte writes still work
           });
    sealCrc7<kSdCsd>(r);
    return r;
}

// "SD32M", "SD64G", "S512K", "SD2T ": the size in its largest whole-ish unit.
std::string sdProductName(std::uint64_t capacity)
{
    constexpr char kUnits[] = {'K', 'M', 'G', 'T'};
    unsigned unit = 0;
    while (unit + 1 < sizeof kUnits && capacity >> (10 * (unit + 2)) != 0)
        ++unit;
    std::string name = std::to_string(capacity >> (10 * (unit + 1))) + kUnits[unit];
    name.insert(0, std::string("SD").substr(0, name.size() < 5 ? 5 - name.size() : 0));
    name.resize(5, ' ');
    return name;
}

// The card's identity in either CID layout: maker 0x5A, OEM "MB",
// revision 1.0, made in June of MDT's year yearsOn.
template <const auto& Cid>
Register cid(std::string_view name, unsigned yearsOn)
{
    Register r{};
    put(r, {
               {field<Cid>("MID"), 0x5A},
               {field<Cid>("OID"), packed("MB")},
               {field<Cid>("PNM"), packed(name)},
               {field<Cid>("PRV"), 0x10}, // BCD
               {field<Cid>("PSN"), 0x00C0FFEE},
               {field<Cid>("MDT_YEAR"), yearsOn},
               {field<Cid>("MDT_MONTH"), 6},
           });
    sealCrc7<Cid>(r);
    return r;
}

} // namespace

std::array<std::uint8_t, 16> makeCsd(CardFamily family, std::uint64_t capacity, bool writeProtected,
                                     bool highSpeed)
{
    if (isSd(family))
        return sdCsd(family, capacity, writeProtected, highSpeed);
    Register r{};
    putSharedCsd<kMmcCsd>(r, family, writeProtected);
    const std::uint32_t blLen = putCsd1Size<kMmcCsd, When::always>(r, capacity);
    put(r, {
               {field<kMmcCsd>("CSD_STRUCTURE"), 2}, // 1.2
               {field<kMmcCsd>("SPEC_VERS"), 3},     // MMC 3.1-3.31
               {field<kMmcCsd>("TAAC"), 0x26},       // 1.5 ms
               {field<kMmcCsd>("TRAN_SPEED"), 0x2A}, // 20 MHz
               {field<kMmcCsd>("READ_BL_PARTIAL"), blLen > 9 ? 1u : 0u}, // 512-byte reads of longer blocks
               {field<kMmcCsd>("ERASE_GRP_SIZE"), 0},
               {field<kMmcCsd>("ERASE_GRP_MULT"), 0}, // erase groups of one block, as CMD32/CMD33 name them
               {field<kMmcCsd>("WP_GRP_SIZE"), 0},
               {field<kMmcCsd>("DEFAULT_ECC"), 0},
               {field<kMmcCsd>("WRITE_BL_LEN"), 9}, // 512
               {field<kMmcCsd>("CONTENT_PROT_APP"), 0},
               {field<kMmcCsd>("ECC"), 0}, // none
           });
    sealCrc7<kMmcCsd>(r);
    return r;
}

std::array<std::uint8_t, 16> makeCid(CardFamily family, std::uint64_t capacity)
{
    // The SD layout: PNM five characters, MDT years from 2000; MMC's: six, from 1997.
    return isSd(family) ? cid<kSdCid>(sdProductName(capacity), 24) // 2024
                        : cid<kMmcCid>("SIMMMC", 8);               // 2005
}

std::array<std::uint8_t, 8> makeScr(CardFamily family)
{
    std::array<std::uint8_t, 8> r{};
    put(r, {
               {field<kScr>("SCR_STRUCTURE"), 0}, // version 1.0
               {field<kScr>("SD_SPEC"), family == CardFamily::sdv1 ? 0u : 2u}, // 1.0-1.01, or 2.00 (3.0x with SD_SPEC3)
               {field<kScr>("DATA_STAT_AFTER_ERASE"), kErasedByte == 0xFF ? 1u : 0u},
               {field<kScr>("SD_SECURITY"), 0},   // none, no security commands served
               {field<kScr>("SD_BUS_WIDTHS"), 0x5}, // 1 and 4 bits
               {field<kScr>("SD_SPEC3"), family == CardFamily::sdxc ? 1u : 0u}, // SDXC came with 3.0x
               {field<kScr>("EX_SECURITY"), 0},
               {field<kScr>("SD_SPEC4"), 0},
               {field<kScr>("SD_SPECX"), 0},
               {field<kScr>("CMD_SUPPORT"), 0}, // no CMD23 (SET_BLOCK_COUNT), no CMD20 (speed class control)
           });
    return r;
}

std::array<std::uint8_t, 64> makeSdStatus(CardFamily family)
{
    struct Grade {
        std::uint32_t speedClass; // 0, 1, 2, 3, 4: class 0, 2, 4, 6, 10
        std::uint32_t move;       // PERFORMANCE_MOVE, MB/s
        std::uint32_t au;         // AU_SIZE: 7 = 1 MiB, 9 = 4 MiB, 0xA = 8 MiB
    };
    // SD 1.x knows no speed class, AU or erase timing: all 0.
    const Grade g = family == CardFamily::sdv1   ? Grade{0, 0, 0}
                    : family == CardFamily::sdsc ? Grade{2, 4, 7}
                    : family == CardFamily::sdhc ? Grade{4, 10, 9}
                                                 : Grade{4, 10, 0xA};
    const std::uint32_t timed = family != CardFamily::sdv1 ? 1 : 0;
    std::array<std::uint8_t, 64> r{};
    put(r, {
               {field<kSdStatus>("DAT_BUS_WIDTH"), 0}, // 1 bit, as in SPI mode
               {field<kSdStatus>("SECURED_MODE"), 0},
               {field<kSdStatus>("SD_CARD_TYPE"), 0},  // a regular read/write card
               {field<kSdStatus>("SIZE_OF_PROTECTED_AREA"), 0},
               {field<kSdStatus>("SPEED_CLASS"), g.speedClass},
               {field<kSdStatus>("PERFORMANCE_MOVE"), g.move},
               {field<kSdStatus>("AU_SIZE"), g.au},
               {field<kSdStatus>("ERASE_SIZE"), timed},    // one AU at a time
               {field<kSdStatus>("ERASE_TIMEOUT"), timed}, // 1 s for it
               {field<kSdStatus>("ERASE_OFFSET"), timed},  // 1 s
           });
    return r;
}

// Group 1 serves functions 0 (default) and 1 (high speed), the others only
// 0; bit 15 is set as cards report it. A function asked for and not served
// is taken as 0xF.
std::array<std::uint8_t, 64> makeSwitchStatus(std::uint32_t argument, unsigned functionNow)
{
    static constexpr auto kSupported = fields::numbered<kSwitchStatus, 6>("SUPPORT_G");
    static constexpr auto kSelected = fields::numbered<kSwitchStatus, 6>("SELECTED_G");
    std::array<std::uint8_t, 64> r{};
    bool refused = false;
    unsigned group1 = functionNow;
    for (unsigned group = 1; group <= 6; ++group) {
        const std::uint32_t served = group == 1 ? 0x8003 : 0x8001;
        const unsigned asked = argument >> (4 * (group - 1)) & 0xF;
        unsigned taken = group == 1 ? functionNow : 0;
        if (asked != 0xF) // 0xF: no change
            taken = (served >> asked & 1) != 0 ? asked : 0xF;
        refused = refused || taken == 0xF;
        if (group == 1)
            group1 = taken;
        put(r, {{kSupported[group - 1], served}, {kSelected[group - 1], taken}});
    }
    put(r, {
               {field<kSwitchStatus>("MAX_CURRENT"), refused ? 0u : group1 == 1 ? 200u : 100u}, // 0 when refused
               {field<kSwitchStatus>("VERSION"), 0}, // no busy status
           });
    return r;
}

} // namespace mmc::sim
