// Wiring of the MMC card to the PC parallel port (DB-25), SPI mode 0, MSB first.
//
//  port bit      DB-25 pin  dir  card signal            inverted
//  data bit 0    2  (D0)    out  chip select, active low  no
//  data bit 1    3  (D1)    out  MOSI, data to the card   no
//  data bit 2    4  (D2)    out  SCK, clock               no
//  data bit 3-7  5-9        out  unused, always low
//  status bit 4  13 (SLCT)  in   MISO, data from the card no (BUSY, bit 7, would be)
//  ground        18-25           card ground
#pragma once

#include <cstdint>

namespace mmc::pins {

inline constexpr std::uint8_t kChipSelect = 0x01; // data bit 0, pin 2, high = card not selected
inline constexpr std::uint8_t kMosi = 0x02;       // data bit 1, pin 3
inline constexpr std::uint8_t kClock = 0x04;      // data bit 2, pin 4, rests low
inline constexpr std::uint8_t kMiso = 0x10;       // status bit 4, pin 13 (Select)

} // namespace mmc::pins
