/*
 * Computes the checksums used around card traffic and data: CRC-7 for command frames, CRC-16 and
 * CRC-32 over byte buffers. The two wider ones look up tables built at compile time, so they need
 * no setup call and share no mutable state; CRC-7 works bit by bit. Each call covers a whole
 * buffer from a fixed start value, so results cannot be chained across calls.
 */
#include "mmcbench/crc.h"

#include <array>

namespace mmc {

namespace {

constexpr std::array<std::uint16_t, 256> makeCrc16Table()
{
    std::array<std::uint16_t, 256> table{};
    for (unsigned i = 0; i < 256; ++i) {
        std::uint16_t c = static_cast<std::uint16_t>(i << 8);
        for (int bit = 0; bit < 8; ++bit)
            c = static_cast<std::uint16_t>(c & 0x8000 ? (c << 1) ^ 0x1021 : c << 1);
        table[i] = c;
    }
    return table;
}

constexpr auto kCrc16Table = makeCrc16Table();

// Slicing by eight: table k gives a byte's share of the CRC when k more
// bytes follow it, so eight bytes cost eight lookups and no shifts between.
constexpr std::array<std::array<std::uint16_t, 256>, 8> makeCrc16Slices()
{
    std::array<std::array<std::uint16_t, 256>, 8> t{};
    t[0] = makeCrc16Table();
    // Each table carries the previous one through one more zero byte, so the tables must be filled
    // in rising order of k.
    for (unsigned k = 1; k < 8; ++k)
        for (unsigned i = 0; i < 256; ++i)
            t[k][i] = static_cast<std::uint16_t>(t[k - 1][i] << 8 ^ t[0][t[k - 1][i] >> 8]);
    return t;
}

constexpr auto kCrc16Slices = makeCrc16Slices();

constexpr std::array<std::uint32_t, 256> makeCrc32Table()
{
    std::array<std::uint32_t, 256> table{};
    for (std::uint32_t i = 0; i < 256; ++i) {
        std::uint32_t c = i;
        for (int bit = 0; bit < 8; ++bit)
            c = c & 1 ? (c >> 1) ^ 0xEDB88320u : c >> 1;
        table[i] = c;
    }
    return table;
}

constexpr auto kCrc32Table = makeCrc32Table();

} // namespace

std::uint8_t crc7(const std::uint8_t* data, std::size_t length)
{
    std::uint8_t crc = 0;
    for (std::size_t i = 0; i < length; ++i) {
        std::uint8_t byte = data[i];
        for (int bit = 0; bit < 8; ++bit) {
            crc = static_cast<std::uint8_t>(crc << 1);
            // After the shift, bit 7 holds the bit just pushed out of the 7-bit remainder; it is
            // compared with the next data bit, highest first.
            if ((byte ^ crc) & 0x80)
                crc ^= 0x09;
            byte = static_cast<std::uint8_t>(byte << 1);
        }
    }
    return crc & 0x7F;
}

std::uint16_t crc16(const std::uint8_t* data, std::size_t length)
{
    std::uint16_t crc = 0;
    std::size_t i = 0;
    // The running CRC is two bytes wide, so it is mixed into only the first two of each eight
    // bytes. The loop below takes the remaining zero to seven.
    for (; i + 8 <= length; i += 8) {
        const auto& t = kCrc16Slices;
        crc = static_cast<std::uint16_t>(
            t[7][(crc >> 8 ^ data[i]) & 0xFF] ^ t[6][(crc ^ data[i + 1]) & 0xFF] ^ t[5][data[i + 2]] ^
            t[4][data[i + 3]] ^ t[3][data[i + 4]] ^ t[2][data[i + 5]] ^ t[1][data[i + 6]] ^ t[0][data[i + 7]]);
    }
    for (; i < length; ++i)
        crc = static_cast<std::uint16_t>(crc << 8 ^ kCrc16Table[(crc >> 8 ^ data[i]) & 0xFF]);
    return crc;
}

std::uint8_t frameCrc(const std::uint8_t* firstFive)
{
    // The CRC fills the upper seven bits and the end bit is 1: CMD0 with a zero argument gives
    // 0x4A, sent as 0x95.
    return static_cast<std::uint8_t>(crc7(firstFive, 5) << 1 | 1);
}

std::uint32_t crc32(const std::uint8_t* data, std::size_t length)
{
    std::uint32_t crc = 0xFFFFFFFFu;
    for (std::size_t i = 0; i < length; ++i)
        crc = kCrc32Table[(crc ^ data[i]) & 0xFF] ^ (crc >> 8);
    return crc ^ 0xFFFFFFFFu;
}

} // namespace mmc
