// A card that answers whole commands: it collects each six-byte frame the
// host sends with chip select low and queues the reply that reply(index,
// argument) gives (R1 and whatever follows). Between replies it sends 0xFF.
// Good for read flows; it does not model a written data block.
#pragma once

#include <deque>
#include <functional>
#include <vector>

#include "mmcbench/crc.h"
#include "scripted_port.h"

namespace mmc::test {

class FrameCard {
public:
    using Reply = std::function<std::vector<std::uint8_t>(std::uint8_t index, std::uint32_t argument)>;

    explicit FrameCard(ScriptedPort& port, Reply reply) : port_(port), reply_(std::move(reply))
    {
        port_.answer = [this](std::size_t i) { return next(i); };
    }

    struct Frame {
        std::uint8_t index;
        std::uint32_t argument;
        std::uint8_t check = 0; // byte 6: CRC7 and end bit
    };
    std::vector<Frame> frames; // every command received, in order

private:
    std::uint8_t next(std::size_t i)
    {
        if (i > 0 && port_.selectedDuring[i - 1])
            take(port_.sent[i - 1]);
        else if (i > 0)
            frame_.clear(); // deselected: no frame in progress
        if (queue_.empty())
            return 0xFF;
        const std::uint8_t b = queue_.front();
        queue_.pop_front();
        return b;
    }

    void take(std::uint8_t b)
    {
        if (frame_.empty() && (b & 0xC0) != 0x40)
            return; // fill byte or data
        frame_.push_back(b);
        if (frame_.size() < 6)
            return;
        const std::uint32_t arg = static_cast<std::uint32_t>(frame_[1]) << 24 | frame_[2] << 16 | frame_[3] << 8 | frame_[4];
        const std::uint8_t index = frame_[0] & 0x3F;
        frame_.clear();
        frames.push_back({index, arg, frame_[5]});
        queue_.clear();
        queue_.push_back(0xFF); // Ncr: one fill byte before R1
        for (auto r : reply_(index, arg))
            queue_.push_back(r);
    }

    ScriptedPort& port_;
    Reply reply_;
    std::vector<std::uint8_t> frame_;
    std::deque<std::uint8_t> queue_;
};

// R1 0x00, the start token, the block (each byte its address's low byte
// plus offset), and its CRC16.
inline std::vector<std::uint8_t> goodBlock(std::uint8_t offset = 0)
{
    std::vector<std::uint8_t> r = {0x00, 0xFE};
    for (int i = 0; i < 512; ++i)
        r.push_back(static_cast<std::uint8_t>(i + offset));
    const std::uint16_t crc = crc16(r.data() + 2, 512);
    r.push_back(static_cast<std::uint8_t>(crc >> 8));
    r.push_back(static_cast<std::uint8_t>(crc));
    return r;
}

} // namespace mmc::test
