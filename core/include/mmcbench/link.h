// The bit-banged SPI link on the port lines: a shadow of the data register,
// one port write per line change, one status read per bit.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>

#include "mmcbench/pins.h"
#include "mmcbench/port.h"
#include "mmcbench/transport.h"

namespace mmc {

class Link {
public:
    explicit Link(Port& port) : port_(port) {}

    // Any thread: the operation on this link, and every later one, ends at
    // its next byte exchange. A byte already begun is clocked to its end,
    // so the card never sees half a byte.
    void requestStop() { stop_.store(true, std::memory_order_relaxed); }
    bool stopRequested() const { return stop_.load(std::memory_order_relaxed); }

    // Line reset: all three lines low (chip select too), one write of 0.
    void lineReset()
    {
        lineState_ = 0;
        outb(0x00);
    }

    void outb(std::uint8_t value) { port_.writeData(value); }
    std::uint8_t inb() { return port_.readStatus(); }

    void CSlo() { setLine(pins::kChipSelect, false); }
    void CShi() { setLine(pins::kChipSelect, true); }
    void DTlo() { setLine(pins::kMosi, false); }
    void DThi() { setLine(pins::kMosi, true); }
    void CKlo() { setLine(pins::kClock, false); }
    void CKhi() { setLine(pins::kClock, true); }

    // Exchanges one byte, MSB first, SPI mode 0: 8 status reads, 24 writes.
    // The same accesses as DThi/DTlo, CKhi, CKlo would make; the shadow is
    // kept in a local so it is not reloaded after every port call, and
    // stored before each write so it stays right if a write throws.
    // Throws OperationStopped, before any access, once a stop was asked for.
    std::uint8_t sendgetByte(std::uint8_t b)
    {
        if (stop_.load(std::memory_order_relaxed)) [[unlikely]]
            throw OperationStopped();
        std::uint8_t lines = static_cast<std::uint8_t>(lineState_);
        std::uint8_t out = b;
        std::uint8_t in = 0;
        for (int bit = 0; bit < 8; ++bit) {
            in = static_cast<std::uint8_t>(in << 1);
            // Sample MISO while the clock is low, before this bit's data
            // write and rising edge: the card shifted it out on the last
            // falling edge (or when chip select fell).
            if (inb() & pins::kMiso)
                in |= 0x01;
            lines = static_cast<std::uint8_t>((out & 0x80) ? (lines | pins::kMosi) : (lines & ~pins::kMosi));
            write(lines);
            out = static_cast<std::uint8_t>(out << 1);
            write(static_cast<std::uint8_t>(lines | pins::kClock)); // card takes MOSI on the rising edge
            write(lines); // card puts out its next bit after the falling edge
        }
        return in;
    }

    std::uint16_t lineState() const { return lineState_; }
    Port& port() { return port_; }

private:
    // Every call writes, even when the line already has that level: the
    // card sees each write as a change of its lines.
    void setLine(std::uint8_t mask, bool high)
    {
        if (high)
            lineState_ = static_cast<std::uint16_t>(lineState_ | mask);
        else
            lineState_ = static_cast<std::uint16_t>(lineState_ & ~mask);
        outb(static_cast<std::uint8_t>(lineState_ & 0xFF));
    }

    void write(std::uint8_t lines)
    {
        lineState_ = lines;
        outb(lines);
    }

    Port& port_;
    std::uint16_t lineState_ = 0; // shadow of the data register, never read back
    std::atomic<bool> stop_{false}; // a signal only: nothing is handed over through it
};

} // namespace mmc
