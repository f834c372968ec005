// A small card on the port for the window tests: it decodes the frames the
// host clocks out (MOSI on the rising edge of SCK, chip select low) and
// answers CMD0, CMD1, CMD9 and CMD17 as a started MMC does (CMD55 illegal). Every block reads
// as blockByte(address, i). It also notes on which thread each access ran,
// and can hold the worker at a port access (Gate) while the test looks on.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <vector>

#include <QCoreApplication>
#include <QThread>

#include "mmcbench/crc.h"
#include "mmcbench/mmc.h"
#include "mmcbench/pins.h"
#include "mmcbench/port.h"

namespace mmc::test {

inline std::uint8_t blockByte(std::uint32_t address, unsigned i)
{
    return static_cast<std::uint8_t>(i * 7 + (address >> 9));
}

// Holds every port access while closed; the wait is bounded so that an
// operation run on the GUI thread by mistake fails the test, not hangs it.
class Gate {
public:
    void close()
    {
        std::lock_guard lock(m_);
        open_ = false;
    }
    void open()
    {
        std::lock_guard lock(m_);
        open_ = true;
        cv_.notify_all();
    }
    void pass()
    {
        std::unique_lock lock(m_);
        if (open_)
            return;
        ++waiting_;
        cv_.notify_all();
        cv_.wait_for(lock, std::chrono::seconds(5), [this] { return open_; });
        --waiting_;
    }
    // True once an access is held at the gate.
    bool waitForWaiter(std::chrono::milliseconds timeout = std::chrono::seconds(5))
    {
        std::unique_lock lock(m_);
        return cv_.wait_for(lock, timeout, [this] { return waiting_ > 0; });
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    bool open_ = true;
    int waiting_ = 0;
};

class FakeCard final : public Port {
public:
    bool present = true; // false: MISO rests high, every byte reads 0xFF
    Gate* gate = nullptr;

    void writeData(std::uint8_t value) override
    {
        noteAccess();
        ++writeCount;
        if (writes.size() < kKeptWrites)
            writes.push_back(value);
        if (value & pins::kChipSelect) { // deselected: the card lets go of MISO
            queue_.clear();
            frame_.clear();
            bits_ = 0;
            out_ = kFill;
        } else if ((value & pins::kClock) && !(last_ & pins::kClock)) {
            shift_ = static_cast<std::uint8_t>(shift_ << 1 | ((value & pins::kMosi) ? 1 : 0));
            if (++bits_ == 8) {
                bits_ = 0;
                received(shift_);
                out_ = queue_.empty() ? kFill : queue_.front();
                if (!queue_.empty())
                    queue_.pop_front();
            }
        }
        last_ = value;
    }

    std::uint8_t readStatus() override
    {
        noteAccess();
        ++readCount;
        if (!present)
            return pins::kMiso;
        return ((out_ >> (7 - bits_)) & 1) ? pins::kMiso : 0x00;
    }

    // How many frames with this command index the card has seen.
    unsigned commands(std::uint8_t index) const
    {
        unsigned n = 0;
        for (auto c : commands_)
            n += c == index;
        return n;
    }

    static constexpr std::size_t kKeptWrites = 4096;
    std::vector<std::uint8_t> writes;       // the first values written to the data register
    std::size_t writeCount = 0;
    std::size_t readCount = 0;
    std::atomic<unsigned> guiThreadAccesses{0};

private:
    void noteAccess()
    {
        if (gate)
            gate->pass();
        if (QThread::currentThread() == QCoreApplication::instance()->thread())
            ++guiThreadAccesses;
    }

    void received(std::uint8_t byte)
    {
        if (frame_.empty() && (byte & 0xC0) != 0x40)
            return; // not a start bit 0, transmission bit 1: a fill byte or data
        frame_.push_back(byte);
        if (frame_.size() < 6)
            return;
        const std::uint8_t index = frame_[0] & 0x3F;
        const std::uint32_t argument = static_cast<std::uint32_t>(frame_[1]) << 24 |
                                       static_cast<std::uint32_t>(frame_[2]) << 16 |
                                       static_cast<std::uint32_t>(frame_[3]) << 8 | frame_[4];
        frame_.clear();
        commands_.push_back(index);
        queue_.push_back(kFill); // one byte of Ncr
        switch (index) {
        case cmd::GO_IDLE_STATE: queue_.push_back(0x01); break;
        case cmd::READ_SINGLE_BLOCK:
            queue_.push_back(0x00);
            queue_.push_back(kTokenStart);
        {
            std::uint8_t block[kBlockSize];
            for (unsigned i = 0; i < kBlockSize; ++i)
                queue_.push_back(block[i] = blockByte(argument, i));
            const std::uint16_t crc = crc16(block, kBlockSize);
            queue_.push_back(static_cast<std::uint8_t>(crc >> 8));
            queue_.push_back(static_cast<std::uint8_t>(crc));
            break;
        }
        case cmd::APP_CMD: queue_.push_back(r1::kIllegalCommand); break; // an MMC
        case cmd::SEND_CSD: { // an MMC's: READ_BL_LEN 512, its CRC7 and CRC16
            std::uint8_t csd[16] = {};
            csd[5] = 9;
            csd[15] = static_cast<std::uint8_t>(crc7(csd, 15) << 1 | 1);
            queue_.push_back(0x00);
            queue_.push_back(kTokenStart);
            queue_.insert(queue_.end(), csd, csd + 16);
            const std::uint16_t crc = crc16(csd, 16);
            queue_.push_back(static_cast<std::uint8_t>(crc >> 8));
            queue_.push_back(static_cast<std::uint8_t>(crc));
            break;
        }
        default: queue_.push_back(0x00); break;
        }
    }

    std::deque<std::uint8_t> queue_;
    std::vector<std::uint8_t> frame_;
    std::vector<std::uint8_t> commands_;
    std::uint8_t last_ = 0;
    std::uint8_t shift_ = 0;
    unsigned bits_ = 0;
    std::uint8_t out_ = kFill;
};

} // namespace mmc::test
