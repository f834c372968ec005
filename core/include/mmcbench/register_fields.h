// The card's registers as tables of fields, one table a register: the only
// place a field's bits are written. Bits [hi:lo] as the SD and MMC standards
// number them, the register's top bit (127 of a CSD) being bit 7 of the
// first byte sent. The decoders read through these tables and the simulated
// card writes its registers through them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

namespace mmc::fields {

// How a field's value reads in a line.
enum class Show : std::uint8_t {
    asTable,   // in a line's piece: as the field's table row says
    dec,       // 25
    hex,       // 0x1A, as many digits as the field's width takes
    onOff,     // a flag
    log2Bytes, // a block length 2^n: READ_BL_LEN 9 reads 512
    minus1,    // a count kept minus one: SECTOR_SIZE 127 reads 128
    bcd,       // n.m: PRV 0x10 reads 1.0
    ascii,     // the bytes as sent, quoted: 'SD32M'
    rateSd,    // TRAN_SPEED through the SD factors: 0x32 reads 25 Mbit/s
    rateMmc,   // TRAN_SPEED through the MMC factors: 0x32 reads 26 Mbit/s
    classes,   // CCC, one bit per command class: 0x5B5: 0 2 4 5 7 8 10
    speedClass // SPEED_CLASS 0..4: class 0, 2, 4, 6, 10
};

// Which layout a field belongs to, told by the register's own version
// field; fields of layouts that exclude each other may share bits.
enum class When : std::uint8_t {
    always,
    csdV1,      // SD CSD_STRUCTURE 0: capacity as C_SIZE, C_SIZE_MULT, READ_BL_LEN
    csdV2,      // SD CSD_STRUCTURE 1: C_SIZE in 512 KiB units
    mmc4,       // MMC SPEC_VERS 4
    sd,         // an SD card's OCR
    mmc,        // an MMC's OCR
    busyStatus, // CMD6 status, data structure version 1
};

// Both can hold in one register.
constexpr bool together(When a, When b)
{
    const auto apart = [](When x, When y) {
        return (x == When::csdV1 && y == When::csdV2) || (x == When::sd && y == When::mmc);
    };
    return !apart(a, b) && !apart(b, a);
}

struct Field {
    std::string_view name;
    unsigned hi = 0, lo = 0;
    Show show = Show::dec;
    When when = When::always;

