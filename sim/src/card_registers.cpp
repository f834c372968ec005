// The simulated card's registers and status blocks: CSD and CID in the
// layouts of MMC 3.x or of the SD standard, the SD card's SCR, SD status
// and CMD6 status. The top bit (127 of a CSD) is bit 7 of the first byte sent.
#include <string>
#include <string_view>

#include "mmcbench/crc.h"
#include "mmcbench/sim_card.h"

namespace mmc::sim {

namespace {

using Register = std::array<std::uint8_t, 16>;

// Puts value into bits [high : high - width + 1] of the register.
template <std::size_t N>
void put(std::array<std::uint8_t, N>& reg, unsigned high, unsigned width, std::uint32_t value)
{
    for (unsigned i = 0; i < width; ++i) {
        const unsigned bit = high - i; // N * 8 - 1 = byte 0, bit 7
        const auto byte = N - 1 - bit / 8;
        const auto mask = static_cast<std::uint8_t>(1u << (bit % 8));
        if (value >> (width - 1 - i) & 1)
            reg[byte] |= mask;
        else
            reg[byte] &= static_cast<std::uint8_t>(~mask);
    }
}

// Bits 7..1 of the last byte: CRC7 of the first 15; bit 0 is always 1.
void sealCrc7(Register& reg)
{
    reg[15] = static_cast<std::uint8_t>(crc7(reg.data(), 15) << 1 | 1);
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

// The SD CSD, version 1 (SD 1.x, SDSC: byte addresses) or version 2 (SDHC,
// SDXC: capacity in 512 KiB units, fixed timing fields).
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

Register sdCsd(CardFamily family, std::uint64_t capacity, bool writeProtected, bool highSpeed)
{
    const bool v2 = isHighCapacity(family);
    Register r{};
    put(r, 127, 2, v2 ? 1 : 0); // CSD_STRUCTURE: version 2.0 or 1.0
    put(r, 119, 8, v2 ? 0x0E : 0x26); // TAAC: fixed 1 ms in v2; 1.5 ms
    put(r, 111, 8, 0);       // NSAC
    put(r, 103, 8, highSpeed ? 0x5A : 0x32); // TRAN_SPEED: 50 or 25 Mbit/s (SD factor table)
    put(r, 95, 12, commandClasses(family)); // CCC
    put(r, 78, 1, 0);        // WRITE_BLK_MISALIGN
    put(r, 77, 1, 0);        // READ_BLK_MISALIGN: a read crossing a block is an address error
    put(r, 76, 1, 0);        // DSR_IMP
    std::uint32_t blLen = 9;
    if (v2) {
        put(r, 83, 4, 9);    // READ_BL_LEN: 512, fixed
        put(r, 79, 1, 0);    // READ_BL_PARTIAL: none in v2
        put(r, 69, 22, static_cast<std::uint32_t>(capacity / (512 * 1024) - 1)); // C_SIZE
    } else {
        const Csd1Size size = csd1Size(capacity);
        blLen = size.readBlLen;
        put(r, 83, 4, blLen); // READ_BL_LEN
        put(r, 79, 1, 1);    // READ_BL_PARTIAL: always 1 on SD; 512-byte reads of longer blocks
        put(r, 73, 12, size.cSize);
        put(r, 61, 3, 5);    // VDD_R_CURR_MIN: 35 mA
        put(r, 58, 3, 5);    // VDD_R_CURR_MAX: 45 mA
        put(r, 55, 3, 5);    // VDD_W_CURR_MIN
        put(r, 52, 3, 5);    // VDD_W_CURR_MAX
        put(r, 49, 3, size.cSizeMult);
    }
    put(r, 46, 1, 1);        // ERASE_BLK_EN: CMD32/CMD33 name single blocks
    put(r, 45, 7, 0x7F);     // SECTOR_SIZE: erase sectors of 128 blocks, one busy byte each
    put(r, 38, 7, 0);        // WP_GRP_SIZE
    put(r, 31, 1, 0);        // WP_GRP_ENABLE
    put(r, 28, 3, 2);        // R2W_FACTOR: writes take 4 times a read
    put(r, 25, 4, blLen);    // WRITE_BL_LEN: always READ_BL_LEN on SD; 512-byte writes still work
    put(r, 21, 1, 0);        // WRITE_BL_PARTIAL
    put(r, 15, 1, 0);        // FILE_FORMAT_GRP
    put(r, 14, 1, 0);        // COPY
    put(r, 13, 1, 0);        // PERM_WRITE_PROTECT
    put(r, 12, 1, writeProtected ? 1 : 0); // TMP_WRITE_PROTECT: a read-only image
    put(r, 11, 2, 0);        // FILE_FORMAT: hard disk with partition table
    sealCrc7(r);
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

} // namespace

std::array<std::uint8_t, 16> makeCsd(CardFamily family, std::uint64_t capacity, bool writeProtected,
                                     bool highSpeed)
{
    if (isSd(family))
        return sdCsd(family, capacity, writeProtected, highSpeed);
    const Csd1Size size = csd1Size(capacity);
    const std::uint32_t bestSize = size.cSize;
    const std::uint32_t bestMult = size.cSizeMult;
    const std::uint32_t bestBlLen = size.readBlLen;

    Register r{};
    put(r, 127, 2, 2);      // CSD_STRUCTURE: 1.2
    put(r, 125, 4, 3);      // SPEC_VERS: MMC 3.1-3.31
    put(r, 119, 8, 0x26);   // TAAC: 1.5 ms
    put(r, 111, 8, 0);      // NSAC
    put(r, 103, 8, 0x2A);   // TRAN_SPEED: 20 MHz
    put(r, 95, 12, commandClasses(family)); // CCC
    put(r, 83, 4, bestBlLen); // READ_BL_LEN
    put(r, 79, 1, bestBlLen > 9 ? 1 : 0); // READ_BL_PARTIAL: 512-byte reads of longer blocks
    put(r, 78, 1, 0);       // WRITE_BLK_MISALIGN
    put(r, 77, 1, 0);       // READ_BLK_MISALIGN: a read crossing a block is an address error
    put(r, 76, 1, 0);       // DSR_IMP
    put(r, 73, 12, bestSize);
    put(r, 61, 3, 5);       // VDD_R_CURR_MIN: 35 mA
    put(r, 58, 3, 5);       // VDD_R_CURR_MAX: 45 mA
    put(r, 55, 3, 5);       // VDD_W_CURR_MIN
    put(r, 52, 3, 5);       // VDD_W_CURR_MAX
    put(r, 49, 3, bestMult);
    put(r, 46, 5, 0);       // ERASE_GRP_SIZE
    put(r, 41, 5, 0);       // ERASE_GRP_MULT: erase groups of one block, as CMD32/CMD33 name them
    put(r, 36, 5, 0);       // WP_GRP_SIZE
    put(r, 31, 1, 0);       // WP_GRP_ENABLE
    put(r, 30, 2, 0);       // DEFAULT_ECC
    put(r, 28, 3, 2);       // R2W_FACTOR: writes take 4 times a read
    put(r, 25, 4, 9);       // WRITE_BL_LEN: 512
    put(r, 21, 1, 0);       // WRITE_BL_PARTIAL
    put(r, 16, 1, 0);       // CONTENT_PROT_APP
    put(r, 15, 1, 0);       // FILE_FORMAT_GRP
    put(r, 14, 1, 0);       // COPY
    put(r, 13, 1, 0);       // PERM_WRITE_PROTECT
    put(r, 12, 1, writeProtected ? 1 : 0); // TMP_WRITE_PROTECT: a read-only image
    put(r, 11, 2, 0);       // FILE_FORMAT: hard disk with partition table
    put(r, 9, 2, 0);        // ECC: none
    sealCrc7(r);
    return r;
}

std::array<std::uint8_t, 16> makeCid(CardFamily family, std::uint64_t capacity)
{
    if (isSd(family)) {
        // The SD layout: OID two characters, PNM five, MDT from the year 2000.
        const std::string name = sdProductName(capacity);
        Register r{};
        put(r, 127, 8, 0x5A);    // MID
        put(r, 119, 16, 0x4D42); // OID: "MB"
        for (unsigned i = 0; i < 5; ++i)
            put(r, 103 - 8 * i, 8, static_cast<std::uint8_t>(name[i]));
        put(r, 63, 8, 0x10);     // PRV: 1.0 (BCD)
        put(r, 55, 32, 0x00C0FFEE); // PSN
        put(r, 19, 8, 24);       // MDT year: 2024 (2000 + 24)
        put(r, 11, 4, 6);        // MDT month: June
        sealCrc7(r);
        return r;
    }
    constexpr std::string_view kName = "SIMMMC"; // PNM, 6 ASCII characters
    Register r{};
    put(r, 127, 8, 0x5A);   // MID
    put(r, 119, 16, 0x4D42); // OID: "MB"
    for (unsigned i = 0; i < kName.size(); ++i)
        put(r, 103 - 8 * i, 8, static_cast<std::uint8_t>(kName[i]));
    put(r, 55, 8, 0x10);    // PRV: 1.0 (BCD)
    put(r, 47, 32, 0x00C0FFEE); // PSN
    put(r, 15, 8, 0x68);    // MDT: June (6), 2005 (1997 + 8)
    sealCrc7(r);
    return r;
}

std::array<std::uint8_t, 8> makeScr(CardFamily family)
{
    std::array<std::uint8_t, 8> r{};
    put(r, 63, 4, 0);        // SCR_STRUCTURE: version 1.0
    put(r, 59, 4, family == CardFamily::sdv1 ? 0 : 2); // SD_SPEC: 1.0-1.01, or 2.00 (3.0x with SD_SPEC3)
    put(r, 55, 1, kErasedByte == 0xFF ? 1 : 0); // DATA_STAT_AFTER_ERASE
    put(r, 54, 3, 0);        // SD_SECURITY: none, no security commands served
    put(r, 51, 4, 0x5);      // SD_BUS_WIDTHS: 1 and 4 bits
    put(r, 47, 1, family == CardFamily::sdxc ? 1 : 0); // SD_SPEC3: SDXC came with 3.0x
    put(r, 46, 4, 0);        // EX_SECURITY
    put(r, 42, 1, 0);        // SD_SPEC4
    put(r, 41, 4, 0);        // SD_SPECX
    put(r, 35, 4, 0);        // CMD_SUPPORT: no CMD23 (SET_BLOCK_COUNT), no CMD20 (speed class control)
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
    const bool timed = family != CardFamily::sdv1;
    std::array<std::uint8_t, 64> r{};
    put(r, 511, 2, 0);       // DAT_BUS_WIDTH: 1 bit, as in SPI mode
    put(r, 509, 1, 0);       // SECURED_MODE
    put(r, 495, 16, 0);      // SD_CARD_TYPE: a regular read/write card
    put(r, 479, 32, 0);      // SIZE_OF_PROTECTED_AREA: none
    put(r, 447, 8, g.speedClass);
    put(r, 439, 8, g.move);
    put(r, 431, 4, g.au);
    put(r, 423, 16, timed ? 1 : 0); // ERASE_SIZE: one AU at a time
    put(r, 407, 6, timed ? 1 : 0);  // ERASE_TIMEOUT: 1 s for it
    put(r, 401, 2, timed ? 1 : 0);  // ERASE_OFFSET: 1 s
    return r;
}

// Function groups 1 to 6: [415:400] ... [495:480] the functions each
// serves, [379:376] ... [399:396] the function taken, 0xF when the one
// asked for is not served. Group 1 serves 0 (default) and 1 (high speed);
// the others only 0. Bit 15 is set as cards report it.
std::array<std::uint8_t, 64> makeSwitchStatus(std::uint32_t argument, unsigned functionNow)
{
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
        put(r, 415 + 16 * (group - 1), 16, served);
        put(r, 379 + 4 * (group - 1), 4, taken);
    }
    put(r, 511, 16, refused ? 0 : group1 == 1 ? 200 : 100); // maximum current, mA; 0 when refused
    put(r, 375, 8, 0);       // data structure version 0: no busy status
    return r;
}

} // namespace mmc::sim
