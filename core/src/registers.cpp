// The registers' decoders: each field read through its register's table.
#include "mmcbench/registers.h"

#include <array>

#include "mmcbench/crc.h"
#include "mmcbench/register_fields.h"
#include "mmcbench/text.h"

namespace mmc {

namespace {

using namespace fields;

// Narrows to unsigned, so it suits fields of up to 32 bits. Wider ones, such as an MMC card's PNM,
// must go through get, as textOf does.
unsigned read(std::span<const std::uint8_t> reg, const Field& f) { return static_cast<unsigned>(get(reg, f)); }

// A field of characters (PNM, an SD card's OID): its bytes as sent.
std::string textOf(Register16 reg, const Field& f) { return characters(get(reg, f), f.width()); }

// What the card sent in its CRC field, and what it should have: CRC7 over bytes 0..14.
template <const auto& Table, typename Fields>
void readCrc(Register16 reg, Fields& f)
{
    f.crc = static_cast<std::uint8_t>(read(reg, field<Table>("CRC")));
    // Byte 15 is left out because it holds the CRC itself. Both values are only stored: a mismatch
    // neither throws nor stops the decoding, so comparing them is up to the caller.
    f.crcComputed = crc7(reg.data(), 15);
}

// The members an SD and an MMC CSD share, at the same places in both.
template <const auto& Csd, typename Fields>
void readCsd(Register16 csd, Fields& f)
{
    // Works for both card types because their tables use the same field names and their structs
    // the same member names. A field that only one of them has belongs in that type's own decoder.
    f.csdStructure = read(csd, field<Csd>("CSD_STRUCTURE"));
    f.taac = read(csd, field<Csd>("TAAC"));
    f.nsac = read(csd, field<Csd>("NSAC"));
    f.tranSpeed = read(csd, field<Csd>("TRAN_SPEED"));
    f.ccc = read(csd, field<Csd>("CCC"));
    f.readBlLen = read(csd, field<Csd>("READ_BL_LEN"));
    f.wpGrpEnable = read(csd, field<Csd>("WP_GRP_ENABLE"));
    f.writeBlLen = read(csd, field<Csd>("WRITE_BL_LEN"));
    f.permWriteProtect = read(csd, field<Csd>("PERM_WRITE_PROTECT"));
    f.tmpWriteProtect = read(csd, field<Csd>("TMP_WRITE_PROTECT"));
    readCrc<Csd>(csd, f);
}

// The members an SD and an MMC CID share; MDT's year counts from firstYear.
template <const auto& Cid, typename Fields>
void readCid(Register16 cid, Fields& f, unsigned firstYear)
{
    f.mid = static_cast<std::uint8_t>(read(cid, field<Cid>("MID")));
    f.pnm = textOf(cid, field<Cid>("PNM"));
    f.prv = static_cast<std::uint8_t>(read(cid, field<Cid>("PRV")));
    f.psn = read(cid, field<Cid>("PSN"));
    f.month = read(cid, field<Cid>("MDT_MONTH"));
    // The card stores only an offset: 5 means 2002 when firstYear is 1997, and 2005 when it is
    // 2000.
    f.year = firstYear + read(cid, field<Cid>("MDT_YEAR"));
    readCrc<Cid>(cid, f);
}

} // namespace

std::uint64_t CsdFields::capacityBytes() const
{
    // Blocks are (C_SIZE + 1) * 2^(C_SIZE_MULT + 2), each of 2^READ_BL_LEN bytes. With 3919, 5 and
    // 9 that is 3920 * 128 * 512 = 256901120 bytes. The value is widened before the shifts so that
    // they cannot lose high bits in 32-bit arithmetic.
    return std::uint64_t{cSize + 1} << (cSizeMult + 2) << readBlLen;
}

CsdFields decodeCSD(Register16 csd)
{
    CsdFields f;
    // Fills the shared members and both CRC values; the lines below add what only the MMC layout
    // is read for. The values stay raw codes, and capacityBytes does the arithmetic on them.
    readCsd<kMmcCsd>(csd, f);
    f.specVers = read(csd, field<kMmcCsd>("SPEC_VERS"));
    f.readBlPartial = read(csd, field<kMmcCsd>("READ_BL_PARTIAL"));
    f.writeBlkMisalign = read(csd, field<kMmcCsd>("WRITE_BLK_MISALIGN"));
    f.readBlkMisalign = read(csd, field<kMmcCsd>("READ_BLK_MISALIGN"));
    f.dsrImp = read(csd, field<kMmcCsd>("DSR_IMP"));
    f.cSize = read(csd, field<kMmcCsd>("C_SIZE"));
    f.vddRCurrMin = read(csd, field<kMmcCsd>("VDD_R_CURR_MIN"));
    f.vddRCurrMax = read(csd, field<kMmcCsd>("VDD_R_CURR_MAX"));
    f.vddWCurrMin = read(csd, field<kMmcCsd>("VDD_W_CURR_MIN"));
    f.vddWCurrMax = read(csd, field<kMmcCsd>("VDD_W_CURR_MAX"));
    f.cSizeMult = read(csd, field<kMmcCsd>("C_SIZE_MULT"));
    f.eraseGrpSize = read(csd, field<kMmcCsd>("ERASE_GRP_SIZE"));
    f.eraseGrpMult = read(csd, field<kMmcCsd>("ERASE_GRP_MULT"));
    f.wpGrpSize = read(csd, field<kMmcCsd>("WP_GRP_SIZE"));
    f.defaultEcc = read(csd, field<kMmcCsd>("DEFAULT_ECC"));
    f.r2wFactor = read(csd, field<kMmcCsd>("R2W_FACTOR"));
    f.writeBlPartial = read(csd, field<kMmcCsd>("WRITE_BL_PARTIAL"));
    f.fileFormatGrp = read(csd, field<kMmcCsd>("FILE_FORMAT_GRP"));
    f.copy = read(csd, field<kMmcCsd>("COPY"));
    f.fileFormat = read(csd, field<kMmcCsd>("FILE_FORMAT"));
    f.ecc = read(csd, field<kMmcCsd>("ECC"));
    return f;
}

CidFields decodeCID(Register16 cid)
{
    CidFields f;
    readCid<kMmcCid>(cid, f, 1997);
    // Kept as a number here, while decodeSdCID reads an SD card's OID as characters.
    f.oid = static_cast<std::uint16_t>(read(cid, field<kMmcCid>("OID")));
    return f;
}

// The low three bits pick the unit and the next four the factor. 0x32 has unit 2 (10000 kbit/s)
// and factor index 6, which gives 25000 kbit/s for SD and 26000 for MMC.
std::optional<std::uint32_t> transferRateKbit(std::uint8_t tranSpeed, bool sd)
{
    // Time values in tenths (index 0 reserved): MMC, and SD where 6 is 2.5.
    static constexpr std::array<std::uint32_t, 16> kMmcFactor{0,  10, 12, 13, 15, 20, 26, 30,
                                                              35, 40, 45, 52, 55, 60, 70, 80};
    static constexpr std::array<std::uint32_t, 16> kSdFactor{0,  10, 12, 13, 15, 20, 25, 30,
                                                             35, 40, 45, 50, 55, 60, 70, 80};
    const auto& kFactor = sd ? kSdFactor : kMmcFactor;
    static constexpr std::array<std::uint32_t, 4> kUnitKbit{100, 1000, 10000, 100000};
    const unsigned unit = tranSpeed & 0x07u;
    const unsigned value = tranSpeed >> 3 & 0x0Fu; // bit 7 reserved
    // Units 4 to 7 have no entry and would index past the table; factor 0 is reserved. Both give
    // no rate instead of a rate of 0.
    if (unit >= kUnitKbit.size() || value == 0)
        return std::nullopt;
    // Multiplying before dividing keeps the tenths: 100 * 12 / 10 is 120. The largest product,
    // 100000 * 80, fits 32 bits.
    return kUnitKbit[unit] * kFactor[value] / 10;
}

std::uint64_t SdCsdFields::capacityBytes() const
{
    // In this layout C_SIZE counts units of 512 KiB and the block length plays no part: 15159
    // gives 15160 * 524288 = 7948206080 bytes. Any other structure value falls through to the
    // older formula, matching the layout decodeSdCSD read.
    if (csdStructure == 1)
        return (std::uint64_t{cSize} + 1) * (512u * 1024u);
    return std::uint64_t{cSize + 1} << (cSizeMult + 2) << readBlLen;
}

SdCsdFields decodeSdCSD(Register16 csd)
{
    SdCsdFields f;
    // Has to come first, because csdStructure decides below where C_SIZE lies.
    readCsd<kSdCsd>(csd, f);
    if (f.csdStructure == 1) {
        // The two versions keep C_SIZE at different bits, so the lookup names the version. There
        // is no C_SIZE_MULT in this one, and cSizeMult keeps its initial value.
        f.cSize = read(csd, field<kSdCsd>("C_SIZE", When::csdV2));
    } else {
        f.cSize = read(csd, field<kSdCsd>("C_SIZE", When::csdV1));
        f.cSizeMult = read(csd, field<kSdCsd>("C_SIZE_MULT", When::csdV1));
    }
    f.eraseBlkEn = read(csd, field<kSdCsd>("ERASE_BLK_EN"));
    f.sectorSize = read(csd, field<kSdCsd>("SECTOR_SIZE"));
    f.wpGrpSize = read(csd, field<kSdCsd>("WP_GRP_SIZE"));
    return f;
}

SdCidFields decodeSdCID(Register16 cid)
{
    SdCidFields f;
    // SD cards count their years from 2000, not from 1997 as decodeCID does.
    readCid<kSdCid>(cid, f, 2000);
    f.oid = textOf(cid, field<kSdCid>("OID"));
    return f;
}

std::string ScrFields::version() const
{
    // SD_SPEC, SD_SPEC3, SD_SPEC4 and SD_SPECX together name the version.
    if (sdSpec == 0 && !sdSpec3 && !sdSpec4 && sdSpecX == 0)
        return "1.0-1.01";
    if (sdSpec == 1 && !sdSpec3 && !sdSpec4 && sdSpecX == 0)
        return "1.10";
    if (sdSpec == 2 && !sdSpec3 && !sdSpec4 && sdSpecX == 0)
        return "2.00";
    // SD_SPEC4 matters only while SD_SPECX is 0; from 1 up, the next test names the version
    // whatever SD_SPEC4 says.
    if (sdSpec == 2 && sdSpec3 && sdSpecX == 0)
        return sdSpec4 ? "4.xx" : "3.0x";
    if (sdSpec == 2 && sdSpec3 && sdSpecX >= 1 && sdSpecX <= 5)
        return IntToStr(sdSpecX + 4) + ".xx"; // SD_SPECX 1: 5.xx ... 5: 9.xx
    // An empty string means that the combination is none of those listed, for example SD_SPEC 3.
    return {};
}

std::optional<unsigned> SdStatusFields::speedClassNumber() const
{
    // The field is a code, not the class: code 4 is class 10. Code 0 is a real answer, class 0,
    // while codes from 5 up give no number.
    static constexpr std::array<unsigned, 5> kClass{0, 2, 4, 6, 10};
    if (speedClass < kClass.size())
        return kClass[speedClass];
    return std::nullopt;
}

std::optional<std::uint64_t> SdStatusFields::auBytes() const
{
    // 1..9: 16 KiB doubling to 4 MiB; 0xA..0xF (SD 3.0): 8, 12, 16, 24, 32, 64 MiB.
    static constexpr std::array<unsigned, 6> kLargeMiB{8, 12, 16, 24, 32, 64};
    // 0 means the card does not state an AU size, which is not the same as a size of 0 bytes.
    if (auSize == 0)
        return std::nullopt;
    if (auSize <= 9)
        return std::uint64_t{16 * 1024} << (auSize - 1);
    // Relies on AU_SIZE being a 4-bit field: 0xF gives index 5, the last entry, and a larger value
    // would read past the table.
    return std::uint64_t{kLargeMiB[auSize - 0xA]} << 20;
}

ScrFields decodeSCR(std::span<const std::uint8_t, 8> scr)
{
    // Bit positions are worked out from the length of the span, so it has to cover the whole
    // register; the fixed extent of 8 bytes ensures that.
    ScrFields f;
    f.scrStructure = read(scr, field<kScr>("SCR_STRUCTURE"));
    f.sdSpec = read(scr, field<kScr>("SD_SPEC"));
    f.dataStatAfterErase = read(scr, field<kScr>("DATA_STAT_AFTER_ERASE"));
    f.sdSecurity = read(scr, field<kScr>("SD_SECURITY"));
    f.busWidths = read(scr, field<kScr>("SD_BUS_WIDTHS"));
    f.sdSpec3 = read(scr, field<kScr>("SD_SPEC3"));
    f.exSecurity = read(scr, field<kScr>("EX_SECURITY"));
    f.sdSpec4 = read(scr, field<kScr>("SD_SPEC4"));
    f.sdSpecX = read(scr, field<kScr>("SD_SPECX"));
    f.cmdSupport = read(scr, field<kScr>("CMD_SUPPORT"));
    return f;
}

SdStatusFields decodeSdStatus(std::span<const std::uint8_t, 64> status)
{
    SdStatusFields f;
    f.datBusWidth = read(status, field<kSdStatus>("DAT_BUS_WIDTH"));
    f.securedMode = read(status, field<kSdStatus>("SECURED_MODE"));
    f.sdCardType = read(status, field<kSdStatus>("SD_CARD_TYPE"));
    f.protectedArea = read(status, field<kSdStatus>("SIZE_OF_PROTECTED_AREA"));
    // Stored as the raw code, like AU_SIZE below; speedClassNumber and auBytes translate them.
    f.speedClass = read(status, field<kSdStatus>("SPEED_CLASS"));
    f.performanceMove = read(status, field<kSdStatus>("PERFORMANCE_MOVE"));
    f.auSize = read(status, field<kSdStatus>("AU_SIZE"));
    f.eraseSize = read(status, field<kSdStatus>("ERASE_SIZE"));
    f.eraseTimeout = read(status, field<kSdStatus>("ERASE_TIMEOUT"));
    f.eraseOffset = read(status, field<kSdStatus>("ERASE_OFFSET"));
    f.uhsSpeedGrade = read(status, field<kSdStatus>("UHS_SPEED_GRADE"));
    f.uhsAuSize = read(status, field<kSdStatus>("UHS_AU_SIZE"));
    f.videoSpeedClass = read(status, field<kSdStatus>("VIDEO_SPEED_CLASS"));
    return f;
}

SwitchStatus decodeSwitchStatus(std::span<const std::uint8_t, 64> status)
{
    // In these three tables the same index stands for the same function group, so one g collects
    // the values that belong together.
    static constexpr auto kSupported = fields::numbered<kSwitchStatus, 6>("SUPPORT_G");
    static constexpr auto kSelected = fields::numbered<kSwitchStatus, 6>("SELECTED_G");
    static constexpr auto kBusy = fields::numbered<kSwitchStatus, 6>("BUSY_G");
    SwitchStatus s;
    s.maxCurrent = read(status, field<kSwitchStatus>("MAX_CURRENT"));
    // Must be read before the loop, which uses it to decide whether the busy fields mean anything.
    // For version 0, busy keeps the values SwitchStatus starts with.
    s.version = read(status, field<kSwitchStatus>("VERSION"));
    for (unsigned g = 0; g < 6; ++g) {
        s.supported[g] = read(status, kSupported[g]);
        s.selected[g] = read(status, kSelected[g]);
        if (s.version != 0) // version 0 has no busy status: those bits are reserved
            s.busy[g] = read(status, kBusy[g]);
    }
    return s;
}

} // namespace mmc
