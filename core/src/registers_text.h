// Texts the register listings share: numbers, sizes, rates, names as sent.
#pragma once

#include <cstdint>
#include <string>

namespace mmc::registers_text {

std::string hex(std::uint64_t value, int digits); // "0x1A"
std::string onOff(bool on);
std::string yesNo(bool yes);
// 26000 -> "26 Mbit/s", 1200 -> "1.2 Mbit/s", 130 -> "130 kbit/s".
std::string rateText(std::uint32_t kbit);
// "32 MiB" when whole, else "" (bytes and blocks are shown anyway).
std::string sizeText(std::uint64_t bytes);
// Quoted so trailing spaces show; anything outside printable ASCII as \xNN.
std::string quoted(const std::string& text);

} // namespace mmc::registers_text
