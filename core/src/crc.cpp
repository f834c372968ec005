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

} // namespace

std::uint8_t crc7(const std::uint8_t* data, std::size_t length)
{
    std::uint8_t crc = 0;
    for (std::size_t i = 0; i < length; ++i) {
        std::uint8_t byte = data[i];
        for (int bit = 0; bit < 8; ++bit) {
            crc = static_cast<std::uint8_t>(crc << 1);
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
    for (std::size_t i = 0; i < length; ++i)
        crc = static_cast<std::uint16_t>(crc << 8 ^ kCrc16Table[(crc >> 8 ^ data[i]) & 0xFF]);
    return crc;
}

std::uint8_t frameCrc(const std::uint8_t* firstFive)
{
    return static_cast<std::uint8_t>(crc7(firstFive, 5) << 1 | 1);
}

} // namespace mmc
