#include "mmcbench/sim_transport.h"

#include <algorithm>
#include <vector>

namespace mmc::sim {

namespace {

class SimSpi final : public SpiTransport {
public:
    SimSpi(const SimOptions& options)
        : card_(options), target_(options.speed != 0 ? options.speed : kSimSpiDefaultHz), maxClock_(options.maxClock)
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
        if (maxClock_ != 0 && clock_ > maxClock_) {
            // Too fast for the wire: a bit in every kDamageEvery bytes flips, each way.
            std::vector<std::uint8_t> sent(out, out + n);
            for (std::size_t i = 0; i < n; ++i)
                if (++overclocked_ % kDamageEvery == 0)
                    sent[i] ^= 0x10;
            card_.exchange(sent.data(), in, n);
            if (in)
                for (std::size_t i = 0; i < n; ++i)
                    if (++overclocked_ % kDamageEvery == kDamageEvery / 2)
                        in[i] ^= 0x04;
        } else {
            card_.exchange(out, in, n);
        }
        stats_.bytes += n;
        stats_.wireSeconds += static_cast<double>(n) * 8.0 / clock_;
        if (in)
            ++stats_.roundTrips;
    }
    // As the line reset: all lines low, the card selected.
    void reset() override { card_.select(); }

    std::size_t readAhead() const override { return kSimSpiReadAhead; }
    std::uint32_t clockHz() const override { return clock_; }
    std::uint32_t targetClockHz() const override { return target_; }
    std::uint32_t setClock(std::uint32_t hz) override
    {
        clock_ = std::min(hz, target_);
        return clock_;
    }
    std::string describe() const override { return "sim via spi"; }
    TransportStats stats() const override { return stats_; }

private:
    static constexpr std::uint64_t kDamageEvery = 97;

    SimCard card_;
    std::uint32_t target_;
    std::uint32_t maxClock_;
    std::uint64_t overclocked_ = 0; // bytes moved above maxClock_
    std::uint32_t clock_ = kStartupClockHz;
    TransportStats stats_;
};

} // namespace

std::unique_ptr<SpiTransport> openSimSpi(const SimOptions& options) { return std::make_unique<SimSpi>(options); }

} // namespace mmc::sim
