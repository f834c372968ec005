#include "mmcbench/registers.h"

#include <array>
#include <utility>

#include "mmcbench/crc.h"
#include "mmcbench/mmc.h"
#include "mmcbench/text.h"

namespace mmc {

namespace {

// Bits hi..lo of a 128-bit register sent MSB first: bit 127 is the top bit of byte 0.
unsigned bits(Register16 reg, unsigned hi, unsigned lo)
{
    unsigned value = 0;
    for (unsigned b = hi + 1; b-- > lo;)
        value = value << 1 | (reg[(127 - b) / 8] >> (b % 8) & 1u);
    return value;
}

// Bits hi..lo of a register of any length sent MSB first (SCR, SD status,
// CMD6 status): its top bit is the top bit of byte 0.
unsigned field(std::span<const std::uint8_t> reg, unsigned hi, unsigned lo)
{
    const unsigned top = static_cast<unsigned>(reg.size()) * 8 - 1;
    unsigned value = 0;
    for (unsigned b = hi + 1; b-- > lo;)
        value = value << 1 | (reg[(top - b) / 8] >> (b % 8) & 1u);
    return value;
}

// Bits 7..1 of byte 15 carry CRC7 over bytes 0..14; bit 0 is always 1.
std::uint8_t sentCrc(Register16 reg) { return reg[15] >> 1; }
std::uint8_t computedCrc(Register16 reg) { return crc7(reg.data(), 15); }

std::string hex(unsigned value, int digits) { return "0x" + IntToHex(value, digits); }

std::string crcLine(std::uint8_t card, std::uint8_t computed)
{
    if (card == computed)
        return "CRC7 ok";
    return "CRC7 bad: card " + IntToHex(card, 2) + ", computed " + IntToHex(computed, 2);
}

// 26000 -> "26 Mbit/s", 1200 -> "1.2 Mbit/s", 130 -> "130 kbit/s".
std::string rateText(std::uint32_t kbit)
{
    if (kbit < 1000)
        return IntToStr(kbit) + " kbit/s";
    std::string text = IntToStr(kbit / 1000);
    if (const std::uint32_t rest = kbit % 1000; rest != 0) {
        text += '.';
        text += static_cast<char>('0' + rest / 100); // the factors have one decimal
    }
    return text + " Mbit/s";
}

// "32 MiB" when whole, else "" (bytes and blocks are shown anyway).
std::string sizeText(std::uint64_t bytes)
{
    static constexpr std::array<const char*, 4> kUnits{"KiB", "MiB", "GiB", "TiB"};
    std::string best;
    for (unsigned i = 0; i < kUnits.size(); ++i) {
        const std::uint64_t unit = 1ull << (10 * (i + 1));
        if (bytes >= unit && bytes % unit == 0)
            best = IntToStr(static_cast<std::int64_t>(bytes / unit)) + " " + kUnits[i];
    }
    return best;
}

std::string onOff(bool on) { return on ? "on" : "off"; }

// Tenths of a volt, e.g. 27 -> "2.7".
std::string volts(unsigned tenths) { return IntToStr(tenths / 10) + "." + IntToStr(tenths % 10); }

} // namespace

std::uint64_t CsdFields::capacityBytes() const
{
    return std::uint64_t{cSize + 1} << (cSizeMult + 2) << readBlLen;
}

CsdFields decodeCSD(Register16 csd)
{
    CsdFields f;
    f.csdStructure = bits(csd, 127, 126);
    f.specVers = bits(csd, 125, 122);
    f.taac = bits(csd, 119, 112);
    f.nsac = bits(csd, 111, 104);
    f.tranSpeed = bits(csd, 103, 96);
    f.ccc = bits(csd, 95, 84);
    f.readBlLen = bits(csd, 83, 80);
    f.readBlPartial = bits(csd, 79, 79);
    f.writeBlkMisalign = bits(csd, 78, 78);
    f.readBlkMisalign = bits(csd, 77, 77);
    f.dsrImp = bits(csd, 76, 76);
    f.cSize = bits(csd, 73, 62);
    f.vddRCurrMin = bits(csd, 61, 59);
    f.vddRCurrMax = bits(csd, 58, 56);
    f.vddWCurrMin = bits(csd, 55, 53);
    f.vddWCurrMax = bits(csd, 52, 50);
    f.cSizeMult = bits(csd, 49, 47);
    f.eraseGrpSize = bits(csd, 46, 42);
    f.eraseGrpMult = bits(csd, 41, 37);
    f.wpGrpSize = bits(csd, 36, 32);
    f.wpGrpEnable = bits(csd, 31, 31);
    f.defaultEcc = bits(csd, 30, 29);
    f.r2wFactor = bits(csd, 28, 26);
    f.writeBlLen = bits(csd, 25, 22);
    f.writeBlPartial = bits(csd, 21, 21);
    f.fileFormatGrp = bits(csd, 15, 15);
    f.copy = bits(csd, 14, 14);
    f.permWriteProtect = bits(csd, 13, 13);
    f.tmpWriteProtect = bits(csd, 12, 12);
    f.fileFormat = bits(csd, 11, 10);
    f.ecc = bits(csd, 9, 8);
    f.crc = sentCrc(csd);
    f.crcComputed = computedCrc(csd);
    return f;
}

CidFields decodeCID(Register16 cid)
{
    CidFields f;
    f.mid = cid[0];
    f.oid = static_cast<std::uint16_t>(cid[1] << 8 | cid[2]);
    f.pnm.assign(reinterpret_cast<const char*>(cid.data() + 3), 6);
    f.prv = cid[9];
    f.psn = static_cast<std::uint32_t>(bigEndian(cid.data() + 10, 4));
    f.month = cid[14] >> 4;
    f.year = 1997 + (cid[14] & 0x0Fu); // MMC counts MDT years from 1997
    f.crc = sentCrc(cid);
    f.crcComputed = computedCrc(cid);
    return f;
}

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
    if (unit >= kUnitKbit.size() || value == 0)
        return std::nullopt;
    return kUnitKbit[unit] * kFactor[value] / 10;
}

