// What the card's registers mean: CSD, CID, OCR and the R2 status, as
// lines for the log. Pure functions; register layouts of MMC 3.x, bit 127
// being the top bit of the first byte sent.
#pragma once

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
