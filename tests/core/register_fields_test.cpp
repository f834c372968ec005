// The registers' tables of fields: each field inside its register, no two
// fields of one layout on the same bit, and every field written through
// the table read back the same, alone, by the reader and by the decoders.
#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <map>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "mmcbench/register_fields.h"
#include "mmcbench/registers.h"

namespace mmc::fields {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A 64-bit field needs its own branch because shifting a 64-bit value by 64 is undefined. For a
// width of 3 the other branch gives 8 - 1 = 7.
std::uint64_t allOnes(const Field& f) { return f.width() == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << f.width()) - 1; }

// Bit n of a register sent top bit first, counted without the field reader.
bool bitAt(const Bytes& reg, unsigned n) { return reg[reg.size() - 1 - n / 8] >> (n % 8) & 1u; }

// Labels a failure with the table, the field and its bit range, highest bit first.
std::string where(const Table& t, const Field& f)
{
    return std::string(t.name) + " " + std::string(f.name) + " [" + std::to_string(f.hi) + ":" +
           std::to_string(f.lo) + "]";
}

TEST(RegisterFields, EachFieldLiesInItsRegisterAndNoTwoShareABit)
{
    for (const Table& t : kTables) {
        SCOPED_TRACE(t.name);
        // The layout is part of the key, so one name may stand in two layouts with different
        // places, but not twice in the same one.
        std::set<std::pair<std::string_view, When>> names;
        for (const Field& f : t.rows) {
            EXPECT_LE(f.lo, f.hi) << where(t, f);
            // Bits count from 0, so a register of 16 bytes ends at bit 127.
            EXPECT_LT(f.hi, t.bytes * 8) << where(t, f);
            // Values pass through put and get as 64-bit integers, so a wider field could not be
            // carried whole.
            EXPECT_LE(f.width(), 64u) << where(t, f);
            EXPECT_TRUE(names.insert({f.name, f.when}).second) << where(t, f) << ": named twice";
            for (const Field& other : t.rows) {
                const bool apart = f.hi < other.lo || other.hi < f.lo;
                // The address comparison skips the field itself and the rows after it, so each
                // pair is checked once, from its later row. Fields for which together() is false
                // belong to layouts that exclude each other and may share bits.
                EXPECT_TRUE(&other >= &f || !together(f.when, other.when) || apart)
                    << where(t, f) << " overlaps " << where(t, other);
            }
        }
    }
}

// Lowest, highest, the lowest bit alone (its place tells the bit order) and
// every other bit; over a register of zeros and one of ones, whose bits
// outside the field must stay as they were.
TEST(RegisterFields, EveryFieldRoundTripsAtItsLimitsAndTouchesNoOtherBit)
{
    for (const Table& t : kTables) {
        for (const Field& f : t.rows) {
            SCOPED_TRACE(where(t, f));
            for (const std::uint8_t background : {std::uint8_t{0x00}, std::uint8_t{0xFF}}) {
                // For a 4-bit field these are 0, 15, 1 and 5; for a single bit the last three are
                // all 1.
                for (const std::uint64_t value : std::initializer_list<std::uint64_t>{0, allOnes(f), 1, 0x5555555555555555u & allOnes(f)}) {
                    // The zero background shows a put that sets bits outside the field. The
                    // background of ones shows one that clears its neighbours, or that only ORs
                    // the value in and leaves old ones standing.
                    Bytes reg(t.bytes, background);
                    put(reg, f, value);
                    // This alone would pass if put and get shared the same mistake about bit
                    // places, so the loop below checks each bit through bitAt instead.
                    EXPECT_EQ(get(reg, f), value) << "background " << int(background);
                    for (unsigned n = 0; n < t.bytes * 8; ++n) {
                        const bool inside = n >= f.lo && n <= f.hi;
                        // Inside the field, register bit lo holds bit 0 of the value; outside it,
                        // the background must still be there.
                        const bool expected = inside ? (value >> (n - f.lo) & 1u) : background != 0;
                        ASSERT_EQ(bitAt(reg, n), expected) << "bit " << n << ", value " << value;
                    }
                }
            }
        }
    }
}

// A decoder's fields by their table names (characters packed top first).
using Decoded = std::map<std::string, std::uint64_t>;

// "AB" becomes 0x4142. The cast keeps a character above 0x7F from being sign-extended over those
// already packed. Eight characters fit; with more, the first are shifted out.
std::uint64_t packed(const std::string& text)
{
    std::uint64_t value = 0;
    for (const char c : text)
        value = value << 8 | static_cast<unsigned char>(c);
    return value;
}

