// The CH341A backend on the emulated programmer: round trips of one "read
// specific sector" and the modelled rate of a 32 MiB "read continuous"
// (bytes at 1.5 MHz, 1 ms a round trip), beside the host time they take.
#include <benchmark/benchmark.h>

#include <memory>

#include "mmcbench/cli.h"
#include "mmcbench/screen.h"
#include "mmcbench/session.h"

namespace {

using namespace mmc;

struct Bench {
    Bench() : transport(openTransport("sim,via=ch341a", "")), session(*transport, screen)
    {
        session.FormCreate();
        session.press(ButtonId::Button2, {});
    }
    double modelled() const
    {
        const TransportStats s = transport->stats();
        return s.wireSeconds + s.overheadSeconds;
    }
    std::unique_ptr<SpiTransport> transport;
    ScreenModel screen;
    Session session;
};

void BM_Ch341aReadSpecificSector(benchmark::State& state)
{
    Bench b;
    const TransportStats before = b.transport->stats();
    const double modelledBefore = b.modelled();
    for (auto _ : state)
        b.session.press(ButtonId::Button9, {});
    const TransportStats after = b.transport->stats();
    const auto n = static_cast<double>(state.iterations());
    state.counters["round_trips"] = static_cast<double>(after.roundTrips - before.roundTrips) / n;
    state.counters["usb_transfers"] = static_cast<double>(after.calls - before.calls) / n;
    state.counters["modelled_ms"] = (b.modelled() - modelledBefore) / n * 1e3;
}
BENCHMARK(BM_Ch341aReadSpecificSector);

// The whole 32 MiB card, then the reads past its end that stop the scan.
void BM_Ch341aReadContinuous32MiB(benchmark::State& state)
{
    for (auto _ : state) {
        Bench b;
        const TransportStats before = b.transport->stats();
        const double modelledBefore = b.modelled();
        b.session.press(ButtonId::Button17, {});
        const TransportStats after = b.transport->stats();
        const double seconds = b.modelled() - modelledBefore;
        state.counters["modelled_s"] = seconds;
        state.counters["modelled_KiB_per_s"] = 32.0 * 1024 / seconds;
        state.counters["round_trips"] = static_cast<double>(after.roundTrips - before.roundTrips);
        state.counters["usb_transfers"] = static_cast<double>(after.calls - before.calls);
        state.counters["wire_bytes"] = static_cast<double>(after.bytes - before.bytes);
    }
}
BENCHMARK(BM_Ch341aReadContinuous32MiB)->Iterations(1)->Unit(benchmark::kSecond);

} // namespace