    constexpr unsigned width() const { return hi - lo + 1; }
};

// A register's table and its length in bytes.
struct Table {
    std::string_view name;
    std::size_t bytes = 0;
    std::span<const Field> rows;
};

// MMC 3.x CSD, CSD_STRUCTURE 0..2.
inline constexpr Field kMmcCsd[] = {
    {"CSD_STRUCTURE", 127, 126},
    {"SPEC_VERS", 125, 122},
    {"TAAC", 119, 112, Show::hex},
    {"NSAC", 111, 104},
    {"TRAN_SPEED", 103, 96, Show::rateMmc},
    {"CCC", 95, 84, Show::classes},
    {"READ_BL_LEN", 83, 80, Show::log2Bytes},
    {"READ_BL_PARTIAL", 79, 79, Show::onOff},
    {"WRITE_BLK_MISALIGN", 78, 78, Show::onOff},
    {"READ_BLK_MISALIGN", 77, 77, Show::onOff},
    {"DSR_IMP", 76, 76, Show::onOff},
    {"C_SIZE", 73, 62},
    {"VDD_R_CURR_MIN", 61, 59},
    {"VDD_R_CURR_MAX", 58, 56},
    {"VDD_W_CURR_MIN", 55, 53},
    {"VDD_W_CURR_MAX", 52, 50},
    {"C_SIZE_MULT", 49, 47},
    {"ERASE_GRP_SIZE", 46, 42, Show::minus1},
    {"ERASE_GRP_MULT", 41, 37, Show::minus1},
    {"WP_GRP_SIZE", 36, 32, Show::minus1},
    {"WP_GRP_ENABLE", 31, 31, Show::onOff},
    {"DEFAULT_ECC", 30, 29},
    {"R2W_FACTOR", 28, 26},
    {"WRITE_BL_LEN", 25, 22, Show::log2Bytes},
    {"WRITE_BL_PARTIAL", 21, 21, Show::onOff},
    {"CONTENT_PROT_APP", 16, 16, Show::onOff, When::mmc4},
    {"FILE_FORMAT_GRP", 15, 15, Show::onOff},
    {"COPY", 14, 14, Show::onOff},
    {"PERM_WRITE_PROTECT", 13, 13, Show::onOff},
    {"TMP_WRITE_PROTECT", 12, 12, Show::onOff},
    {"FILE_FORMAT", 11, 10},
    {"ECC", 9, 8},
    {"CRC", 7, 1, Show::hex},
    {"END_BIT", 0, 0}, // always 1
};

// SD CSD, version 1.0 (SDSC) and 2.0 (SDHC, SDXC).
inline constexpr Field kSdCsd[] = {
    {"CSD_STRUCTURE", 127, 126},
    {"TAAC", 119, 112, Show::hex},
    {"NSAC", 111, 104},
    {"TRAN_SPEED", 103, 96, Show::rateSd},
    {"CCC", 95, 84, Show::classes},
    {"READ_BL_LEN", 83, 80, Show::log2Bytes},
    {"READ_BL_PARTIAL", 79, 79, Show::onOff},
    {"WRITE_BLK_MISALIGN", 78, 78, Show::onOff},
    {"READ_BLK_MISALIGN", 77, 77, Show::onOff},
    {"DSR_IMP", 76, 76, Show::onOff},
    {"C_SIZE", 73, 62, Show::dec, When::csdV1},
    {"VDD_R_CURR_MIN", 61, 59, Show::dec, When::csdV1},
    {"VDD_R_CURR_MAX", 58, 56, Show::dec, When::csdV1},
    {"VDD_W_CURR_MIN", 55, 53, Show::dec, When::csdV1},
    {"VDD_W_CURR_MAX", 52, 50, Show::dec, When::csdV1},
    {"C_SIZE_MULT", 49, 47, Show::dec, When::csdV1},
    {"C_SIZE", 69, 48, Show::dec, When::csdV2},
    {"ERASE_BLK_EN", 46, 46, Show::onOff},
    {"SECTOR_SIZE", 45, 39, Show::minus1},
    {"WP_GRP_SIZE", 38, 32, Show::minus1},
    {"WP_GRP_ENABLE", 31, 31, Show::onOff},
    {"R2W_FACTOR", 28, 26},
    {"WRITE_BL_LEN", 25, 22, Show::log2Bytes},
    {"WRITE_BL_PARTIAL", 21, 21, Show::onOff},
    {"FILE_FORMAT_GRP", 15, 15, Show::onOff},
    {"COPY", 14, 14, Show::onOff},
    {"PERM_WRITE_PROTECT", 13, 13, Show::onOff},
    {"TMP_WRITE_PROTECT", 12, 12, Show::onOff},
    {"FILE_FORMAT", 11, 10},
    {"CRC", 7, 1, Show::hex},
    {"END_BIT", 0, 0},
};

// MMC 3.x CID: MDT years from 1997.
inline constexpr Field kMmcCid[] = {
    {"MID", 127, 120, Show::hex},
    {"OID", 119, 104, Show::hex},
    {"PNM", 103, 56, Show::ascii},
    {"PRV", 55, 48, Show::bcd},
    {"PSN", 47, 16},
    {"MDT_MONTH", 15, 12},
    {"MDT_YEAR", 11, 8},
    {"CRC", 7, 1, Show::hex},
    {"END_BIT", 0, 0},
};

// SD CID: OID two characters, PNM five, MDT years from 2000.
inline constexpr Field kSdCid[] = {
    {"MID", 127, 120, Show::hex},
    {"OID", 119, 104, Show::ascii},
    {"PNM", 103, 64, Show::ascii},
    {"PRV", 63, 56, Show::bcd},
    {"PSN", 55, 24},
    {"MDT_YEAR", 19, 12},
    {"MDT_MONTH", 11, 8},
    {"CRC", 7, 1, Show::hex},
    {"END_BIT", 0, 0},
};

// OCR: one bit per 0.1 V step of the window, 2.0-2.1 V at bit 8.
inline constexpr Field kOcr[] = {
    {"LOW_VOLTAGE", 7, 7, Show::onOff}, // 1.65-1.95 V
    {"VDD_WINDOW", 23, 8, Show::hex},
    {"ACCESS_MODE", 30, 29, Show::dec, When::mmc}, // 2: sector addresses (MMC 4.2)
    {"CCS", 30, 30, Show::dec, When::sd},
    {"POWER_UP", 31, 31, Show::onOff}, // low while the card is still starting
};

// SCR (ACMD51).
inline constexpr Field kScr[] = {
    {"SCR_STRUCTURE", 63, 60},
    {"SD_SPEC", 59, 56},
    {"DATA_STAT_AFTER_ERASE", 55, 55},
    {"SD_SECURITY", 54, 52},
    {"SD_BUS_WIDTHS", 51, 48, Show::hex},
    {"SD_SPEC3", 47, 47},
    {"EX_SECURITY", 46, 43},
    {"SD_SPEC4", 42, 42},
    {"SD_SPECX", 41, 38},
    {"CMD_SUPPORT", 35, 32, Show::hex},
};

// SD status (ACMD13).
inline constexpr Field kSdStatus[] = {
    {"DAT_BUS_WIDTH", 511, 510},
    {"SECURED_MODE", 509, 509},
    {"SD_CARD_TYPE", 495, 480, Show::hex},
    {"SIZE_OF_PROTECTED_AREA", 479, 448},
    {"SPEED_CLASS", 447, 440, Show::speedClass},
    {"PERFORMANCE_MOVE", 439, 432},
    {"AU_SIZE", 431, 428},
    {"ERASE_SIZE", 423, 408},
    {"ERASE_TIMEOUT", 407, 402},
    {"ERASE_OFFSET", 401, 400},
    {"UHS_SPEED_GRADE", 399, 396},
    {"UHS_AU_SIZE", 395, 392},
    {"VIDEO_SPEED_CLASS", 391, 384},
};

// CMD6 status: per function group the functions served (one bit each), the
// function taken (0xF: cannot) and, in version 1, the busy ones.
inline constexpr Field kSwitchStatus[] = {
    {"MAX_CURRENT", 511, 496}, // mA; 0: the switch is refused
    {"SUPPORT_G6", 495, 480, Show::hex},
    {"SUPPORT_G5", 479, 464, Show::hex},
    {"SUPPORT_G4", 463, 448, Show::hex},
    {"SUPPORT_G3", 447, 432, Show::hex},
    {"SUPPORT_G2", 431, 416, Show::hex},
    {"SUPPORT_G1", 415, 400, Show::hex},
    {"SELECTED_G6", 399, 396, Show::hex},
    {"SELECTED_G5", 395, 392, Show::hex},
    {"SELECTED_G4", 391, 388, Show::hex},
    {"SELECTED_G3", 387, 384, Show::hex},
    {"SELECTED_G2", 383, 380, Show::hex},
    {"SELECTED_G1", 379, 376, Show::hex},
    {"VERSION", 375, 368},
    {"BUSY_G6", 367, 352, Show::hex, When::busyStatus},
    {"BUSY_G5", 351, 336, Show::hex, When::busyStatus},
    {"BUSY_G4", 335, 320, Show::hex, When::busyStatus},
    {"BUSY_G3", 319, 304, Show::hex, When::busyStatus},
    {"BUSY_G2", 303, 288, Show::hex, When::busyStatus},
    {"BUSY_G1", 287, 272, Show::hex, When::busyStatus},
};

inline constexpr Table kTables[] = {
    {"MMC CSD", 16, kMmcCsd}, {"SD CSD", 16, kSdCsd}, {"MMC CID", 16, kMmcCid},
    {"SD CID", 16, kSdCid},   {"OCR", 4, kOcr},      {"SCR", 8, kScr},
    {"SD status", 64, kSdStatus}, {"CMD6 status", 64, kSwitchStatus},
};

// A table's field by name, and by layout where two layouts name one field:
// field<kSdCsd>("C_SIZE", When::csdV2). A name the table lacks does not compile.
template <const auto& Table>
consteval const Field& field(std::string_view name, When when = When::always)
{
    for (const Field& f : Table)
        if (f.name == name && (when == When::always || f.when == when))
            return f;
    throw "no such field";
}

// The fields PREFIX1 .. PREFIXn of a table: function groups 1 to n.
template <const auto& Table, std::size_t Count>
consteval std::array<Field, Count> numbered(std::string_view prefix)
{
    std::array<Field, Count> out{};
    for (std::size_t i = 0; i < Count; ++i) {
        bool found = false;
        for (const Field& f : Table)
            if (f.name.size() == prefix.size() + 1 && f.name.substr(0, prefix.size()) == prefix &&
                f.name.back() == static_cast<char>('1' + i)) {
                out[i] = f;
                found = true;
            }
        if (!found)
            throw "no such field";
    }
    return out;
}

// The field's bits, from a register sent top bit first.
std::uint64_t get(std::span<const std::uint8_t> reg, const Field& f);
// Writes value's low f.width() bits into the field; the other bits stay.
void put(std::span<std::uint8_t> reg, const Field& f, std::uint64_t value);

// Several fields at once: {field<kScr>("SD_SPEC"), 2}, ...
struct Setting {
    const Field& field;
    std::uint64_t value;
};
void put(std::span<std::uint8_t> reg, std::initializer_list<Setting> settings);

// A field of characters (PNM): its value's bytes, top first, as sent.
std::string characters(std::uint64_t value, unsigned width);

// The value as the field's row shows it (or as told); empty for a code
// the field's lookup has no meaning for (a reserved TRAN_SPEED unit).
std::string shown(const Field& f, std::uint64_t value, Show show = Show::asTable);

// A line of a register's listing: text and field values, in turn.
struct Piece {
    std::string_view text;
    const Field* field = nullptr;
    Show show = Show::asTable;
    // For a code with no meaning: this word and the raw code, as in
    // "reserved (TRAN_SPEED 0x0C)".
    std::string_view unknown = "unknown";
};
std::string line(std::span<const std::uint8_t> reg, std::initializer_list<Piece> pieces);

} // namespace mmc::fields
