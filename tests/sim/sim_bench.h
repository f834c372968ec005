// Shared by the simulated card's tests: the card behind a real link, a host
// card protocol on top, independent check codes and a scratch directory.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "mmcbench/card.h"
#include "mmcbench/screen.h"
#include "mmcbench/sim_card.h"

namespace mmc::sim::test {

// The family as the option card= spells it.
inline const char* name(CardFamily f)
{
    switch (f) {
    case CardFamily::mmc: return "mmc";
    case CardFamily::sdv1: return "sdv1";
    case CardFamily::sdsc: return "sdsc";
    case CardFamily::sdhc: return "sdhc";
    case CardFamily::sdxc: return "sdxc";
    }
    return "?";
}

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

// CSD or CID: its last byte is the CRC7 of the 15 before it and the end bit.
inline void expectCrc7(const std::vector<std::uint8_t>& reg, const char* name)
{
    ASSERT_EQ(reg.size(), 16u) << name;
    EXPECT_EQ(reg[15] >> 1, slowCrc7(reg.data(), 15)) << name;
    EXPECT_EQ(reg[15] & 1, 1) << name << ": end bit";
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

// Bits [high : high - width + 1] of a register or status block as sent,
// its top bit first.
inline std::uint64_t bitsOf(const std::vector<std::uint8_t>& reg, unsigned high, unsigned width)
{
    std::uint64_t v = 0;
    for (unsigned bit = high + 1 - width; bit <= high; ++bit) {
        const std::size_t byte = reg.size() - 1 - bit / 8;
        v |= static_cast<std::uint64_t>((reg[byte] >> (bit % 8)) & 1u) << (bit - (high + 1 - width));
    }
    return v;
}

// The card driven through one of its two fronts: the port lines (a Link,
// as the bit-banged transports) or the byte front (as byte transports).
// Both start selected, as after the line reset. Every byte the host got
// is kept, so two runs can be compared byte for byte.
class Host {
public:
    Host(const SimOptions& options, bool byteFront)
    {
        if (byteFront) {
            card_ = std::make_unique<SimCard>(options);
            card_->select();
        } else {
            bench_ = std::make_unique<SimBench>(options);
        }
    }
    SimCard& card() { return bench_ ? bench_->card : *card_; }

    // From here on the host undoes noise=N as the card's doc comment
    // counts it: while selected, one count of clock periods for each wire,
    // every N-th bit of each flipped. Right only if the card counts so.
    void cancelNoise(std::uint32_t n) { noise_ = n; }

    void select()
    {
        selected_ = true;
        if (bench_)
            bench_->link.CSlo();
        else
            card_->select();
    }
    void deselect()
    {
        selected_ = false;
        if (bench_)
            bench_->link.CShi();
        else
            card_->deselect();
    }
    std::vector<std::uint8_t> send(const std::vector<std::uint8_t>& out)
    {
        std::vector<std::uint8_t> got;
        for (const auto b : out) {
            const std::uint8_t flips = selected_ ? noiseFlips() : 0;
            const auto sent = static_cast<std::uint8_t>(b ^ flips);
            got.push_back(static_cast<std::uint8_t>((bench_ ? bench_->link.sendgetByte(sent) : card_->exchange(sent)) ^
                                                    flips));
            if (selected_)
                periods_ += 8;
        }
        miso.insert(miso.end(), got.begin(), got.end());
        return got;
    }
    std::vector<std::uint8_t> listen(std::size_t n) { return send(std::vector<std::uint8_t>(n, kFill)); }
    std::uint8_t byte() { return listen(1)[0]; }

    std::vector<std::uint8_t> miso; // every byte the host got, in order

private:
    // Bit b of the next byte goes in period 8 - b after those counted.
    std::uint8_t noiseFlips() const
    {
        std::uint8_t mask = 0;
        for (unsigned bit = 0; noise_ != 0 && bit < 8; ++bit)
            if ((periods_ + 8 - bit) % noise_ == 0)
                mask |= static_cast<std::uint8_t>(1u << bit);
        return mask;
    }

    std::unique_ptr<SimBench> bench_;
    std::unique_ptr<SimCard> card_;
    bool selected_ = true;
    std::uint32_t noise_ = 0;
    std::uint64_t periods_ = 0; // counted only while selected, as the card does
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
