// Facts of the MMC standard in SPI mode that both the host side and the
// simulated card rely on: command indexes, tokens, R1 bits.
#pragma once

#include <cstdint>

namespace mmc {

namespace cmd {
inline constexpr std::uint8_t GO_IDLE_STATE = 0;      // CMD0
inline constexpr std::uint8_t SEND_OP_COND = 1;       // CMD1
inline constexpr std::uint8_t SWITCH_FUNC = 6;        // CMD6, SD: 64-byte switch status block
inline constexpr std::uint8_t SEND_IF_COND = 8;       // CMD8, SD 2.0+: answer R7
inline constexpr std::uint8_t SEND_CSD = 9;           // CMD9
inline constexpr std::uint8_t SEND_CID = 10;          // CMD10
inline constexpr std::uint8_t STOP_TRANSMISSION = 12; // CMD12: ends CMD18; R1b after one stuff byte
inline constexpr std::uint8_t SEND_STATUS = 13;       // CMD13, answer R2; ACMD13 SD_STATUS: R2 and a 64-byte block
inline constexpr std::uint8_t SET_BLOCKLEN = 16;      // CMD16
inline constexpr std::uint8_t READ_SINGLE_BLOCK = 17; // CMD17
inline constexpr std::uint8_t READ_MULTIPLE_BLOCK = 18; // CMD18: blocks until CMD12
inline constexpr std::uint8_t SEND_NUM_WR_BLOCKS = 22; // ACMD22, SD: blocks the last write took, a 4-byte block
inline constexpr std::uint8_t SET_WR_BLK_ERASE_COUNT = 23; // ACMD23, SD: blocks to pre-erase before CMD25
inline constexpr std::uint8_t WRITE_BLOCK = 24;       // CMD24
inline constexpr std::uint8_t WRITE_MULTIPLE_BLOCK = 25; // CMD25: blocks with token 0xFC until 0xFD
inline constexpr std::uint8_t ERASE_WR_BLK_START = 32; // CMD32: first block to erase
inline constexpr std::uint8_t ERASE_WR_BLK_END = 33;  // CMD33: last block to erase
inline constexpr std::uint8_t ERASE = 38;             // CMD38: erase the range, R1b
inline constexpr std::uint8_t SD_SEND_OP_COND = 41;   // ACMD41 (after CMD55), SD only
inline constexpr std::uint8_t SEND_SCR = 51;          // ACMD51, SD: the 8-byte SCR
inline constexpr std::uint8_t APP_CMD = 55;           // CMD55: the next command is an ACMD
inline constexpr std::uint8_t READ_OCR = 58;          // CMD58, answer R3
inline constexpr std::uint8_t CRC_ON_OFF = 59;        // CMD59
} // namespace cmd

inline constexpr std::uint8_t kFill = 0xFF;          // sent while only listening; card not answering
inline constexpr std::uint8_t kTokenStart = 0xFE;    // start block token, single-block read and write, CMD18 blocks
inline constexpr std::uint8_t kTokenMultiWrite = 0xFC; // start block token of each CMD25 block
inline constexpr std::uint8_t kTokenStopTran = 0xFD;   // ends a CMD25 stream
inline constexpr std::uint8_t kCmd0Crc = 0x95;       // valid CRC7 + end bit for CMD0 with argument 0
inline constexpr std::uint8_t kNoCrc = 0xFF;         // CRC bits all 1 + end bit; SPI mode does not check it

// Data response token after a written block: xxx0sss1, judged by the low nibble.
inline constexpr std::uint8_t kDataResponseMask = 0x0F;
inline constexpr std::uint8_t kDataAccepted = 0x05;
inline constexpr std::uint8_t kDataCrcError = 0x0B;
inline constexpr std::uint8_t kDataWriteError = 0x0D;

// R1 bits.
namespace r1 {
inline constexpr std::uint8_t kIdle = 0x01;
inline constexpr std::uint8_t kEraseReset = 0x02;
inline constexpr std::uint8_t kIllegalCommand = 0x04;
inline constexpr std::uint8_t kCrcError = 0x08;
inline constexpr std::uint8_t kEraseSeqError = 0x10;
inline constexpr std::uint8_t kAddressError = 0x20;
inline constexpr std::uint8_t kParameterError = 0x40;
} // namespace r1

// SD start-up facts (SD Physical Layer, SPI mode).
inline constexpr std::uint32_t kIfCondArgument = 0x000001AA; // CMD8: VHS 0001 (2.7-3.6 V), pattern 0xAA
inline constexpr std::uint32_t kHcs = 1u << 30;              // ACMD41: host takes high capacity
namespace ocr {
inline constexpr std::uint32_t kPowerUp = 1u << 31; // start-up finished
inline constexpr std::uint32_t kCcs = 1u << 30;     // card capacity status: block addresses
inline constexpr std::uint32_t kVdd27to36 = 0x00FF8000; // bits 23-15
} // namespace ocr

inline constexpr unsigned kBlockSize = 512;

// Register and response bytes are sent most significant first.
inline constexpr std::uint64_t bigEndian(const std::uint8_t* bytes, unsigned n)
{
    std::uint64_t value = 0;
    for (unsigned i = 0; i < n; ++i)
        value = value << 8 | bytes[i];
    return value;
}
inline constexpr unsigned kBlockWithCrc = kBlockSize + 2; // data and its CRC16

} // namespace mmc
