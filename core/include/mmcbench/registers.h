// What the card's registers mean: CSD, CID, OCR, the R2 status and the SD
// registers (SCR, SD status, CMD6 status), as
// lines for the log. Pure functions; register layouts of MMC 3.x, bit 127
// being the top bit of the first byte sent.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace mmc {

using Register16 = std::span<const std::uint8_t, 16>;

// CSD fields (MMC, CSD_STRUCTURE 0..2). Reserved bits are not kept.
struct CsdFields {
    unsigned csdStructure = 0;  // [127:126] 0..2: CSD v1.0..v1.2
    unsigned specVers = 0;      // [125:122]
    unsigned taac = 0;          // [119:112]
    unsigned nsac = 0;          // [111:104]
    unsigned tranSpeed = 0;     // [103:96]
    unsigned ccc = 0;           // [95:84]
    unsigned readBlLen = 0;     // [83:80] block length 2^n
    bool readBlPartial = false; // [79]
    bool writeBlkMisalign = false;
    bool readBlkMisalign = false;
    bool dsrImp = false;        // [76]
    unsigned cSize = 0;         // [73:62]
    unsigned vddRCurrMin = 0, vddRCurrMax = 0, vddWCurrMin = 0, vddWCurrMax = 0;
    unsigned cSizeMult = 0;     // [49:47]
    unsigned eraseGrpSize = 0;  // [46:42]
    unsigned eraseGrpMult = 0;  // [41:37]
    unsigned wpGrpSize = 0;     // [36:32] in erase groups, minus 1
    bool wpGrpEnable = false;   // [31]
    unsigned defaultEcc = 0;
    unsigned r2wFactor = 0;
    unsigned writeBlLen = 0;    // [25:22]
    bool writeBlPartial = false;
    bool fileFormatGrp = false;
    bool copy = false;
    bool permWriteProtect = false; // [13]
    bool tmpWriteProtect = false;  // [12]
    unsigned fileFormat = 0;
    unsigned ecc = 0;
    std::uint8_t crc = 0;          // [7:1] as the card sent it
    std::uint8_t crcComputed = 0;  // crc7 of bytes 0..14

    // (C_SIZE + 1) * 2^(C_SIZE_MULT + 2) * 2^READ_BL_LEN.
    std::uint64_t capacityBytes() const;
    // In write blocks: (ERASE_GRP_SIZE + 1) * (ERASE_GRP_MULT + 1).
    unsigned eraseGroupBlocks() const { return (eraseGrpSize + 1) * (eraseGrpMult + 1); }
    bool crcOk() const { return crc == crcComputed; }
};

// CID fields (MMC 3.x).
struct CidFields {
    std::uint8_t mid = 0;        // [127:120] manufacturer
    std::uint16_t oid = 0;       // [119:104] OEM/application
    std::string pnm;             // [103:56] six bytes as sent, unfiltered
    std::uint8_t prv = 0;        // [55:48] BCD n.m
    std::uint32_t psn = 0;       // [47:16]
    unsigned month = 0;          // [15:12] 1..12
    unsigned year = 0;           // [11:8] + 1997
    std::uint8_t crc = 0;
    std::uint8_t crcComputed = 0;

    bool crcOk() const { return crc == crcComputed; }
};

CsdFields decodeCSD(Register16 csd);
CidFields decodeCID(Register16 cid);

// SD CSD (SD Physical Layer): version 1.0 shares the MMC capacity fields;
// version 2.0 (SDHC/SDXC) has a 22-bit C_SIZE in 512 KiB units.
struct SdCsdFields {
    unsigned csdStructure = 0;  // [127:126] 0: v1.0, 1: v2.0
    unsigned taac = 0;          // [119:112]
    unsigned nsac = 0;          // [111:104]
    unsigned tranSpeed = 0;     // [103:96]
    unsigned ccc = 0;           // [95:84]
    unsigned readBlLen = 0;     // [83:80]
    unsigned cSize = 0;         // v1 [73:62], v2 [69:48]
    unsigned cSizeMult = 0;     // v1 [49:47]
    bool eraseBlkEn = false;    // [46]
    unsigned sectorSize = 0;    // [45:39] erase sector, in write blocks, minus 1
    unsigned wpGrpSize = 0;     // [38:32] in erase sectors, minus 1
    bool wpGrpEnable = false;   // [31]
    unsigned writeBlLen = 0;    // [25:22]
    bool permWriteProtect = false; // [13]
    bool tmpWriteProtect = false;  // [12]
    std::uint8_t crc = 0;
    std::uint8_t crcComputed = 0;

    std::uint64_t capacityBytes() const;
    bool crcOk() const { return crc == crcComputed; }
};

// SD CID: OID two ASCII characters, PNM five, MDT years from 2000.
struct SdCidFields {
    std::uint8_t mid = 0;  // [127:120]
    std::string oid;       // [119:104] two bytes as sent
    std::string pnm;       // [103:64] five bytes as sent
    std::uint8_t prv = 0;  // [63:56] BCD n.m
    std::uint32_t psn = 0; // [55:24]
    unsigned year = 0;     // [19:12] + 2000
    unsigned month = 0;    // [11:8]
    std::uint8_t crc = 0;
    std::uint8_t crcComputed = 0;

