// What the card's registers mean: CSD, CID, OCR and the R2 status, as
// lines for the log. Pure functions.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace mmc {

// CSD (16 bytes, MSB first as the card sends it).
std::vector<std::string> describeCSD(std::span<const std::uint8_t, 16> csd);
// CID (16 bytes).
std::vector<std::string> describeCID(std::span<const std::uint8_t, 16> cid);
// OCR (32 bits).
std::vector<std::string> describeOCR(std::uint32_t ocr);
// R2 status: R1 and the second byte.
std::vector<std::string> describeStatus(std::uint8_t r1, std::uint8_t second);

} // namespace mmc
