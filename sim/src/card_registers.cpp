// CSD and CID of the simulated card, in the register layouts of MMC 3.x;
// bit 127 is the top bit of the first byte sent.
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

} // namespace

std::array<std::uint8_t, 16> makeCsd(std::uint64_t capacity, bool writeProtected)
{
    // capacity = (C_SIZE + 1) * 2^(C_SIZE_MULT + 2) * 2^READ_BL_LEN. Above
    // 1 GiB READ_BL_LEN grows to 1024 or 2048 (with partial reads allowed,
    // so 512-byte reads still work), up to 4 GiB. Sizes the fields cannot
    // express exactly are shown as the largest expressible size below the
    // image's; the card still serves the whole image.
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

std::array<std::uint8_t, 16> makeCid()
{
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