std::uint64_t SdCsdFields::capacityBytes() const
{
    if (csdStructure == 1)
        return (std::uint64_t{cSize} + 1) * (512u * 1024u);
    return std::uint64_t{cSize + 1} << (cSizeMult + 2) << readBlLen;
}

SdCsdFields decodeSdCSD(Register16 csd)
{
    SdCsdFields f;
    f.csdStructure = bits(csd, 127, 126);
    f.taac = bits(csd, 119, 112);
    f.nsac = bits(csd, 111, 104);
    f.tranSpeed = bits(csd, 103, 96);
    f.ccc = bits(csd, 95, 84);
    f.readBlLen = bits(csd, 83, 80);
    if (f.csdStructure == 1) {
        f.cSize = bits(csd, 69, 48);
    } else {
        f.cSize = bits(csd, 73, 62);
        f.cSizeMult = bits(csd, 49, 47);
    }
    f.eraseBlkEn = bits(csd, 46, 46);
    f.sectorSize = bits(csd, 45, 39);
    f.wpGrpSize = bits(csd, 38, 32);
    f.wpGrpEnable = bits(csd, 31, 31);
    f.writeBlLen = bits(csd, 25, 22);
    f.permWriteProtect = bits(csd, 13, 13);
    f.tmpWriteProtect = bits(csd, 12, 12);
    f.crc = sentCrc(csd);
    f.crcComputed = computedCrc(csd);
    return f;
}

SdCidFields decodeSdCID(Register16 cid)
{
    SdCidFields f;
    f.mid = cid[0];
    f.oid.assign(reinterpret_cast<const char*>(cid.data() + 1), 2);
    f.pnm.assign(reinterpret_cast<const char*>(cid.data() + 3), 5);
    f.prv = cid[8];
    f.psn = static_cast<std::uint32_t>(bigEndian(cid.data() + 9, 4));
    f.year = 2000 + bits(cid, 19, 12);
    f.month = bits(cid, 11, 8);
    f.crc = sentCrc(cid);
    f.crcComputed = computedCrc(cid);
    return f;
}

