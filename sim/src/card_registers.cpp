// CSD and CID of the simulated card, in the register layouts of MMC 3.x or
// of the SD standard; bit 127 is the top bit of the first byte sent.
#include <string>
#include <string_view>

#include "mmcbench/crc.h"
#include "mmcbench/sim_card.h"

namespace mmc::sim {

namespace {

using Register = std::array<std::uint8_t, 16>;

// Puts value into bits [high : high - width + 1] of the register.
void put(Register& reg, unsigned high, unsigned width, std::uint32_t value)
{
    for (unsigned i = 0; i < width; ++i) {
        const unsigned bit = high - i; // 127 = byte 0, bit 7
        const unsigned byte = 15 - bit / 8;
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
Register sdCsd(CardFamily family, std::uint64_t capacity, bool writeProtected)
{
    const bool v2 = isHighCapacity(family);
    Register r{};
    put(r, 127, 2, v2 ? 1 : 0); // CSD_STRUCTURE: version 2.0 or 1.0
    put(r, 119, 8, v2 ? 0x0E : 0x26); // TAAC: fixed 1 ms in v2; 1.5 ms
    put(r, 111, 8, 0);       // NSAC
    put(r, 103, 8, 0x32);    // TRAN_SPEED: 25 Mbit/s (SD factor table)
    put(r, 95, 12, 0x115);   // CCC: classes 0 (basic), 2 (block read), 4 (block write), 8 (application)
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
    put(r, 46, 1, 1);        // ERASE_BLK_EN: single blocks can be erased
    put(r, 45, 7, 0x7F);     // SECTOR_SIZE: erase sectors of 128 blocks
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

std::array<std::uint8_t, 16> makeCsd(CardFamily family, std::uint64_t capacity, bool writeProtected)
{
    if (isSd(family))
        return sdCsd(family, capacity, writeProtected);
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
    put(r, 95, 12, 0x015);  // CCC: classes 0 (basic), 2 (block read), 4 (block write)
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
    put(r, 41, 5, 15);      // ERASE_GRP_MULT: erase groups of 16 blocks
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

} // namespace mmc::sim