// The keys must be spelled as in the table, since the decoder test looks fields up by name. A name
// that is absent here is not compared by value.
Decoded mmcCsd(const Bytes& r)
{
    // A span of fixed extent does not check the length behind the pointer, so the vector must hold
    // at least 16 bytes. The bytes column of the decoder list sees to that.
    const CsdFields f = decodeCSD(std::span<const std::uint8_t, 16>(r.data(), 16));
    return {{"CSD_STRUCTURE", f.csdStructure},
            {"SPEC_VERS", f.specVers},
            {"TAAC", f.taac},
            {"NSAC", f.nsac},
            {"TRAN_SPEED", f.tranSpeed},
            {"CCC", f.ccc},
            {"READ_BL_LEN", f.readBlLen},
            {"READ_BL_PARTIAL", f.readBlPartial},
            {"WRITE_BLK_MISALIGN", f.writeBlkMisalign},
            {"READ_BLK_MISALIGN", f.readBlkMisalign},
            {"DSR_IMP", f.dsrImp},
            {"C_SIZE", f.cSize},
            {"VDD_R_CURR_MIN", f.vddRCurrMin},
            {"VDD_R_CURR_MAX", f.vddRCurrMax},
            {"VDD_W_CURR_MIN", f.vddWCurrMin},
            {"VDD_W_CURR_MAX", f.vddWCurrMax},
            {"C_SIZE_MULT", f.cSizeMult},
            {"ERASE_GRP_SIZE", f.eraseGrpSize},
            {"ERASE_GRP_MULT", f.eraseGrpMult},
            {"WP_GRP_SIZE", f.wpGrpSize},
            {"WP_GRP_ENABLE", f.wpGrpEnable},
            {"DEFAULT_ECC", f.defaultEcc},
            {"R2W_FACTOR", f.r2wFactor},
            {"WRITE_BL_LEN", f.writeBlLen},
            {"WRITE_BL_PARTIAL", f.writeBlPartial},
            {"FILE_FORMAT_GRP", f.fileFormatGrp},
            {"COPY", f.copy},
            {"PERM_WRITE_PROTECT", f.permWriteProtect},
            {"TMP_WRITE_PROTECT", f.tmpWriteProtect},
            {"FILE_FORMAT", f.fileFormat},
            {"ECC", f.ecc},
            {"CRC", f.crc}};
}

// A name has one entry here, so a field whose place depends on the layout is compared under the
// same key in either layout.
Decoded sdCsd(const Bytes& r)
{
    const SdCsdFields f = decodeSdCSD(std::span<const std::uint8_t, 16>(r.data(), 16));
    return {{"CSD_STRUCTURE", f.csdStructure},
            {"TAAC", f.taac},
            {"NSAC", f.nsac},
            {"TRAN_SPEED", f.tranSpeed},
            {"CCC", f.ccc},
            {"READ_BL_LEN", f.readBlLen},
            {"C_SIZE", f.cSize},
            {"C_SIZE_MULT", f.cSizeMult},
            {"ERASE_BLK_EN", f.eraseBlkEn},
            {"SECTOR_SIZE", f.sectorSize},
            {"WP_GRP_SIZE", f.wpGrpSize},
            {"WP_GRP_ENABLE", f.wpGrpEnable},
            {"WRITE_BL_LEN", f.writeBlLen},
            {"PERM_WRITE_PROTECT", f.permWriteProtect},
            {"TMP_WRITE_PROTECT", f.tmpWriteProtect},
            {"CRC", f.crc}};
}

Decoded mmcCid(const Bytes& r)
{
    const CidFields f = decodeCID(std::span<const std::uint8_t, 16>(r.data(), 16));
    // The decoder returns a calendar year while the table describes the stored number, so the base
    // year is taken off: 2001 is stored as 4. OID is compared as a number here, unlike in the SD
    // layout.
    return {{"MID", f.mid},         {"OID", f.oid},
            {"PNM", packed(f.pnm)}, {"PRV", f.prv},
            {"PSN", f.psn},         {"MDT_MONTH", f.month},
            {"MDT_YEAR", f.year - 1997}, {"CRC", f.crc}};
}

Decoded sdCid(const Bytes& r)
{
    const SdCidFields f = decodeSdCID(std::span<const std::uint8_t, 16>(r.data(), 16));
    // OID is text in this register and is packed like the product name, and years count from 2000
    // instead of 1997.
    return {{"MID", f.mid},         {"OID", packed(f.oid)},
            {"PNM", packed(f.pnm)}, {"PRV", f.prv},
            {"PSN", f.psn},         {"MDT_MONTH", f.month},
            {"MDT_YEAR", f.year - 2000}, {"CRC", f.crc}};
}

