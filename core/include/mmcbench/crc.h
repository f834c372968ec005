// Check codes of the MMC standard.
#pragma once

#include <cstddef>
#include <cstdint>

namespace mmc {

// CRC7, polynomial x^7 + x^3 + 1, initial 0; the 7-bit value (not shifted).
std::uint8_t crc7(const std::uint8_t* data, std::size_t length);
// Byte 6 of a command frame: CRC7 of bytes 1-5 shifted left, end bit 1.
std::uint8_t frameCrc(const std::uint8_t* firstFive);
// CRC16-CCITT (XModem): polynomial 0x1021, initial 0, no reflection.
std::uint16_t crc16(const std::uint8_t* data, std::size_t length);
// CRC-32 as gzip and Ethernet have it: polynomial 0x04C11DB7 reflected,
// initial and final 0xFFFFFFFF.
std::uint32_t crc32(const std::uint8_t* data, std::size_t length);

} // namespace mmc
