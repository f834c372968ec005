// Passes every access on to another port and keeps the byte exchanges made
// with chip select low, as the host saw them. Given the simulated card's
// noise=N it knows, from the same counts (one a clock period on each wire
// while selected, every N-th bit of each flipped), which bits each exchange
// had flipped: the same bits on MISO and MOSI. It also splits the
// exchanges into command transactions and decodes what a block read served.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "mmcbench/crc.h"
#include "mmcbench/mmc.h"
#include "mmcbench/pins.h"
#include "mmcbench/port.h"

namespace mmc::test {

class WireWatch final : public Port {
public:
    struct Exchange {
        std::uint8_t sent;     // the host's byte
        std::uint8_t got;      // the byte the host sampled
        std::uint8_t mosiFlip; // bits the card took inverted
        std::uint8_t misoFlip; // bits the host sampled inverted
    };

    // A command frame and everything after it up to the next frame.
    struct Transaction {
        std::size_t at;          // exchange index of the frame's first byte
        std::uint8_t index;      // as sent
        std::uint32_t argument;  // as sent
        std::uint32_t taken;     // as the card took it
        bool frameDamaged;       // a MOSI flip in the frame
        std::vector<std::uint8_t> answer; // what the host sampled after the frame
    };

    // What a CMD17 answer gave the host: R1, the start token, the block.
    struct Served {
        bool delivered = false; // R1 0x00 or 0xFE, then the start token: the block followed
        std::size_t first = 0;  // index in the answer of the block's first byte
        std::array<std::uint8_t, kBlockWithCrc> bytes{};
        std::uint16_t crcSent() const
        {
            return static_cast<std::uint16_t>(bytes[kBlockSize] << 8 | bytes[kBlockSize + 1]);
        }
        std::uint16_t crcData() const { return crc16(bytes.data(), kBlockSize); }
        bool crcAgrees() const { return crcSent() == crcData(); }
    };

    WireWatch(Port& inner, std::uint64_t noise) : inner_(inner), noise_(noise) {}

    void writeData(std::uint8_t value) override
    {
        if ((value & pins::kClock) && !(last_ & pins::kClock)) {
            mosi_ = static_cast<std::uint8_t>(mosi_ << 1 | ((value & pins::kMosi) ? 1 : 0));
            if (++bits_ == 8)
                endByte(!(value & pins::kChipSelect));
        }
        last_ = value;
        inner_.writeData(value);
    }

    std::uint8_t readStatus() override
    {
        const std::uint8_t s = inner_.readStatus();
        miso_ = static_cast<std::uint8_t>(miso_ << 1 | ((s & pins::kMiso) ? 1 : 0)); // one read a bit
        return s;
    }

    // Bits the card has counted so far on each wire.
    std::uint64_t counted() const { return 8 * exchanges.size(); }

    // Frames from exchange `from` on. A written block (after CMD24's start
    // token) is skipped, so its bytes are not taken for frames.
    std::vector<Transaction> transactions(std::size_t from = 0) const
    {
        std::vector<Transaction> out;
        std::size_t i = from;
        while (i < exchanges.size() && !isFrameStart(exchanges[i].sent))
            ++i;
        while (i + 6 <= exchanges.size()) {
            Transaction t{i, static_cast<std::uint8_t>(exchanges[i].sent & 0x3F), 0, 0, false, {}};
            for (std::size_t k = 1; k < 5; ++k) {
                t.argument = t.argument << 8 | exchanges[i + k].sent;
                t.taken = t.taken << 8 | static_cast<std::uint8_t>(exchanges[i + k].sent ^ exchanges[i + k].mosiFlip);
            }
            for (std::size_t k = 0; k < 6; ++k)
                t.frameDamaged = t.frameDamaged || exchanges[i + k].mosiFlip != 0;
            std::size_t j = i + 6;
            for (; j < exchanges.size() && !isFrameStart(exchanges[j].sent); ++j) {
                t.answer.push_back(exchanges[j].got);
                if (t.index == cmd::WRITE_BLOCK && exchanges[j].sent == kTokenStart)
                    j += kBlockWithCrc; // the block and its CRC16 are data, not frames
            }
            out.push_back(std::move(t));
            i = j;
        }
        return out;
    }

    // The host's reading of a CMD17 answer: R1 within 100 bytes, the start
    // token within 1000, then 514 bytes.
    static Served served(const Transaction& t)
    {
        Served s;
        std::size_t i = 0;
        auto firstNotFill = [&](unsigned limit) {
            std::uint8_t b = kFill;
            for (unsigned n = 0; n < limit && b == kFill && i < t.answer.size(); ++n)
                b = t.answer[i++];
            return b;
        };
        const std::uint8_t r1 = firstNotFill(100);
        if (r1 != 0x00 && r1 != kTokenStart)
            return s;
        if (firstNotFill(1000) != kTokenStart || i + kBlockWithCrc > t.answer.size())
            return s;
        s.delivered = true;
        s.first = i;
        for (auto& b : s.bytes)
            b = t.answer[i++];
        return s;
    }

    std::vector<Exchange> exchanges; // chip select low only

private:
    static bool isFrameStart(std::uint8_t b) { return (b & 0xC0) == 0x40; }

    void endByte(bool selected)
    {
        bits_ = 0;
        if (!selected)
            return;
        // Counted bit k of this exchange (1..8) on each wire: bit 8 - k.
        Exchange e{mosi_, miso_, 0, 0};
        const std::uint64_t before = counted();
        for (unsigned k = 1; noise_ != 0 && k <= 8; ++k)
            if ((before + k) % noise_ == 0) {
                const auto bit = static_cast<std::uint8_t>(1u << (8 - k));
                e.misoFlip |= bit;
                e.mosiFlip |= bit;
            }
        exchanges.push_back(e);
    }

    Port& inner_;
    std::uint64_t noise_;
    std::uint8_t last_ = 0;
    std::uint8_t mosi_ = 0;
    std::uint8_t miso_ = 0;
    unsigned bits_ = 0;
};

} // namespace mmc::test