namespace {

std::vector<std::string> capacityLines(std::uint64_t bytes)
{
    std::string capacity = "Capacity " + IntToStr(static_cast<std::int64_t>(bytes)) + " bytes";
    if (const std::string size = sizeText(bytes); !size.empty())
        capacity += " (" + size + ")";
    return {capacity, IntToStr(static_cast<std::int64_t>(bytes / 512)) + " blocks of 512 bytes"};
}

std::string rateLine(unsigned tranSpeed, bool sd)
{
    const auto rate = transferRateKbit(static_cast<std::uint8_t>(tranSpeed), sd);
    return "Max transfer rate " + (rate ? rateText(*rate) : "reserved (TRAN_SPEED " + hex(tranSpeed, 2) + ")");
}

std::string protectLine(bool groups, bool permanent, bool temporary)
{
    return "Write protect: groups " + onOff(groups) + ", permanent " + onOff(permanent) + ", temporary " +
           onOff(temporary);
}

// Quoted so trailing spaces show; anything outside printable ASCII as \xNN.
std::string quoted(const std::string& text)
{
    std::string q = "'";
    for (const char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (u >= 0x20 && u < 0x7F && c != '\\' && c != '\'')
            q += c;
        else
            q += "\\x" + IntToHex(u, 2);
    }
    return q + "'";
}

std::string madeLine(unsigned month, unsigned year)
{
    if (month >= 1 && month <= 12)
        return "Manufactured " + std::string(month < 10 ? "0" : "") + IntToStr(month) + "/" + IntToStr(year);
    return "Manufactured ?/" + IntToStr(year) + " (month field " + IntToStr(month) + ")";
}

std::vector<std::string> describeSdCSD(Register16 csd)
{
    const SdCsdFields f = decodeSdCSD(csd);
    std::vector<std::string> lines;
    const std::uint64_t bytes = f.capacityBytes();
    switch (f.csdStructure) {
    case 0: lines.emplace_back("CSD v1.0, SD standard capacity"); break;
    case 1:
        // The SD standard's line between SDHC and SDXC: C_SIZE 0xFF5F and below is SDHC.
        lines.emplace_back(f.cSize <= 0xFF5F ? "CSD v2.0, SDHC" : "CSD v2.0, SDXC");
        break;
    default: lines.push_back("CSD structure reserved (" + IntToStr(f.csdStructure) + ")"); break;
    }
    if (f.csdStructure <= 1)
        for (auto& line : capacityLines(bytes))
            lines.push_back(std::move(line));
    lines.push_back("Read block length " + IntToStr(std::int64_t{1} << f.readBlLen) + " bytes");
    lines.push_back(rateLine(f.tranSpeed, true));
    lines.push_back("Erase sector " + IntToStr(f.sectorSize + 1) + " blocks of " +
                    IntToStr(std::int64_t{1} << f.writeBlLen) + " bytes" +
                    (f.eraseBlkEn ? ", single blocks erasable" : ""));
    lines.push_back(protectLine(f.wpGrpEnable, f.permWriteProtect, f.tmpWriteProtect));
    lines.push_back(crcLine(f.crc, f.crcComputed));
    return lines;
}

std::vector<std::string> describeSdCID(Register16 cid)
{
    const SdCidFields f = decodeSdCID(cid);
    return {
        "Manufacturer ID " + hex(f.mid, 2),
        "OEM ID " + quoted(f.oid),
        "Product name " + quoted(f.pnm),
        "Revision " + IntToStr(f.prv >> 4) + "." + IntToStr(f.prv & 0x0F),
        "Serial number " + IntToStr(f.psn) + " (" + hex(f.psn, 8) + ")",
        madeLine(f.month, f.year),
        crcLine(f.crc, f.crcComputed),
    };
}

} // namespace

std::vector<std::string> describeCSD(Register16 csd, bool sd)
{
    if (sd)
        return describeSdCSD(csd);
    static constexpr std::array<const char*, 5> kSpecVers{"1.0-1.2", "1.4", "2.0-2.2", "3.1-3.31", "4.x"};
    const CsdFields f = decodeCSD(csd);
    std::vector<std::string> lines;

    std::string version = f.csdStructure < 3 ? "CSD v1." + IntToStr(f.csdStructure)
                                             : std::string("CSD version in EXT_CSD");
    version += f.specVers < kSpecVers.size() ? std::string(", MMC ") + kSpecVers[f.specVers]
                                             : ", MMC version reserved (" + IntToStr(f.specVers) + ")";
    lines.push_back(std::move(version));

    for (auto& line : capacityLines(f.capacityBytes()))
        lines.push_back(std::move(line));
    lines.push_back("Read block length " + IntToStr(std::int64_t{1} << f.readBlLen) + " bytes");
    lines.push_back(rateLine(f.tranSpeed, false));

    lines.push_back("Erase group " + IntToStr(f.eraseGroupBlocks()) + " blocks of " +
                    IntToStr(std::int64_t{1} << f.writeBlLen) + " bytes");
    lines.push_back(protectLine(f.wpGrpEnable, f.permWriteProtect, f.tmpWriteProtect));
    lines.push_back(crcLine(f.crc, f.crcComputed));
    return lines;
}

