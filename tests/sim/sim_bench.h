// Shared by the simulated card's tests: the card behind a real link, a host
// card protocol on top, independent check codes and a scratch directory.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <unistd.h>

#include "mmcbench/card.h"
#include "mmcbench/screen.h"
#include "mmcbench/sim_card.h"

namespace mmc::sim::test {

// Bit by bit, straight from the polynomials, to check the card's codes
// against something other than core's crc7/crc16.
inline std::uint8_t slowCrc7(const std::uint8_t* data, std::size_t n)
{
    unsigned crc = 0;
    for (std::size_t i = 0; i < n; ++i)
        for (int bit = 7; bit >= 0; --bit) {
            const unsigned feedback = (crc >> 6 ^ data[i] >> bit) & 1;
            crc = crc << 1 & 0x7F;
            if (feedback)
                crc ^= 0x09; // x^7 + x^3 + 1
        }
    return static_cast<std::uint8_t>(crc);
}

inline std::uint16_t slowCrc16(const std::uint8_t* data, std::size_t n)
{
    unsigned crc = 0;
    for (std::size_t i = 0; i < n; ++i) {
        crc ^= static_cast<unsigned>(data[i]) << 8;
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 0x8000 ? crc << 1 ^ 0x1021 : crc << 1) & 0xFFFF; // x^16 + x^12 + x^5 + 1
    }
    return static_cast<std::uint16_t>(crc);
}

// The card behind the link, as the program drives it.
struct SimBench {
    explicit SimBench(const SimOptions& options = {}) : card(options) { link.lineReset(); }

    // Sends the bytes and returns what the card sent during them.
    std::vector<std::uint8_t> send(const std::vector<std::uint8_t>& bytes)
    {
        std::vector<std::uint8_t> got;
        for (auto b : bytes)
            got.push_back(link.sendgetByte(b));
        return got;
    }
    std::vector<std::uint8_t> listen(std::size_t n) { return send(std::vector<std::uint8_t>(n, kFill)); }
    // A six-byte frame with chip select low; the card must stay silent during it.
    void frame(std::uint8_t index, std::uint32_t argument, std::uint8_t crc = kNoCrc)
    {
        link.CSlo();
        send({static_cast<std::uint8_t>(0x40 | index), static_cast<std::uint8_t>(argument >> 24),
              static_cast<std::uint8_t>(argument >> 16), static_cast<std::uint8_t>(argument >> 8),
              static_cast<std::uint8_t>(argument), crc});
    }
    // Power-up clocks, then CMD0 with its valid CRC: SPI mode, idle.
    void toSpi()
    {
        link.CShi();
        listen(10);
        frame(cmd::GO_IDLE_STATE, 0, kCmd0Crc);
        listen(2);
    }
    void toReady()
    {
        toSpi();
        for (int i = 0; i < 100; ++i) {
            frame(cmd::SEND_OP_COND, 0);
            if (listen(2)[1] == 0x00)
                return;
        }
    }

    SimCard card;
    Link link{card};
    ScreenModel screen;
    Card host{link};
};

inline std::vector<std::uint8_t> bytes(std::initializer_list<int> list)
{
    std::vector<std::uint8_t> v;
    for (int b : list)
        v.push_back(static_cast<std::uint8_t>(b));
    return v;
}

// A directory of its own for image files, removed afterwards.
struct ScratchDir {
    ScratchDir()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "mmc-sim-XXXXXX").string();
        path = ::mkdtemp(pattern.data());
    }
    ~ScratchDir()
    {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
    std::string file(const std::string& name) const { return (path / name).string(); }
    std::filesystem::path path;
};

} // namespace mmc::sim::test
