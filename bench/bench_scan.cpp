// A full "read continuous" pass over a simulated card: the operator's
// slowest operation, link + protocol + simulated card together.
#include <benchmark/benchmark.h>

#include "mmcbench/screen.h"
#include "mmcbench/session.h"
#include "mmcbench/sim_card.h"
#include "mmcbench/sim_transport.h"

#include "counting_port.h"

namespace {

using mmc::test::CountingPort;

// One scan of the whole card, from a started card; returns its port accesses
// when port counts them.
std::uint32_t scan(mmc::Port& port)
{
    mmc::ScreenModel screen;
    mmc::Session session(port, screen);
    session.FormCreate();
    session.Button2Click(mmc::Boxes{});
    session.Button17Click();
    return session.cardAddress() / 512;
}

// Arguments: the card's size in MiB, then 0 for an MMC card, 1 for SDHC
// (its SD start-up, block numbers, CRC7 frames and CRC checks on).
void BM_ReadContinuousFullCard(benchmark::State& state)
{
    mmc::sim::SimOptions options;
    options.size = static_cast<std::uint64_t>(state.range(0)) << 20;
    if (state.range(1) == 1)
        options.family = mmc::sim::CardFamily::sdhc;
    auto card = mmc::sim::openSimCard(options);

    // The access count once, through a counting wrapper; timed runs go direct.
    CountingPort counting(*card);
    scan(counting);
    const std::uint64_t accessesPerScan = counting.accesses();

    std::uint64_t blocks = 0;
    for (auto _ : state)
        blocks += scan(*card);
    state.counters["blocks/s"] = benchmark::Counter(static_cast<double>(blocks), benchmark::Counter::kIsRate);
    state.counters["s/access"] = benchmark::Counter(static_cast<double>(accessesPerScan * state.iterations()),
                                                    benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["accesses"] = static_cast<double>(accessesPerScan);
}
BENCHMARK(BM_ReadContinuousFullCard)->Args({32, 0})->Args({32, 1})->Unit(benchmark::kMillisecond)->Iterations(3);

// The same scan through the simulated card's byte front (via=spi at 10 MHz):
// the protocol's CPU cost without the bit-banging, and the wire it models.
void BM_ReadContinuousFullCardSpi(benchmark::State& state)
{
    mmc::sim::SimOptions options;
    options.size = static_cast<std::uint64_t>(state.range(0)) << 20;
    if (state.range(1) == 1)
        options.family = mmc::sim::CardFamily::sdhc;
    options.via = "spi";
    std::uint64_t blocks = 0;
    mmc::TransportStats last;
    for (auto _ : state) {
        state.PauseTiming();
        auto transport = mmc::sim::openSimSpi(options);
        mmc::ScreenModel screen;
        mmc::Session session(*transport, screen);
        state.ResumeTiming();
        session.FormCreate();
        session.Button2Click(mmc::Boxes{});
        session.Button17Click();
        blocks += session.cardAddress() / 512;
        last = transport->stats();
    }
    state.counters["blocks/s"] = benchmark::Counter(static_cast<double>(blocks), benchmark::Counter::kIsRate);
    state.counters["bytes"] = static_cast<double>(last.bytes);
    state.counters["round trips"] = static_cast<double>(last.roundTrips);
    state.counters["wire s"] = last.wireSeconds;
}
BENCHMARK(BM_ReadContinuousFullCardSpi)->Args({32, 0})->Args({32, 1})->Unit(benchmark::kMillisecond)->Iterations(3);

} // namespace