std::vector<std::string> describeCID(Register16 cid, bool sd)
{
    if (sd)
        return describeSdCID(cid);
    const CidFields f = decodeCID(cid);
    std::vector<std::string> lines;
    lines.push_back("Manufacturer ID " + hex(f.mid, 2));
    lines.push_back("OEM ID " + hex(f.oid, 4));
    lines.push_back("Product name " + quoted(f.pnm));

    lines.push_back("Revision " + IntToStr(f.prv >> 4) + "." + IntToStr(f.prv & 0x0F));
    lines.push_back("Serial number " + IntToStr(f.psn) + " (" + hex(f.psn, 8) + ")");
    lines.push_back(madeLine(f.month, f.year));
    lines.push_back(crcLine(f.crc, f.crcComputed));
    return lines;
}

std::vector<std::string> describeOCR(std::uint32_t ocr, bool sd)
{
    std::vector<std::string> lines;
    // Bits 8..23: one 0.1 V step each, 2.0-2.1 V up to 3.5-3.6 V; runs of set bits join.
    std::vector<std::pair<unsigned, unsigned>> runs;
    for (unsigned bit = 8; bit <= 23; ++bit) {
        if (!(ocr >> bit & 1))
            continue;
        unsigned last = bit;
        while (last < 23 && (ocr >> (last + 1) & 1))
            ++last;
        runs.emplace_back(20 + (bit - 8), 21 + (last - 8));
        bit = last;
    }
    if (runs.empty()) {
        lines.emplace_back("Voltage window: none");
    } else if (runs.size() <= 3) {
        std::string window = "Voltage window ";
        for (std::size_t i = 0; i < runs.size(); ++i)
            window += (i ? ", " : "") + volts(runs[i].first) + "-" + volts(runs[i].second);
        lines.push_back(window + " V");
    } else { // a ragged mask: the outer bounds and the bits, to keep the line short
        lines.push_back("Voltage window " + volts(runs.front().first) + "-" + volts(runs.back().second) +
                        " V with gaps (bits 23-8: " + hex(ocr >> 8 & 0xFFFFu, 4) + ")");
    }
    if (ocr & 0x80u)
        lines.emplace_back("Low-voltage range 1.65-1.95 V");
    if (!sd && (ocr >> 29 & 3u) == 2u) // access mode 10b (MMC 4.2): sector addressing
        lines.emplace_back("Sector addressing");
    // Bit 31 is the power-up status: low while the card is still starting.
    const bool up = ocr & 0x80000000u;
    lines.emplace_back(up ? "Card powered up" : "Card still busy");
    if (sd && up) // CCS means something only once power-up is done
        lines.emplace_back(ocr & 0x40000000u ? "CCS 1: block addresses (SDHC/SDXC)" : "CCS 0: byte addresses (SDSC)");
    else if (sd)
        lines.emplace_back("CCS not valid until power-up ends");
    return lines;
}

std::vector<std::string> describeStatus(std::uint8_t r1, std::optional<std::uint8_t> second)
{
    static constexpr std::array<const char*, 8> kR1{
        "in idle state",        "erase reset",   "illegal command", "com CRC error",
        "erase sequence error", "address error", "parameter error", "bit 7 set (not a valid R1)"};
    static constexpr std::array<const char*, 8> kSecond{
        "card is locked", "WP erase skip / lock-unlock failed", "error", "CC error",
        "card ECC failed", "WP violation", "erase param", "out of range"};
    std::vector<std::string> lines;
    for (unsigned bit = 0; bit < 8; ++bit)
        if (r1 >> bit & 1)
            lines.push_back(std::string("R1: ") + kR1[bit]);
    for (unsigned bit = 0; second && bit < 8; ++bit)
        if (*second >> bit & 1)
            lines.push_back(std::string("R2: ") + kSecond[bit]);
    if (lines.empty())
        lines.emplace_back("No error bits set");
    if (!second)
        lines.emplace_back("No second status byte: the card answered R1 only");
    return lines;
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
    if (sdSpec == 2 && sdSpec3 && sdSpecX == 0)
        return sdSpec4 ? "4.xx" : "3.0x";
    if (sdSpec == 2 && sdSpec3 && sdSpecX >= 1 && sdSpecX <= 5)
        return IntToStr(sdSpecX + 4) + ".xx"; // SD_SPECX 1: 5.xx ... 5: 9.xx
    return {};
}

