// CRC7 and CRC16 against published vectors and a plain long division.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "mmcbench/crc.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Polynomial division over the message bits followed by `width` zero bits;
// the remainder is the CRC (initial 0, no reflection, no final XOR).
std::uint32_t longDivision(const Bytes& data, std::uint32_t poly, unsigned width)
{
    std::vector<int> bits;
    for (const auto byte : data)
        for (int i = 7; i >= 0; --i)
            bits.push_back(byte >> i & 1);
    bits.insert(bits.end(), width, 0);
    // poly without its top term: the x^width bit is implicit
    for (std::size_t i = 0; i + width < bits.size(); ++i) {
        if (!bits[i])
            continue;
        for (unsigned j = 0; j < width; ++j)
            bits[i + 1 + j] ^= static_cast<int>(poly >> (width - 1 - j) & 1);
    }
    std::uint32_t rem = 0;
    for (std::size_t i = bits.size() - width; i < bits.size(); ++i)
        rem = rem << 1 | static_cast<std::uint32_t>(bits[i]);
    return rem;
}

Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

TEST(Crc7, KnownFrames)
{
    struct Case {
        Bytes frame;
        std::uint8_t crc;
        const char* what;
    };
    const Case cases[] = {
        {{0x40, 0x00, 0x00, 0x00, 0x00}, 0x4A, "CMD0, the 0x95 of every SPI start-up"},
        {{0x51, 0x00, 0x00, 0x00, 0x00}, 0x2A, "CMD17 with argument 0"},
        {{0x48, 0x00, 0x00, 0x01, 0xAA}, 0x43, "CMD8 with argument 0x1AA, the 0x87"},
        {{}, 0x00, "nothing"},
        {{0x00}, 0x00, "one zero byte"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(mmc::crc7(c.frame.data(), c.frame.size()), c.crc) << c.what;
}

TEST(Crc16, KnownVectors)
{
    struct Case {
        Bytes data;
        std::uint16_t crc;
        const char* what;
    };
    const Case cases[] = {
        {text("123456789"), 0x31C3, "XModem check value"},
        {Bytes(512, 0xFF), 0x7FA1, "an erased block"},
        {Bytes(512, 0x00), 0x0000, "a zeroed block"},
        {{}, 0x0000, "nothing"},
        {text("A"), 0x58E5, "one byte"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(mmc::crc16(c.data.data(), c.data.size()), c.crc) << c.what;
}

TEST(Crc32, KnownVectors)
{
    struct Case {
        Bytes data;
        std::uint32_t crc;
        const char* what;
    };
    const Case cases[] = {
        {text("123456789"), 0xCBF43926, "CRC-32 check value"},
        {Bytes(512, 0x00), 0xB2AA7578, "a zeroed block"},
        {Bytes(512, 0xFF), 0xBD7BC39F, "an erased block"},
        {{}, 0x00000000, "nothing"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(mmc::crc32(c.data.data(), c.data.size()), c.crc) << c.what;
}

TEST(Crc, MatchesLongDivisionOnRandomData)
{
    std::mt19937 rng(20240601);
    std::uniform_int_distribution<int> byte(0, 255);
    for (std::size_t length : {1u, 2u, 5u, 15u, 16u, 17u, 63u, 512u, 514u}) {
        for (int round = 0; round < 8; ++round) {
            Bytes data(length);
            for (auto& b : data)
                b = static_cast<std::uint8_t>(byte(rng));
            EXPECT_EQ(mmc::crc7(data.data(), data.size()), longDivision(data, 0x09, 7)) << length;
            EXPECT_EQ(mmc::crc16(data.data(), data.size()), longDivision(data, 0x1021, 16)) << length;
        }
    }
}

// A frame followed by its own CRC divides evenly: what the card checks.
TEST(Crc7, FrameWithItsCrcLeavesNoRemainder)
{
    const Bytes frame{0x49, 0x00, 0x12, 0x34, 0x00};
    const std::uint8_t crc = mmc::crc7(frame.data(), frame.size());
    ASSERT_NE(crc, 0);
    Bytes sent = frame;
    sent.push_back(static_cast<std::uint8_t>(crc << 1)); // CRC7 in bits 7..1, as in the frame's last byte
    EXPECT_EQ(mmc::crc7(sent.data(), sent.size()), 0);
    sent[2] ^= 0x10;
    EXPECT_NE(mmc::crc7(sent.data(), sent.size()), 0);
}

} // namespace

TEST(FrameCrc, GivesTheStandardsCheckBytes)
{
    struct Case {
        std::array<std::uint8_t, 5> frame;
        std::uint8_t check;
    };
    // CMD0 arg 0, CMD8 arg 0x1AA, CMD55 arg 0 and ACMD41 with HCS: the check
    // bytes every SD driver sends as constants.
    const Case cases[] = {
        {{0x40, 0x00, 0x00, 0x00, 0x00}, 0x95},
        {{0x48, 0x00, 0x00, 0x01, 0xAA}, 0x87},
        {{0x77, 0x00, 0x00, 0x00, 0x00}, 0x65},
        {{0x69, 0x40, 0x00, 0x00, 0x00}, 0x77},
    };
    for (const auto& c : cases)
        EXPECT_EQ(mmc::frameCrc(c.frame.data()), c.check) << int(c.frame[0] & 0x3F);
}
