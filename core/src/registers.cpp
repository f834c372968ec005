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

} // namespace mmc