    bool crcOk() const { return crc == crcComputed; }
};

SdCsdFields decodeSdCSD(Register16 csd);
SdCidFields decodeSdCID(Register16 cid);

// SCR (ACMD51, 64 bits).
struct ScrFields {
    unsigned scrStructure = 0;        // [63:60]
    unsigned sdSpec = 0;              // [59:56]
    bool dataStatAfterErase = false;  // [55] erased blocks read 0xFF (1) or 0x00 (0)
    unsigned sdSecurity = 0;          // [54:52]
    unsigned busWidths = 0;           // [51:48] bit 0: 1 bit, bit 2: 4 bits
    bool sdSpec3 = false;             // [47]
    unsigned exSecurity = 0;          // [46:43]
    bool sdSpec4 = false;             // [42]
    unsigned sdSpecX = 0;             // [41:38]
    unsigned cmdSupport = 0;          // [35:32] bit 1: CMD23, bit 0: CMD20

    // "2.00", "3.0x"; empty for a combination no version has.
    std::string version() const;
};

// SD status (ACMD13, 512 bits).
struct SdStatusFields {
    unsigned datBusWidth = 0;          // [511:510] 0: 1 bit, 2: 4 bits
    bool securedMode = false;          // [509]
    unsigned sdCardType = 0;           // [495:480]
    std::uint32_t protectedArea = 0;   // [479:448]
    unsigned speedClass = 0;           // [447:440] 0..4: class 0, 2, 4, 6, 10
    unsigned performanceMove = 0;      // [439:432] MB/s
    unsigned auSize = 0;               // [431:428]
    unsigned eraseSize = 0;            // [423:408] AUs per erase
    unsigned eraseTimeout = 0;         // [407:402] s
    unsigned eraseOffset = 0;          // [401:400] s
    unsigned uhsSpeedGrade = 0;        // [399:396]
    unsigned uhsAuSize = 0;            // [395:392]
    unsigned videoSpeedClass = 0;      // [391:384]

    // The class number (0, 2, 4, 6, 10); nullopt for a reserved code.
    std::optional<unsigned> speedClassNumber() const;
    // AU_SIZE in bytes; nullopt for 0 (not defined).
    std::optional<std::uint64_t> auBytes() const;
};

// CMD6 status (64 bytes): function groups 1 to 6, index 0 = group 1.
struct SwitchStatus {
    unsigned maxCurrent = 0;               // [511:496] mA; 0: the switch is refused
    std::array<unsigned, 6> supported{};   // [415:400] group 1 ... [495:480] group 6, one bit per function
    std::array<unsigned, 6> selected{};    // [379:376] group 1 ... [399:396] group 6; 0xF: cannot
    unsigned version = 0;                  // [375:368] data structure version; 1 adds busy status
    std::array<unsigned, 6> busy{};        // [287:272] group 1 ... [367:352] group 6 (version 1)

    bool offers(unsigned group, unsigned function) const { return supported[group - 1] >> function & 1u; }
    bool takes(unsigned group, unsigned function) const { return selected[group - 1] == function; }
};

ScrFields decodeSCR(std::span<const std::uint8_t, 8> scr);
SdStatusFields decodeSdStatus(std::span<const std::uint8_t, 64> status);
SwitchStatus decodeSwitchStatus(std::span<const std::uint8_t, 64> status);

// The card report's lines for CSD, CID and OCR (SD or MMC layout), one
// short labelled line each; unknown codes shown raw.
std::string reportCapacity(Register16 csd, bool sd); // "1 GiB (2097152 blocks)"; raw for a reserved CSD
std::string reportCID(Register16 cid, bool sd);
std::vector<std::string> reportCSD(Register16 csd, bool sd);
std::string reportOCR(std::uint32_t ocr, bool sd);
// Who a card says it is (CID): its product name, quoted as the report
// shows it, and its serial number.
struct CardIdentity {
    std::string product;
    std::uint32_t serial = 0;
};
CardIdentity cardIdentity(Register16 cid, bool sd);
// Short labelled lines for the card report; unknown codes shown raw.
std::vector<std::string> describeSCR(std::span<const std::uint8_t, 8> scr);
std::vector<std::string> describeSdStatus(std::span<const std::uint8_t, 64> status);

// TRAN_SPEED in kbit/s; nullopt for a reserved unit or time value. The SD
// and MMC factor tables differ (2.5 and 2.6 at index 6).
std::optional<std::uint32_t> transferRateKbit(std::uint8_t tranSpeed, bool sd = false);

// CSD (16 bytes, MSB first as the card sends it), decoded as an SD or an MMC CSD.
std::vector<std::string> describeCSD(Register16 csd, bool sd = false);
// CID (16 bytes), in the SD or the MMC layout.
std::vector<std::string> describeCID(Register16 cid, bool sd = false);
// OCR (32 bits); an SD card's adds its CCS bit.
std::vector<std::string> describeOCR(std::uint32_t ocr, bool sd = false);
// R2 status: R1 and the second byte; without a second byte (the card sent
// R1 alone) R1's bits and a line that says so.
std::vector<std::string> describeStatus(std::uint8_t r1, std::optional<std::uint8_t> second);

} // namespace mmc
