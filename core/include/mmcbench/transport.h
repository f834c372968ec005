// The byte transport under the card protocol: chip select, full-duplex
// byte strings, a line reset and a stop request. The bit-banged link over a
// Port is one implementation (exact to the access); hardware SPI adapters
// and the simulated card's byte front are others.
//
// Layer rule: standard C++ only.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>

namespace mmc {

// Thrown at the first exchange after a stop was asked for: the running
// operation unwinds from there, on whatever thread runs it.
class OperationStopped : public std::exception {
public:
    const char* what() const noexcept override { return "the operation was stopped"; }
};

// What a transport did, for --stats.
struct TransportStats {
    std::uint64_t bytes = 0;       // bytes exchanged (clocked) on the wire
    std::uint64_t roundTrips = 0;  // exchanges whose answer the protocol waited for
    std::uint64_t csChanges = 0;   // chip select falls and rises
    std::uint64_t accesses = 0;    // port accesses (bit-banged link only)
    std::uint64_t calls = 0;       // system calls or USB transfers, where the transport counts them
    double wireSeconds = 0;        // bytes x 8 / the clock each ran at
    double overheadSeconds = 0;    // modelled cost beyond the clock (per call or round trip)
    const char* callName = nullptr; // what calls counts: "ioctls", "USB transfers"
};

class SpiTransport {
public:
    virtual ~SpiTransport() = default;

    // Chip select low / high. May be queued behind earlier exchanges.
    virtual void select() = 0;
    virtual void deselect() = 0;
    // Clocks n bytes: out[i] goes to the card while in[i] comes back. in
    // may be null when the answer is not wanted; a transport may then queue
    // the bytes and send them with the next exchange whose answer is wanted.
    // Throws OperationStopped before it starts once a stop was asked for;
    // an exchange already begun completes.
    virtual void exchange(const std::uint8_t* out, std::uint8_t* in, std::size_t n) = 0;
    // Line reset at window creation (the bit-banged link: one write of 0).
    virtual void reset() = 0;

    // Any thread: the running operation, and every later one, ends at its
    // next exchange.
    virtual void requestStop() { stop_.store(true, std::memory_order_relaxed); }
    virtual bool stopRequested() const { return stop_.load(std::memory_order_relaxed); }

    // Fill bytes a wait may clock beyond the byte it waits for, in one
    // exchange. 0: one byte at a time, as the bit-banged link goes.
    virtual std::size_t readAhead() const { return 0; }
    // The SPI clock now, in Hz; 0 for a link without a clock of its own
    // (its waits are counted in bytes).
    virtual std::uint32_t clockHz() const { return 0; }
    // The clock the transport would run at after start-up (its speed=).
    virtual std::uint32_t targetClockHz() const { return 0; }
    // Asks for a clock of at most hz; returns the rate taken (0: no clock).
    virtual std::uint32_t setClock(std::uint32_t /*hz*/) { return 0; }
    // speed=auto: targetClockHz() is the adapter's fastest, and after
    // start-up the clock is halved while test reads fail.
    virtual bool autoClock() const { return false; }
    // stats()' wireSeconds + overheadSeconds is the time that passed (a
    // simulated card): timings take it in place of the wall clock.
    virtual bool modelledTime() const { return false; }

    // "sim via spi at 10 MHz", "ppdev /dev/parport0".
    virtual std::string describe() const = 0;
    virtual TransportStats stats() const = 0;

protected:
    void throwIfStopped() const
    {
        if (stop_.load(std::memory_order_relaxed)) [[unlikely]]
            throw OperationStopped();
    }

private:
    std::atomic<bool> stop_{false}; // a signal only: nothing is handed over through it
};

// Hands every call on to another transport; wrappers (traces, emulated
// devices, test taps) override what they change.
class ForwardingTransport : public SpiTransport {
public:
    explicit ForwardingTransport(SpiTransport* inner = nullptr) : inner_(inner) {}
    void select() override { inner_->select(); }
    void deselect() override { inner_->deselect(); }
    void exchange(const std::uint8_t* out, std::uint8_t* in, std::size_t n) override { inner_->exchange(out, in, n); }
    void reset() override { inner_->reset(); }
    void requestStop() override { inner_->requestStop(); }
    bool stopRequested() const override { return inner_->stopRequested(); }
    std::size_t readAhead() const override { return inner_->readAhead(); }
    std::uint32_t clockHz() const override { return inner_->clockHz(); }
    std::uint32_t targetClockHz() const override { return inner_->targetClockHz(); }
    std::uint32_t setClock(std::uint32_t hz) override { return inner_->setClock(hz); }
    bool autoClock() const override { return inner_->autoClock(); }
    bool modelledTime() const override { return inner_->modelledTime(); }
    std::string describe() const override { return inner_->describe(); }
    TransportStats stats() const override { return inner_->stats(); }

protected:
    void forwardTo(SpiTransport* inner) { inner_ = inner; }
    SpiTransport& inner() const { return *inner_; }

private:
    SpiTransport* inner_;
};

// The --stats line: "transport: sim via spi at 10 MHz; 17,301,504 bytes in
// 33,794 round trips; wire time 13.8 s at the clock".
std::string statsLine(const SpiTransport& transport);

// The SD standard's start-up clock limit.
inline constexpr std::uint32_t kStartupClockHz = 400'000;

} // namespace mmc
