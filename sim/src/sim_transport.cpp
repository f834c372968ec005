/*
 * Runs an SPI link in memory: the transport owns the simulated card, hands it every exchanged byte
 * and works out wire time from byte count and clock instead of measuring it. Bytes pass through
 * WireLimit, which leaves them alone up to a set clock rate and flips single bits above it. The
 * clock begins at the startup rate and setClock can move it, though not past the target chosen at
 * construction.
 */
#include "mmcbench/sim_transport.h"

#include <algorithm>
#include <vector>

namespace mmc::sim {

namespace {

class SimSpi final : public SpiTransport {
public:
    // autoSpeed takes precedence over a given speed, and a speed of 0 means the default rate.
    SimSpi(const SimOptions& options)
        : card_(options),
          target_(options.autoSpeed ? kSimSpiMaxHz : options.speed != 0 ? options.speed : kSimSpiDefaultHz),
          auto_(options.autoSpeed), wire_(options.maxClock)
    {
    }

    void select() override
    {
        card_.select();
        ++stats_.csChanges;
    }
    void deselect() override
    {
        card_.deselect();
        ++stats_.csChanges;
    }
    void exchange(const std::uint8_t* out, std::uint8_t* in, std::size_t n) override
    {
        throwIfStopped();
        wire_.exchange(card_, out, in, n, clock_);
        stats_.bytes += n;
        // Eight clocks a byte at the rate in force now: 512 bytes at 400,000 Hz add 0.01024 s. A
        // later setClock does not alter time already counted.
        stats_.wireSeconds += static_cast<double>(n) * 8.0 / clock_;
        if (in)
            ++stats_.roundTrips;
    }
    // As the line reset: all lines low, the card selected.
    void reset() override { card_.select(); }

    std::size_t readAhead() const override { return kSimSpiReadAhead; }
    std::uint32_t clockHz() const override { return clock_; }
    std::uint32_t targetClockHz() const override { return target_; }
    bool autoClock() const override { return auto_; }
    bool modelledTime() const override { return true; }
    std::uint32_t setClock(std::uint32_t hz) override
    {
        // The caller gets back the rate really set, which is lower than asked when hz is above the
        // target.
        clock_ = std::min(hz, target_);
        return clock_;
    }
    std::string describe() const override { return "sim via spi"; }
    TransportStats stats() const override { return stats_; }

private:
    SimCard card_;
    std::uint32_t target_;
    bool auto_;
    WireLimit wire_;
    std::uint32_t clock_ = kStartupClockHz;
    TransportStats stats_;
};

} // namespace

void WireLimit::exchange(SimCard& card, const std::uint8_t* out, std::uint8_t* in, std::size_t n, std::uint32_t hz)
{
    if (maxHz_ == 0 || hz <= maxHz_) {
        card.exchange(out, in, n);
        return;
    }
    // The caller's bytes are const, so the damage goes into a copy. The count of overclocked bytes
    // runs on across calls and both directions: a 512-byte exchange that also reads advances it by
    // 1024, so short exchanges get damaged too.
    sent_.assign(out, out + n);
    for (std::size_t i = 0; i < n; ++i)
        if (++overclocked_ % kDamageEvery == 0)
            sent_[i] ^= 0x10;
    card.exchange(sent_.data(), in, n);
    if (in)
        for (std::size_t i = 0; i < n; ++i)
            if (++overclocked_ % kDamageEvery == kDamageEvery / 2)
                in[i] ^= 0x04;
}

std::unique_ptr<SpiTransport> openSimSpi(const SimOptions& options) { return std::make_unique<SimSpi>(options); }

} // namespace mmc::sim