ScrFields decodeSCR(std::span<const std::uint8_t, 8> scr)
{
    ScrFields f;
    f.scrStructure = field(scr, 63, 60);
    f.sdSpec = field(scr, 59, 56);
    f.dataStatAfterErase = field(scr, 55, 55);
    f.sdSecurity = field(scr, 54, 52);
    f.busWidths = field(scr, 51, 48);
    f.sdSpec3 = field(scr, 47, 47);
    f.exSecurity = field(scr, 46, 43);
    f.sdSpec4 = field(scr, 42, 42);
    f.sdSpecX = field(scr, 41, 38);
    f.cmdSupport = field(scr, 35, 32);
    return f;
}

std::optional<unsigned> SdStatusFields::speedClassNumber() const
{
    static constexpr std::array<unsigned, 5> kClass{0, 2, 4, 6, 10};
    if (speedClass < kClass.size())
        return kClass[speedClass];
    return std::nullopt;
}

std::optional<std::uint64_t> SdStatusFields::auBytes() const
{
    // 1..9: 16 KiB doubling to 4 MiB; 0xA..0xF (SD 3.0): 8, 12, 16, 24, 32, 64 MiB.
    static constexpr std::array<unsigned, 6> kLargeMiB{8, 12, 16, 24, 32, 64};
    if (auSize == 0)
        return std::nullopt;
    if (auSize <= 9)
        return std::uint64_t{16 * 1024} << (auSize - 1);
    return std::uint64_t{kLargeMiB[auSize - 0xA]} << 20;
}

SdStatusFields decodeSdStatus(std::span<const std::uint8_t, 64> status)
{
    SdStatusFields f;
    f.datBusWidth = field(status, 511, 510);
    f.securedMode = field(status, 509, 509);
    f.sdCardType = field(status, 495, 480);
    f.protectedArea = field(status, 479, 448);
    f.speedClass = field(status, 447, 440);
    f.performanceMove = field(status, 439, 432);
    f.auSize = field(status, 431, 428);
    f.eraseSize = field(status, 423, 408);
    f.eraseTimeout = field(status, 407, 402);
    f.eraseOffset = field(status, 401, 400);
    f.uhsSpeedGrade = field(status, 399, 396);
    f.uhsAuSize = field(status, 395, 392);
    f.videoSpeedClass = field(status, 391, 384);
    return f;
}

SwitchStatus decodeSwitchStatus(std::span<const std::uint8_t, 64> status)
{
    SwitchStatus s;
    s.maxCurrent = field(status, 511, 496);
    for (unsigned g = 0; g < 6; ++g) {
        s.supported[g] = field(status, 415 + 16 * g, 400 + 16 * g);
        s.selected[g] = field(status, 379 + 4 * g, 376 + 4 * g);
        s.busy[g] = field(status, 287 + 16 * g, 272 + 16 * g);
    }
    s.version = field(status, 375, 368);
    if (s.version == 0)
        s.busy = {}; // version 0 has no busy status: those bits are reserved
    return s;
}

namespace {

std::string yesNo(bool yes) { return yes ? "yes" : "no"; }

std::string busWidthsText(unsigned widths)
{
    std::string text;
    if (widths & 1u)
        text = "1";
    if (widths & 4u)
        text += text.empty() ? "4" : " and 4";
    if (text.empty() || (widths & ~5u))
        return "bus widths " + hex(widths, 1) + " (SD_BUS_WIDTHS)";
    return "bus widths " + text + " bits";
}

std::string securityText(unsigned security)
{
    static constexpr std::array<const char*, 5> kSecurity{"none", "not used", "SDSC security 1.01",
                                                          "SDSC security 2.00", "SDHC security 2.00"};
    if (security < kSecurity.size())
        return std::string("security ") + kSecurity[security];
    return "security " + IntToStr(security) + " (SD_SECURITY)";
}

std::string bytesText(std::uint64_t bytes)
{
    const std::string size = sizeText(bytes);
    return size.empty() ? IntToStr(static_cast<std::int64_t>(bytes)) + " bytes" : size;
}

} // namespace