Decoded scr(const Bytes& r)
{
    const ScrFields f = decodeSCR(std::span<const std::uint8_t, 8>(r.data(), 8));
    return {{"SCR_STRUCTURE", f.scrStructure}, {"SD_SPEC", f.sdSpec},   {"DATA_STAT_AFTER_ERASE", f.dataStatAfterErase},
            {"SD_SECURITY", f.sdSecurity},     {"SD_BUS_WIDTHS", f.busWidths}, {"SD_SPEC3", f.sdSpec3},
            {"EX_SECURITY", f.exSecurity},     {"SD_SPEC4", f.sdSpec4}, {"SD_SPECX", f.sdSpecX},
            {"CMD_SUPPORT", f.cmdSupport}};
}

Decoded sdStatus(const Bytes& r)
{
    const SdStatusFields f = decodeSdStatus(std::span<const std::uint8_t, 64>(r.data(), 64));
    return {{"DAT_BUS_WIDTH", f.datBusWidth},
            {"SECURED_MODE", f.securedMode},
            {"SD_CARD_TYPE", f.sdCardType},
            {"SIZE_OF_PROTECTED_AREA", f.protectedArea},
            {"SPEED_CLASS", f.speedClass},
            {"PERFORMANCE_MOVE", f.performanceMove},
            {"AU_SIZE", f.auSize},
            {"ERASE_SIZE", f.eraseSize},
            {"ERASE_TIMEOUT", f.eraseTimeout},
            {"ERASE_OFFSET", f.eraseOffset},
            {"UHS_SPEED_GRADE", f.uhsSpeedGrade},
            {"UHS_AU_SIZE", f.uhsAuSize},
            {"VIDEO_SPEED_CLASS", f.videoSpeedClass}};
}

Decoded switchStatus(const Bytes& r)
{
    const SwitchStatus s = decodeSwitchStatus(std::span<const std::uint8_t, 64>(r.data(), 64));
    Decoded d{{"MAX_CURRENT", s.maxCurrent}, {"VERSION", s.version}};
    // The table numbers the groups from 1 and the arrays from 0, so supported[0] is compared with
    // SUPPORT_G1.
    for (unsigned g = 0; g < 6; ++g) {
        const std::string n = std::to_string(g + 1);
        d["SUPPORT_G" + n] = s.supported[g];
        d["SELECTED_G" + n] = s.selected[g];
        d["BUSY_G" + n] = s.busy[g];
    }
    return d;
}

// Each register's decoder, and the field that tells a layout where the
// decoder needs it told.
struct Decoder {
    std::span<const Field> table;
    std::size_t bytes;
    Decoded (*decode)(const Bytes&);
    // For a layout that the decoder recognises from the register itself, the field to set and the
    // value that selects it. Layouts without an entry are tested with that field left at 0.
    std::map<When, std::pair<const Field*, std::uint64_t>> layout;
};

// Writes one field at a time into a zeroed register and compares the decoder's whole output, so a
// decoder that reads a wrong bit fails either by missing the value or by changing another entry.
TEST(RegisterFields, DecodersReadEveryFieldTheTablesWrite)
{
    const Decoder decoders[] = {
        {kMmcCsd, 16, mmcCsd, {}},
        {kSdCsd, 16, sdCsd, {{When::csdV2, {&field<kSdCsd>("CSD_STRUCTURE"), 1}}}},
        {kMmcCid, 16, mmcCid, {}},
        {kSdCid, 16, sdCid, {}},
        {kScr, 8, scr, {}},
        {kSdStatus, 64, sdStatus, {}},
        {kSwitchStatus, 64, switchStatus, {{When::busyStatus, {&field<kSwitchStatus>("VERSION"), 1}}}},
    };
    for (const Decoder& d : decoders) {
        for (const Field& f : d.table) {
            // All ones shows that the decoder takes the full width, and 1 shows that its lowest
            // bit is in the right place.
            for (const std::uint64_t value : std::initializer_list<std::uint64_t>{allOnes(f), 1}) {
                Bytes reg(d.bytes, 0);
                // Taken from the decoder itself, so that only the entries changed below may differ
                // from an empty register.
                Decoded expected = d.decode(reg); // every field 0
                const auto told = d.layout.find(f.when);
                if (told != d.layout.end()) {
                    // Without this a version 2 CSD field would be decoded by the version 1 places,
                    // because CSD_STRUCTURE would still be 0. The selecting field shows up in the
                    // output too, so its expected entry changes with it.
                    put(reg, *told->second.first, told->second.second);
                    expected[std::string(told->second.first->name)] = told->second.second;
                }
                put(reg, f, value);
                // Some table fields may have no entry in the decoder's map. Assigning one would
                // add a key that the decoder never returns; skipping it still checks that writing
                // the field disturbs none of the others.
                if (expected.count(std::string(f.name)))
                    expected[std::string(f.name)] = value;
                SCOPED_TRACE(std::string(f.name) + " = " + std::to_string(value));
                EXPECT_EQ(d.decode(reg), expected);
            }
        }
    }
}

} // namespace
} // namespace mmc::fields
