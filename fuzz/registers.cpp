// Register decoders on any bytes: a few lines each, every line readable
// (printable ASCII only, whatever the card sent).
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "check.h"
#include "mmcbench/registers.h"

namespace {

// The card report's lines carry a label and several fields: longer than a button's.
constexpr std::size_t kReportLine = 160; // an OCR with a ragged window and every flag: about 150

void checkLines(const std::vector<std::string>& lines, const char* what, std::size_t longest = 80)
{
    FUZZ_REQUIRE(!lines.empty() && lines.size() <= 20, std::string(what) + ": line count");
    for (const auto& line : lines) {
        FUZZ_REQUIRE(!line.empty() && line.size() <= longest, std::string(what) + ": line length '" + line + "'");
        for (const char c : line)
            FUZZ_REQUIRE(c >= 0x20 && c < 0x7F, std::string(what) + ": unprintable in '" + line + "'");
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // 16 CSD/CID bytes, 4 OCR bytes, 2 status bytes, then a 64-byte SD
    // status or CMD6 block whose first 8 bytes serve as the SCR; short
    // inputs padded with zeros.
    std::uint8_t bytes[22 + 64] = {};
    std::memcpy(bytes, data, size < sizeof bytes ? size : sizeof bytes);
    const std::span<const std::uint8_t, 16> reg(bytes, 16);

    checkLines(mmc::describeCSD(reg), "CSD");
    checkLines(mmc::describeCID(reg), "CID");
    checkLines(mmc::describeCSD(reg, true), "SD CSD");
    checkLines(mmc::describeCID(reg, true), "SD CID");
    const auto sdCsd = mmc::decodeSdCSD(reg);
    FUZZ_REQUIRE(sdCsd.capacityBytes() >= 4, "SD CSD capacity below its minimum");
    const auto csd = mmc::decodeCSD(reg);
    FUZZ_REQUIRE(csd.capacityBytes() >= 4, "CSD capacity below its minimum");
    FUZZ_REQUIRE(csd.crcOk() == ((bytes[15] >> 1) == csd.crcComputed), "CSD CRC verdict");

    const std::uint32_t ocr = static_cast<std::uint32_t>(bytes[16]) << 24 |
                              static_cast<std::uint32_t>(bytes[17]) << 16 |
                              static_cast<std::uint32_t>(bytes[18]) << 8 | bytes[19];
    checkLines(mmc::describeOCR(ocr), "OCR");
    checkLines(mmc::describeOCR(ocr, true), "SD OCR");
    const auto status = mmc::describeStatus(bytes[20], bytes[21]);
    checkLines(status, "status");
    const unsigned setBits = static_cast<unsigned>(__builtin_popcount(bytes[20]) + __builtin_popcount(bytes[21]));
    FUZZ_REQUIRE(status.size() == (setBits ? setBits : 1), "status: one line per set bit");
    const auto alone = mmc::describeStatus(bytes[20], std::nullopt);
    checkLines(alone, "R1 alone");
    const auto r1Bits = static_cast<unsigned>(__builtin_popcount(bytes[20]));
    FUZZ_REQUIRE(alone.size() == (r1Bits ? r1Bits : 1) + 1, "R1 alone: R1's lines and the one that says so");

    const std::span<const std::uint8_t, 64> block(bytes + 22, 64);
    const std::span<const std::uint8_t, 8> scr(bytes + 22, 8);
    checkLines(mmc::describeSCR(scr), "SCR", kReportLine);
    checkLines(mmc::describeSdStatus(block), "SD status", kReportLine);
    const auto sw = mmc::decodeSwitchStatus(block);
    FUZZ_REQUIRE(sw.version != 0 || sw.busy == decltype(sw.busy){}, "CMD6 status: busy bits only in version 1");
    for (const bool sd : {false, true}) {
        checkLines(mmc::reportCSD(reg, sd), "report CSD", kReportLine);
        checkLines({mmc::reportCID(reg, sd), mmc::reportCapacity(reg, sd), mmc::reportOCR(ocr, sd)}, "report",
                   kReportLine);
    }
    return 0;
}
