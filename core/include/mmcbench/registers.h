// What the card's registers mean: CSD, CID, OCR, the R2 status and the SD
// registers (SCR, SD status, CMD6 status), as
// lines for the log. Pure functions; where each field lies is told once,
// in the registers' tables (register_fields.h).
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
    unsigned csdStructure = 0;  // 0..2: CSD v1.0..v1.2
    unsigned specVers = 0;
    unsigned taac = 0;
    unsigned nsac = 0;
    unsigned tranSpeed = 0;
    unsigned ccc = 0;
    unsigned readBlLen = 0;     // block length 2^n
    bool readBlPartial = false;
    bool writeBlkMisalign = false;
    bool readBlkMisalign = false;
    bool dsrImp = false;
    unsigned cSize = 0;
    unsigned vddRCurrMin = 0, vddRCurrMax = 0, vddWCurrMin = 0, vddWCurrMax = 0;
    unsigned cSizeMult = 0;
    unsigned eraseGrpSize = 0;
    unsigned eraseGrpMult = 0;
    unsigned wpGrpSize = 0;     // in erase groups, minus 1
    bool wpGrpEnable = false;
    unsigned defaultEcc = 0;
    unsigned r2wFactor = 0;
    unsigned writeBlLen = 0;
    bool writeBlPartial = false;
    bool fileFormatGrp = false;
    bool copy = false;
    bool permWriteProtect = false;
    bool tmpWriteProtect = false;
    unsigned fileFormat = 0;
    unsigned ecc = 0;
    std::uint8_t crc = 0;          // as the card sent it
    std::uint8_t crcComputed = 0;  // crc7 of bytes 0..14

    // (C_SIZE + 1) * 2^(C_SIZE_MULT + 2) * 2^READ_BL_LEN.
    std::uint64_t capacityBytes() const;
    // In write blocks: (ERASE_GRP_SIZE + 1) * (ERASE_GRP_MULT + 1).
    unsigned eraseGroupBlocks() const { return (eraseGrpSize + 1) * (eraseGrpMult + 1); }
    bool crcOk() const { return crc == crcComputed; }
};

// CID fields (MMC 3.x).
struct CidFields {
    std::uint8_t mid = 0;        // manufacturer
    std::uint16_t oid = 0;       // OEM/application
    std::string pnm;             // six bytes as sent, unfiltered
    std::uint8_t prv = 0;        // BCD n.m
    std::uint32_t psn = 0;
    unsigned month = 0;          // 1..12
    unsigned year = 0;           // + 1997
    std::uint8_t crc = 0;
    std::uint8_t crcComputed = 0;

    bool crcOk() const { return crc == crcComputed; }
};

CsdFields decodeCSD(Register16 csd);
CidFields decodeCID(Register16 cid);

// SD CSD (SD Physical Layer): version 1.0 shares the MMC capacity fields;
// version 2.0 (SDHC/SDXC) has a 22-bit C_SIZE in 512 KiB units.
struct SdCsdFields {
    unsigned csdStructure = 0;  // 0: v1.0, 1: v2.0
    unsigned taac = 0;
    unsigned nsac = 0;
    unsigned tranSpeed = 0;
    unsigned ccc = 0;
    unsigned readBlLen = 0;
    unsigned cSize = 0;         // v2: in 512 KiB units, minus 1
    unsigned cSizeMult = 0;     // v1 only
    bool eraseBlkEn = false;
    unsigned sectorSize = 0;    // erase sector, in write blocks, minus 1
    unsigned wpGrpSize = 0;     // in erase sectors, minus 1
    bool wpGrpEnable = false;
    unsigned writeBlLen = 0;
    bool permWriteProtect = false;
    bool tmpWriteProtect = false;
    std::uint8_t crc = 0;
    std::uint8_t crcComputed = 0;

    std::uint64_t capacityBytes() const;
    bool crcOk() const { return crc == crcComputed; }
};

// SD CID: OID two ASCII characters, PNM five, MDT years from 2000.
struct SdCidFields {
    std::uint8_t mid = 0;
    std::string oid;       // two bytes as sent
    std::string pnm;       // five bytes as sent
    std::uint8_t prv = 0;  // BCD n.m
    std::uint32_t psn = 0;
    unsigned year = 0;     // + 2000
    unsigned month = 0;
    std::uint8_t crc = 0;
    std::uint8_t crcComputed = 0;

    bool crcOk() const { return crc == crcComputed; }
};

SdCsdFields decodeSdCSD(Register16 csd);
SdCidFields decodeSdCID(Register16 cid);

// SCR (ACMD51, 64 bits).
struct ScrFields {
    unsigned scrStructure = 0;
    unsigned sdSpec = 0;
    bool dataStatAfterErase = false;  // erased blocks read 0xFF (1) or 0x00 (0)
    unsigned sdSecurity = 0;
    unsigned busWidths = 0;           // bit 0: 1 bit, bit 2: 4 bits
    bool sdSpec3 = false;
    unsigned exSecurity = 0;
    bool sdSpec4 = false;
    unsigned sdSpecX = 0;
    unsigned cmdSupport = 0;          // bit 1: CMD23, bit 0: CMD20

    // "2.00", "3.0x"; empty for a combination no version has.
    std::string version() const;
};

// SD status (ACMD13, 512 bits).
struct SdStatusFields {
    unsigned datBusWidth = 0;          // 0: 1 bit, 2: 4 bits
    bool securedMode = false;
    unsigned sdCardType = 0;
    std::uint32_t protectedArea = 0;
    unsigned speedClass = 0;           // 0..4: class 0, 2, 4, 6, 10
    unsigned performanceMove = 0;      // MB/s
    unsigned auSize = 0;
    unsigned eraseSize = 0;            // AUs per erase
    unsigned eraseTimeout = 0;         // s
    unsigned eraseOffset = 0;          // s
    unsigned uhsSpeedGrade = 0;
    unsigned uhsAuSize = 0;
    unsigned videoSpeedClass = 0;

    // The class number (0, 2, 4, 6, 10); nullopt for a reserved code.
    std::optional<unsigned> speedClassNumber() const;
    // AU_SIZE in bytes; nullopt for 0 (not defined).
    std::optional<std::uint64_t> auBytes() const;
};

// CMD6 status (64 bytes): function groups 1 to 6, index 0 = group 1.
struct SwitchStatus {
    unsigned maxCurrent = 0;               // mA; 0: the switch is refused
    std::array<unsigned, 6> supported{};   // one bit per function
    std::array<unsigned, 6> selected{};    // 0xF: cannot
    unsigned version = 0;                  // data structure version; 1 adds busy status
    std::array<unsigned, 6> busy{};        // version 1 only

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
