// A port that plays a card answer by answer: the n-th byte exchange gets
// the byte that answer(n) gives, bit by bit on the status reads. It records
// every data write and decodes what the host sent on the rising edges.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "mmcbench/pins.h"
#include "mmcbench/port.h"

namespace mmc::test {

class ScriptedPort : public Port {
public:
    // answer(exchange index, bytes sent so far) -> byte the card sends.
    std::function<std::uint8_t(std::size_t)> answer = [](std::size_t) -> std::uint8_t { return 0xFF; };

    void writeData(std::uint8_t value) override
    {
        writes.push_back(value);
        const bool rising = (value & pins::kClock) && !(last_ & pins::kClock);
        if (rising) {
            shift_ = static_cast<std::uint8_t>(shift_ << 1 | ((value & pins::kMosi) ? 1 : 0));
            if (++bits_ == 8) {
                sent.push_back(shift_);
                selectedDuring.push_back(!(value & pins::kChipSelect));
                bits_ = 0;
            }
        }
        last_ = value;
    }

    std::uint8_t readStatus() override
    {
        const std::size_t exchange = reads / 8;
        const unsigned bit = 7 - static_cast<unsigned>(reads % 8);
        ++reads;
        if (exchange != cachedIndex_) {
            cached_ = answer(exchange);
            cachedIndex_ = exchange;
        }
        return ((cached_ >> bit) & 1) ? pins::kMiso : 0x00;
    }

    std::size_t exchanges() const { return sent.size(); }
    std::uint8_t lastWrite() const { return last_; }

    std::vector<std::uint8_t> writes;
    std::size_t reads = 0;
    std::vector<std::uint8_t> sent;          // bytes the host clocked out
    std::vector<bool> selectedDuring;        // chip select low at the byte's last rising edge

private:
    std::uint8_t last_ = 0;
    std::uint8_t shift_ = 0;
    unsigned bits_ = 0;
    std::size_t cachedIndex_ = SIZE_MAX;
    std::uint8_t cached_ = 0xFF;
};

// Answers from a list of bytes, then fill.
inline std::function<std::uint8_t(std::size_t)> bytesThenFill(std::vector<std::uint8_t> bytes,
                                                              std::uint8_t fill = 0xFF)
{
    return [bytes = std::move(bytes), fill](std::size_t i) { return i < bytes.size() ? bytes[i] : fill; };
}

} // namespace mmc::test