std::vector<std::string> describeSCR(std::span<const std::uint8_t, 8> scr)
{
    const ScrFields f = decodeSCR(scr);
    std::vector<std::string> lines;
    std::string version = f.version();
    if (version.empty())
        version = "unknown (SD_SPEC " + IntToStr(f.sdSpec) + ", SD_SPEC3 " + IntToStr(f.sdSpec3) + ", SD_SPEC4 " +
                  IntToStr(f.sdSpec4) + ", SD_SPECX " + IntToStr(f.sdSpecX) + ")";
    std::string first = "SCR: SD " + version;
    if (f.scrStructure != 0)
        first += ", SCR_STRUCTURE " + IntToStr(f.scrStructure) + " (unknown)";
    lines.push_back(first);
    lines.push_back(std::string("SCR: erased blocks read ") + (f.dataStatAfterErase ? "0xFF" : "0x00") + ", " +
                    busWidthsText(f.busWidths) + ", " + securityText(f.sdSecurity));
    lines.push_back("SCR: CMD23 " + yesNo(f.cmdSupport & 2u) + ", CMD20 " + yesNo(f.cmdSupport & 1u));
    return lines;
}

std::vector<std::string> describeSdStatus(std::span<const std::uint8_t, 64> status)
{
    const SdStatusFields f = decodeSdStatus(status);
    std::vector<std::string> lines;
    const auto speed = f.speedClassNumber();
    std::string first = "SD status: speed class " +
                        (speed ? IntToStr(*speed) : "unknown (SPEED_CLASS " + hex(f.speedClass, 2) + ")") +
                        ", move " + (f.performanceMove ? IntToStr(f.performanceMove) + " MB/s" : "not given");
    lines.push_back(first);
    const auto au = f.auBytes();
    std::string erase = "SD status: AU " + (au ? bytesText(*au) : std::string("not defined"));
    if (f.eraseSize == 0)
        erase += ", erase timing not given";
    else
        erase += ", erase " + IntToStr(f.eraseSize) + (f.eraseSize == 1 ? " AU" : " AUs") + " in " +
                 IntToStr(f.eraseTimeout) + " s (offset " + IntToStr(f.eraseOffset) + " s)";
    lines.push_back(erase);
    std::string bus = "SD status: bus width " + std::string(f.datBusWidth == 0   ? "1 bit"
                                                            : f.datBusWidth == 2 ? "4 bits"
                                                                                 : "reserved") +
                      ", " + (f.securedMode ? "secured mode" : "not secured") + ", protected area " +
                      IntToStr(f.protectedArea); // bytes on SDHC/SDXC, scaled by the CSD on SDSC
    if (f.sdCardType != 0)
        bus += ", card type " + hex(f.sdCardType, 4);
    lines.push_back(bus);
    return lines;
}

namespace {

// "0x5B5: 0 2 4 5 7 8 10": CCC, one bit per command class.
std::string classesText(unsigned ccc)
{
    std::string text = "classes " + hex(ccc, 3) + ":";
    for (unsigned bit = 0; bit < 12; ++bit)
        if (ccc >> bit & 1u)
            text += " " + IntToStr(bit);
    return ccc == 0 ? text + " none" : text;
}

std::string monthYear(unsigned month, unsigned year)
{
    if (month >= 1 && month <= 12)
        return std::string(month < 10 ? "0" : "") + IntToStr(month) + "/" + IntToStr(year);
    return "?/" + IntToStr(year) + " (month " + IntToStr(month) + ")"; // short: a CID of 0xFF bytes fills the line
}

std::string rateShort(unsigned tranSpeed, bool sd)
{
    const auto rate = transferRateKbit(static_cast<std::uint8_t>(tranSpeed), sd);
    return "max rate " + (rate ? rateText(*rate) : "unknown (TRAN_SPEED " + hex(tranSpeed, 2) + ")");
}

std::string protectShort(bool groups, bool permanent, bool temporary)
{
    return "CSD: group write protection " + onOff(groups) + ", permanent write protection " + onOff(permanent) +
           ", temporary write protection " + onOff(temporary);
}

} // namespace

std::string reportCapacity(Register16 csd, bool sd)
{
    std::uint64_t bytes = 0;
    if (sd) {
        const SdCsdFields f = decodeSdCSD(csd);
        if (f.csdStructure > 1)
            return "capacity unknown (CSD_STRUCTURE " + IntToStr(f.csdStructure) + ")";
        bytes = f.capacityBytes();
    } else {
        bytes = decodeCSD(csd).capacityBytes();
    }
    const std::string size = sizeText(bytes);
    return (size.empty() ? IntToStr(static_cast<std::int64_t>(bytes)) + " bytes" : size) + " (" +
           IntToStr(static_cast<std::int64_t>(bytes / 512)) + " blocks)";
}

