// The registers' lines for the log (describe*) and the card report
// (report*): field values as the tables show them, between the words.
#include <array>
#include <utility>

#include "mmcbench/register_fields.h"
#include "mmcbench/registers.h"
#include "mmcbench/text.h"
#include "registers_text.h"

namespace mmc {

using namespace registers_text;
using fields::field;
using fields::get;
using fields::kMmcCid;
using fields::kMmcCsd;
using fields::kOcr;
using fields::kSdCid;
using fields::kSdCsd;
using fields::kSdStatus;
using fields::line;
using fields::shown;
using fields::Show;
using fields::When;

namespace {

// The bad case prints both values as two hex digits, so the log shows how they differ and not only
// that they do.
std::string crcLine(std::uint8_t card, std::uint8_t computed)
{
    // A match gives only the verdict, since printing two equal values would add nothing.
    if (card == computed)
        return "CRC7 ok";
    return "CRC7 bad: card " + IntToHex(card, 2) + ", computed " + IntToHex(computed, 2);
}

// Gives two lines, bytes first and then blocks. For 33554432 bytes they are "Capacity 33554432
// bytes (32 MiB)" and "65536 blocks of 512 bytes".
std::vector<std::string> capacityLines(std::uint64_t bytes)
{
    std::string capacity = "Capacity " + IntToStr(static_cast<std::int64_t>(bytes)) + " bytes";
    // An empty size text means the capacity is not a whole number of a larger unit, so the
    // brackets are left out rather than holding a rounded figure.
    if (const std::string size = sizeText(bytes); !size.empty())
        capacity += " (" + size + ")";
    // The division drops any remainder. The block is fixed at 512 bytes here, whatever READ_BL_LEN
    // the card states.
    return {capacity, IntToStr(static_cast<std::int64_t>(bytes / 512)) + " blocks of 512 bytes"};
}

// Tenths of a volt, e.g. 27 -> "2.7".
std::string volts(unsigned tenths) { return IntToStr(tenths / 10) + "." + IntToStr(tenths % 10); }

// The month comes straight from the register and may lie outside 1 to 12. Month 3 of 2009 gives
// "Manufactured 03/2009"; month 0 gives "Manufactured ?/2009 (month field 0)", which keeps the raw
// value visible.
std::string madeLine(unsigned month, unsigned year)
{
    if (month >= 1 && month <= 12)
        return "Manufactured " + std::string(month < 10 ? "0" : "") + IntToStr(month) + "/" + IntToStr(year);
    return "Manufactured ?/" + IntToStr(year) + " (month field " + IntToStr(month) + ")";
}

// The card report's shorter form of madeLine, with the same range check. It has no leading word
// because cidReport puts ", made " in front.
std::string monthYear(unsigned month, unsigned year)
{
    if (month >= 1 && month <= 12)
        return std::string(month < 10 ? "0" : "") + IntToStr(month) + "/" + IntToStr(year);
    return "?/" + IntToStr(year) + " (month " + IntToStr(month) + ")"; // short: a CID of 0xFF bytes fills the line
}

// The lines an SD and an MMC CSD share, the field positions being the
// same; Csd names the table, whose TRAN_SPEED factors differ.
template <const auto& Csd>
std::string readBlockLine(Register16 csd)
{
    // The second item is text without a field: line() joins the items in order, so it supplies the
    // unit after the value.
    return line(csd, {{"Read block length ", &field<Csd>("READ_BL_LEN")}, {" bytes"}});
}

// The template argument decides how the rate is read. Passing the other family's table would still
// find TRAN_SPEED at the same place but show a wrong figure.
template <const auto& Csd>
std::string rateLine(Register16 csd)
{
    return line(csd, {{"Max transfer rate ", &field<Csd>("TRAN_SPEED"), Show::asTable, "reserved"}});
}

// The three flags are shown side by side because each can be set on its own.
template <const auto& Csd>
std::string protectLine(Register16 csd)
{
    return line(csd, {{"Write protect: groups ", &field<Csd>("WP_GRP_ENABLE")},
                      {", permanent ", &field<Csd>("PERM_WRITE_PROTECT")},
                      {", temporary ", &field<Csd>("TMP_WRITE_PROTECT")}});
}

// The card report's CSD lines 2 to 4 and the first's classes.
template <const auto& Csd>
std::vector<std::string> reportCsdLines(Register16 csd, const std::string& version)
{
    // The version text is passed in because SD and MMC number their structures differently.
    // reportCSD adds the erase line after these four and hangs the CRC7 note on whichever line is
    // last, so the order here matters to it.
    return {
        line(csd, {{"CSD: "}, {version}, {", classes ", &field<Csd>("CCC")}}),
        line(csd, {{"CSD: max rate ", &field<Csd>("TRAN_SPEED")},
                   {", TAAC ", &field<Csd>("TAAC")},
                   {", NSAC ", &field<Csd>("NSAC")}}),
        line(csd, {{"CSD: read block ", &field<Csd>("READ_BL_LEN")},
                   {" bytes, write block ", &field<Csd>("WRITE_BL_LEN")},
                   {" bytes"}}),
        line(csd, {{"CSD: group write protection ", &field<Csd>("WP_GRP_ENABLE")},
                   {", permanent write protection ", &field<Csd>("PERM_WRITE_PROTECT")},
                   {", temporary write protection ", &field<Csd>("TMP_WRITE_PROTECT")}}),
    };
}

// Decodes the register once for the values that steer the text, and hands the raw register to the
// line helpers for those the table can show by itself.
std::vector<std::string> describeSdCSD(Register16 csd)
{
    const SdCsdFields f = decodeSdCSD(csd);
    std::vector<std::string> lines;
    // The structure number settles how C_SIZE is to be read. In v2.0 a unit is 512 KiB and the
    // count is C_SIZE + 1, so 0xFF5F gives 65376 units, or 32688 MiB, just under 32 GiB.
    switch (f.csdStructure) {
    case 0: lines.emplace_back("CSD v1.0, SD standard capacity"); break;
    case 1:
        // The SD standard's line between SDHC and SDXC: C_SIZE 0xFF5F and below is SDHC.
        lines.emplace_back(f.cSize <= 0xFF5F ? "CSD v2.0, SDHC" : "CSD v2.0, SDXC");
        break;
    default: lines.push_back("CSD structure reserved (" + IntToStr(f.csdStructure) + ")"); break;
    }
    // With a reserved structure the place and unit of C_SIZE are unknown, so no capacity is shown.
    // The remaining lines are still written from the table.
    if (f.csdStructure <= 1)
        for (auto& l : capacityLines(f.capacityBytes()))
            lines.push_back(std::move(l));
    lines.push_back(readBlockLine<kSdCsd>(csd));
    lines.push_back(rateLine<kSdCsd>(csd));
    // The sector size is counted in write blocks, hence two fields in one line. The last item
    // holds only text, chosen by the single-block erase flag.
    lines.push_back(line(csd, {{"Erase sector ", &field<kSdCsd>("SECTOR_SIZE")},
                               {" blocks of ", &field<kSdCsd>("WRITE_BL_LEN")},
                               {f.eraseBlkEn ? " bytes, single blocks erasable" : " bytes"}}));
    lines.push_back(protectLine<kSdCsd>(csd));
    lines.push_back(crcLine(f.crc, f.crcComputed));
    return lines;
}

// The CID's lines in either layout: the tables tell OID's form and MDT's place.
template <const auto& Cid, typename Fields>
std::vector<std::string> cidLines(Register16 cid, const Fields& f)
{
    // Date and CRC lines use the decoded struct, the others read the raw register through the
    // table. Both must therefore come from the same cid and the same card family. The serial
    // number appears twice, in decimal and in hex, because tools and labels differ in which they
    // use.
    return {
        line(cid, {{"Manufacturer ID ", &field<Cid>("MID")}}),
        line(cid, {{"OEM ID ", &field<Cid>("OID")}}),
        line(cid, {{"Product name ", &field<Cid>("PNM")}}),
        line(cid, {{"Revision ", &field<Cid>("PRV")}}),
        line(cid, {{"Serial number ", &field<Cid>("PSN")}, {" (", &field<Cid>("PSN"), Show::hex}, {")"}}),
        madeLine(f.month, f.year),
        crcLine(f.crc, f.crcComputed),
    };
}

// Puts the whole CID on one line for the card report. The CRC is mentioned only when it is bad,
// unlike in cidLines, to keep that line short.
template <const auto& Cid, typename Fields>
std::string cidReport(Register16 cid, const Fields& f)
{
    return line(cid, {{"CID: maker ", &field<Cid>("MID")},
                      {", OEM ", &field<Cid>("OID")},
                      {", product ", &field<Cid>("PNM")},
                      {", revision ", &field<Cid>("PRV")},
                      {", serial ", &field<Cid>("PSN"), Show::hex}}) +
           ", made " + monthYear(f.month, f.year) + (f.crcOk() ? "" : ", CRC7 bad");
}

} // namespace

// The register does not say which family it belongs to, so the caller has to. The SD layout goes
// to describeSdCSD; the rest of this function reads the MMC layout.
std::vector<std::string> describeCSD(Register16 csd, bool sd)
{
    if (sd)
        return describeSdCSD(csd);
    // Indexed by SPEC_VERS, so the order of the entries is the meaning of the field's values.
    static constexpr std::array<const char*, 5> kSpecVers{"1.0-1.2", "1.4", "2.0-2.2", "3.1-3.31", "4.x"};
    const CsdFields f = decodeCSD(csd);
    std::vector<std::string> lines;

    // Structures 0 to 2 name their version directly; 3 means that the number is kept in EXT_CSD,
    // which is not read here. Structure 2 with SPEC_VERS 4 gives "CSD v1.2, MMC 4.x".
    std::string version = f.csdStructure < 3 ? "CSD v1." + IntToStr(f.csdStructure)
                                             : std::string("CSD version in EXT_CSD");
    // The size check keeps a reserved SPEC_VERS, 5 or above, from indexing past the table; its
    // number is shown instead.
    version += f.specVers < kSpecVers.size() ? std::string(", MMC ") + kSpecVers[f.specVers]
                                             : ", MMC version reserved (" + IntToStr(f.specVers) + ")";
    lines.push_back(std::move(version));

    // The loop keeps the returned vector alive until it ends, so its strings can be moved out
    // instead of copied.
    for (auto& l : capacityLines(f.capacityBytes()))
        lines.push_back(std::move(l));
    lines.push_back(readBlockLine<kMmcCsd>(csd));
    lines.push_back(rateLine<kMmcCsd>(csd));
    // The group size is a computed value and not a single table field, so it is put in front as
    // text and only the block length goes through line().
    lines.push_back("Erase group " + IntToStr(f.eraseGroupBlocks()) +
                    line(csd, {{" blocks of ", &field<kMmcCsd>("WRITE_BL_LEN")}, {" bytes"}}));
    lines.push_back(protectLine<kMmcCsd>(csd));
    lines.push_back(crcLine(f.crc, f.crcComputed));
    return lines;
}

// The flag picks the table and the decoder together. They have to stay a pair, since the two
// layouts keep the product name, serial number and date in different places.
std::vector<std::string> describeCID(Register16 cid, bool sd)
{
    if (sd)
        return cidLines<kSdCid>(cid, decodeSdCID(cid));
    return cidLines<kMmcCid>(cid, decodeCID(cid));
}

// Builds the lines in a fixed order: voltage window, low-voltage range, addressing, power-up
// state, and CCS for SD. reportOCR reuses them, so a change in wording here shows in the card
// report too.
std::vector<std::string> describeOCR(std::uint32_t ocr, bool sd)
{
    // The field tables work on bytes as the card sends them, highest first, so bits 31 to 24 go
    // into the first byte whatever the byte order of the machine.
    const std::array<std::uint8_t, 4> reg{static_cast<std::uint8_t>(ocr >> 24), static_cast<std::uint8_t>(ocr >> 16),
                                          static_cast<std::uint8_t>(ocr >> 8), static_cast<std::uint8_t>(ocr)};
    std::vector<std::string> lines;
    // One 0.1 V step a bit, 2.0-2.1 V up to 3.5-3.6 V; runs of set bits join.
    constexpr const fields::Field& kWindow = field<kOcr>("VDD_WINDOW");
    const auto window = static_cast<unsigned>(get(reg, kWindow));
    std::vector<std::pair<unsigned, unsigned>> runs;
    // Each pass of the loop finds the start of one run of set bits. OCR 0x00FF8000 has window bits
    // 7 to 15 set, which makes one run stored as 27 and 36 and shown as "2.7-3.6 V".
    for (unsigned step = 0; step < kWindow.width(); ++step) {
        if (!(window >> step & 1))
            continue;
        unsigned last = step;
        // The width is tested before the shift, so the run ends at the top bit and nothing beyond
        // the window is looked at.
        while (last + 1 < kWindow.width() && (window >> (last + 1) & 1))
            ++last;
        // Both edges are in tenths of a volt. A bit covers the step from 20 + bit to 21 + bit, so
        // the upper edge of a run comes from its last bit.
        runs.emplace_back(20 + step, 21 + last);
        // Skips the run just stored; without this, each of its bits would start another, shorter
        // run.
        step = last;
    }
    // This case has to be apart from the others, because the last branch takes front() and back(),
    // which an empty vector does not have.
    if (runs.empty()) {
        lines.emplace_back("Voltage window: none");
    } else if (runs.size() <= 3) {
        std::string text = "Voltage window ";
        for (std::size_t i = 0; i < runs.size(); ++i)
            text += (i ? ", " : "") + volts(runs[i].first) + "-" + volts(runs[i].second);
        lines.push_back(text + " V");
    } else { // a ragged mask: the outer bounds and the bits, to keep the line short
        // Mask 0x5555 has eight separate runs and gives "2.0-3.5 V with gaps". The outer bounds
        // alone would claim voltages the card does not offer, so the bits follow in brackets.
        lines.push_back("Voltage window " + volts(runs.front().first) + "-" + volts(runs.back().second) +
                        " V with gaps (bits 23-8: " + shown(kWindow, window) + ")");
    }
    if (get(reg, field<kOcr>("LOW_VOLTAGE")))
        lines.emplace_back("Low-voltage range 1.65-1.95 V");
    // These bits are looked up under their MMC meaning, so the SD case is excluded first. Byte
    // addressing, the other usual mode, gets no line.
    if (!sd && get(reg, field<kOcr>("ACCESS_MODE", When::mmc)) == 2u) // MMC 4.2: sector addressing
        lines.emplace_back("Sector addressing");
    // The bit is set once power-up has finished, so a clear bit means that the card is still busy.
    const bool up = get(reg, field<kOcr>("POWER_UP"));
    lines.emplace_back(up ? "Card powered up" : "Card still busy");
    if (sd && up) // CCS means something only once power-up is done
        lines.emplace_back(get(reg, field<kOcr>("CCS", When::sd)) ? "CCS 1: block addresses (SDHC/SDXC)"
                                                                  : "CCS 0: byte addresses (SDSC)");
    else if (sd)
        lines.emplace_back("CCS not valid until power-up ends");
    return lines;
}

// Gives one line for each set bit, R1 first and lowest bit first: an R1 of 0x05 yields "in idle
// state" and "illegal command". A second byte of zero and a missing one are different things,
// which is why the argument is optional.
std::vector<std::string> describeStatus(std::uint8_t r1, std::optional<std::uint8_t> second)
{
    // The position in each table is the bit number, so entries must not be reordered.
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
    // The test for a second byte comes before the dereference and ends the loop at once when there
    // is none.
    for (unsigned bit = 0; second && bit < 8; ++bit)
        if (*second >> bit & 1)
            lines.push_back(std::string("R2: ") + kSecond[bit]);
    // Tested before the note on a missing second byte is added, as that note would make the list
    // non-empty and hide this line.
    if (lines.empty())
        lines.emplace_back("No error bits set");
    if (!second)
        lines.emplace_back("No second status byte: the card answered R1 only");
    return lines;
}

namespace {

// Bit 0 stands for one data line and bit 2 for four, so a value of 5 gives "bus widths 1 and 4
// bits".
std::string busWidthsText(unsigned widths)
{
    std::string text;
    if (widths & 1u)
        text = "1";
    if (widths & 4u)
        text += text.empty() ? "4" : " and 4";
    // With neither known bit set, or with any other bit set, the words would be wrong or
    // incomplete, so the raw value is shown: 7 gives "bus widths 0x7 (SD_BUS_WIDTHS)".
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

// Prefers the short form and falls back to the exact byte count, so no size is ever shown rounded.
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
    // An empty version means that the four specification fields form no known combination. They
    // are then printed raw, so the reader can look the combination up.
    std::string version = f.version();
    if (version.empty())
        version = "unknown (SD_SPEC " + IntToStr(f.sdSpec) + ", SD_SPEC3 " + IntToStr(f.sdSpec3) + ", SD_SPEC4 " +
                  IntToStr(f.sdSpec4) + ", SD_SPECX " + IntToStr(f.sdSpecX) + ")";
    std::string first = "SCR: SD " + version;
    // Only an unexpected structure is mentioned; zero is the normal case and would just lengthen
    // the line.
    if (f.scrStructure != 0)
        first += ", SCR_STRUCTURE " + IntToStr(f.scrStructure) + " (unknown)";
    lines.push_back(first);
    lines.push_back(std::string("SCR: erased blocks read ") + (f.dataStatAfterErase ? "0xFF" : "0x00") + ", " +
                    busWidthsText(f.busWidths) + ", " + securityText(f.sdSecurity));
    // Two separate flags share this field: bit 1 for CMD23 and bit 0 for CMD20.
    lines.push_back("SCR: CMD23 " + yesNo(f.cmdSupport & 2u) + ", CMD20 " + yesNo(f.cmdSupport & 1u));
    return lines;
}

std::vector<std::string> describeSdStatus(std::span<const std::uint8_t, 64> status)
{
    const SdStatusFields f = decodeSdStatus(status);
    std::vector<std::string> lines;
    lines.push_back(line(status, {{"SD status: speed class ", &field<kSdStatus>("SPEED_CLASS")}}) + ", move " +
                    (f.performanceMove ? IntToStr(f.performanceMove) + " MB/s" : "not given"));
    // The allocation unit size may be absent, when the card's code for it defines none, so it is
    // tested before it is read.
    const auto au = f.auBytes();
    std::string erase = "SD status: AU " + (au ? bytesText(*au) : std::string("not defined"));
    // An erase size of zero means that the card gives no timing, so timeout and offset are not
    // shown. Otherwise size 1, timeout 2 and offset 1 read "erase 1 AU in 2 s (offset 1 s)".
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
    // A card type of zero is the ordinary card and stays unsaid.
    if (f.sdCardType != 0)
        bus += line(status, {{", card type ", &field<kSdStatus>("SD_CARD_TYPE")}});
    lines.push_back(bus);
    return lines;
}

// Gives one phrase for the card report, for example "32 MiB (65536 blocks)" for 33554432 bytes.
std::string reportCapacity(Register16 csd, bool sd)
{
    std::uint64_t bytes = 0;
    if (sd) {
        const SdCsdFields f = decodeSdCSD(csd);
        // Leaves before the capacity is computed, as describeSdCSD does, because C_SIZE cannot be
        // read under an unknown structure.
        if (f.csdStructure > 1)
            return "capacity unknown (CSD_STRUCTURE " + IntToStr(f.csdStructure) + ")";
        bytes = f.capacityBytes();
    } else {
        bytes = decodeCSD(csd).capacityBytes();
    }
    return bytesText(bytes) + " (" + IntToStr(static_cast<std::int64_t>(bytes / 512)) + " blocks)";
}

std::string reportCID(Register16 cid, bool sd)
{
    if (sd)
        return cidReport<kSdCid>(cid, decodeSdCID(cid));
    return cidReport<kMmcCid>(cid, decodeCID(cid));
}

// The name is stored quoted, so trailing spaces and odd bytes count; anything compared with it has
// to be quoted the same way.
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
        // The SD number is one higher than the field: structure 0 is version 1.0 and structure 1
        // is version 2.0.
        lines = reportCsdLines<kSdCsd>(csd, f.csdStructure <= 1 ? "version " + IntToStr(f.csdStructure + 1) + ".0"
                                                                : "version unknown (CSD_STRUCTURE " +
                                                                      IntToStr(f.csdStructure) + ")");
        // Bit 5 of the command classes is the erase class. Without it the erase sizes in this line
        // are of no use, so its absence is noted beside them.
        lines.push_back(line(csd, {{"CSD: erase sector ", &field<kSdCsd>("SECTOR_SIZE")}}) + " blocks, single blocks " +
                        (f.eraseBlkEn ? "erasable" : "not erasable") + ((f.ccc >> 5 & 1u) ? "" : ", no erase class"));
    } else {
        const CsdFields f = decodeCSD(csd);
        lines = reportCsdLines<kMmcCsd>(csd, "version 1." + IntToStr(f.csdStructure));
        lines.push_back("CSD: erase group " + IntToStr(f.eraseGroupBlocks()) + " blocks");
    }
    // The MMC decoder serves for both families here, because the CRC7 sits in the last byte and
    // covers the other fifteen in either layout.
    if (!decodeCSD(csd).crcOk())
        lines.back() += ", CRC7 bad";
    return lines;
}

// Joins the lines of describeOCR into one. For an MMC card 0x80FF8000 gives "OCR: 0x80FF8000,
// voltage window 2.7-3.6 V, card powered up".
std::string reportOCR(std::uint32_t ocr, bool sd)
{
    std::string text = "OCR: " + hex(ocr, 8);
    for (auto part : describeOCR(ocr, sd)) {
        // Reading the first character relies on describeOCR never returning an empty line. Lines
        // that start with CCS keep their capital, as it is an abbreviation.
        if (part[0] >= 'A' && part[0] <= 'Z' && part.compare(0, 3, "CCS") != 0)
            part[0] = static_cast<char>(part[0] - 'A' + 'a'); // mid-line: "voltage window", "card powered up"
        text += ", " + part;
    }
    return text;
}

} // namespace mmc
