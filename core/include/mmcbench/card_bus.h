// What the card protocol says to a byte transport: select, deselect, send
// bytes, clock fill bytes, read bytes, and one bounded wait. Bytes whose
// answer nobody needs are queued and go out with the next exchange that
// needs one (or at the next chip-select change), so a byte transport sees a
// frame and its answer as one exchange. A wait may clock fill bytes beyond
// the byte it waits for (never data) and keeps them as the start of what
// follows. With a read-ahead of 0 (the bit-banged link) every byte goes out
// one at a time, in the order the protocol asked, so the wire is unchanged.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "mmcbench/mmc.h"
#include "mmcbench/transport.h"

namespace mmc {

class CardBus {
public:
    explicit CardBus(SpiTransport& transport) : t_(transport) {}

    void select();
    void deselect();
    void send(std::uint8_t byte);
    void send(const std::uint8_t* bytes, std::size_t n);
    // n fill bytes whose answer is not needed.
    void fill(std::size_t n);
    // n fill bytes and what the card sent during them.
    void read(std::uint8_t* into, std::size_t n);
    std::uint8_t read();

    struct Waited {
        std::uint8_t byte; // the first byte other than the awaited value, or the value when none came
        std::size_t count; // bytes the wait read, that byte included
        bool found() const { return count != 0 && byte != value; }
        std::uint8_t value;
    };
    // Reads fill bytes while the card sends `value`, at most `limit` of them.
    // `then` is how many bytes the caller will read right after the byte
    // found: a byte transport clocks them in the same exchange.
    Waited waitWhile(std::uint8_t value, std::size_t limit, std::size_t then = 0);
    // Reads fill bytes while the card sends bytes with bit 7 set (fill bytes
    // or damage, never R1), at most `limit`; byte 0xFF when no R1 came.
    Waited waitForR1(std::size_t limit, std::size_t then = 0);

    // With fewer than atLeast answers at hand, clocks fill bytes up to upTo
    // of them in one exchange, whatever the read-ahead: a multi-block read's stream.
    void prefetch(std::size_t atLeast, std::size_t upTo);

    // Bytes clocked so far, read-ahead included: the wire time of a wait
    // on a transport with a clock.
    std::uint64_t clocked() const { return clocked_; }
    // Answers clocked ahead and never read, so far (thrown away, or still
    // waiting): wire time past the byte the protocol stopped at.
    std::uint64_t overshoot() const { return dropped_ + (ahead_.size() - aheadAt_); }
    SpiTransport& transport() { return t_; }

    // Sends what is queued now.
    void flush();

private:
    // Clocks the queue and n fill bytes; the answers to the fills follow
    // what is still unread in ahead_.
    void clockAhead(std::size_t n);
    // Forgets the answers clocked ahead and not read.
    void dropAhead();
    // waitWhile and waitForR1: reads while `skip` says so.
    template <typename Skip>
    Waited waitFor(Skip skip, std::uint8_t value, std::size_t limit, std::size_t then);

    SpiTransport& t_;
    std::vector<std::uint8_t> queue_;  // bytes to send, answers unwanted
    std::vector<std::uint8_t> ahead_;  // answers already clocked, not yet read
    std::size_t aheadAt_ = 0;          // first unread byte of ahead_
    std::vector<std::uint8_t> out_;    // scratch: what an exchange sends
    std::uint64_t clocked_ = 0;
    std::uint64_t dropped_ = 0;        // answers clocked ahead and thrown away unread
    bool selected_ = false;            // chip select low as far as the bus knows
};

} // namespace mmc