std::string reportCID(Register16 cid, bool sd)
{
    if (sd) {
        const SdCidFields f = decodeSdCID(cid);
        return "CID: maker " + hex(f.mid, 2) + ", OEM " + quoted(f.oid) + ", product " + quoted(f.pnm) +
               ", revision " + IntToStr(f.prv >> 4) + "." + IntToStr(f.prv & 0x0F) + ", serial " + hex(f.psn, 8) +
               ", made " + monthYear(f.month, f.year) + (f.crcOk() ? "" : ", CRC7 bad");
    }
    const CidFields f = decodeCID(cid);
    return "CID: maker " + hex(f.mid, 2) + ", OEM " + hex(f.oid, 4) + ", product " + quoted(f.pnm) + ", revision " +
           IntToStr(f.prv >> 4) + "." + IntToStr(f.prv & 0x0F) + ", serial " + hex(f.psn, 8) + ", made " +
           monthYear(f.month, f.year) + (f.crcOk() ? "" : ", CRC7 bad");
}

CardIdentity cardIdentity(Register16 cid, bool sd)
{
    if (sd) {
        const SdCidFields f = decodeSdCID(cid);
        return {quoted(f.pnm), f.psn};
    }
    const CidFields f = decodeCID(cid);
    return {quoted(f.pnm), f.psn};
}

std::vector<std::string> reportCSD(Register16 csd, bool sd)
{
    std::vector<std::string> lines;
    if (sd) {
        const SdCsdFields f = decodeSdCSD(csd);
        const std::string version = f.csdStructure <= 1 ? "version " + IntToStr(f.csdStructure + 1) + ".0"
                                                        : "version unknown (CSD_STRUCTURE " +
                                                              IntToStr(f.csdStructure) + ")";
        lines.push_back("CSD: " + version + ", " + classesText(f.ccc));
        lines.push_back("CSD: " + rateShort(f.tranSpeed, true) + ", TAAC " + hex(f.taac, 2) + ", NSAC " +
                        IntToStr(f.nsac));
        lines.push_back("CSD: read block " + IntToStr(std::int64_t{1} << f.readBlLen) + " bytes, write block " +
                        IntToStr(std::int64_t{1} << f.writeBlLen) + " bytes");
        lines.push_back(protectShort(f.wpGrpEnable, f.permWriteProtect, f.tmpWriteProtect));
        lines.push_back("CSD: erase sector " + IntToStr(f.sectorSize + 1) + " blocks, single blocks " +
                        (f.eraseBlkEn ? "erasable" : "not erasable") + ((f.ccc >> 5 & 1u) ? "" : ", no erase class"));
    } else {
        const CsdFields f = decodeCSD(csd);
        lines.push_back("CSD: version 1." + IntToStr(f.csdStructure) + ", " + classesText(f.ccc));
        lines.push_back("CSD: " + rateShort(f.tranSpeed, false) + ", TAAC " + hex(f.taac, 2) + ", NSAC " +
                        IntToStr(f.nsac));
        lines.push_back("CSD: read block " + IntToStr(std::int64_t{1} << f.readBlLen) + " bytes, write block " +
                        IntToStr(std::int64_t{1} << f.writeBlLen) + " bytes");
        lines.push_back(protectShort(f.wpGrpEnable, f.permWriteProtect, f.tmpWriteProtect));
        lines.push_back("CSD: erase group " + IntToStr(f.eraseGroupBlocks()) + " blocks");
    }
    if (!decodeCSD(csd).crcOk())
        lines.back() += ", CRC7 bad";
    return lines;
}

std::string reportOCR(std::uint32_t ocr, bool sd)
{
    std::string line = "OCR: " + hex(ocr, 8);
    for (auto part : describeOCR(ocr, sd)) {
        if (part[0] >= 'A' && part[0] <= 'Z' && part.compare(0, 3, "CCS") != 0)
            part[0] = static_cast<char>(part[0] - 'A' + 'a'); // mid-line: "voltage window", "card powered up"
        line += ", " + part;
    }
    return line;
}

} // namespace mmc
