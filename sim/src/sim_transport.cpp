#include "mmcbench/sim_transport.h"

#include <algorithm>

namespace mmc::sim {

namespace {

class SimSpi final : public SpiTransport {
public:
    SimSpi(const SimOptions& options)
        : card_(options), target_(options.speed != 0 ? options.speed : kSimSpiDefaultHz)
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
        card_.exchange(out, in, n);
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
    SimCard card_;
    std::uint32_t target_;
    std::uint32_t clock_ = kStartupClockHz;
    TransportStats stats_;
};

} // namespace

std::unique_ptr<SpiTransport> openSimSpi(const SimOptions& options) { return std::make_unique<SimSpi>(options); }

} // namespace mmc::sim
