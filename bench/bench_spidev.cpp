// The spidev backend on its emulated device: a whole-card "read continuous"
// of a 32 MiB card at 10 MHz, and one "read specific sector", with the
// modelled wire time (bytes at the clock plus 15 us an ioctl) and the ioctls.
// The goal: the scan's modelled time within 25% of 32 MiB x 8 / 10 MHz.
#include <benchmark/benchmark.h>

#include "mmcbench/screen.h"
#include "mmcbench/session.h"
#include "mmcbench/spidev_device.h"

namespace {

using mmc::emul::SpidevDevice;

struct Bench {
    Bench() : device({}, {})
    {
        transport = mmc::openSpidev({}, device.calls()); // speed= 10 MHz
        session = std::make_unique<mmc::Session>(*transport, screen);
        session->FormCreate();
        session->Button2Click({});
    }
    SpidevDevice device;
    std::unique_ptr<mmc::SpiTransport> transport;
    mmc::ScreenModel screen;
    std::unique_ptr<mmc::Session> session;
};

void BM_SpidevReadContinuous32MiB(benchmark::State& state)
{
    double wire = 0, overhead = 0, ioctls = 0, messages = 0, csChanges = 0, blocks = 0;
    for (auto _ : state) {
        state.PauseTiming();
        Bench b;
        const auto before = b.device.modelled();
        const auto counts = b.device.counts();
        state.ResumeTiming();
        b.session->Button17Click();
        state.PauseTiming();
        const auto& after = b.device.modelled();
        wire = after.wireSeconds - before.wireSeconds;
        overhead = after.overheadSeconds - before.overheadSeconds;
        ioctls = static_cast<double>(b.device.counts().total() - counts.total());
        messages = static_cast<double>(b.device.counts().messages - counts.messages);
        csChanges = static_cast<double>(b.device.counts().gpio - counts.gpio);
        blocks = static_cast<double>(b.session->cardAddress() / 512);
        state.ResumeTiming();
    }
    constexpr double kGoal = 32.0 * 1024 * 1024 * 8 / 10e6; // 26.8 s
    state.counters["modelled_s"] = wire + overhead;
    state.counters["wire_s"] = wire;
    state.counters["ioctl_s"] = overhead;
    state.counters["vs_26.8s"] = (wire + overhead) / kGoal;
    state.counters["ioctls"] = ioctls;
    state.counters["spi_msgs"] = messages;
    state.counters["cs_ioctls"] = csChanges;
    state.counters["blocks"] = blocks;
}
BENCHMARK(BM_SpidevReadContinuous32MiB)->Unit(benchmark::kMillisecond)->Iterations(2);

void BM_SpidevReadSpecificSector(benchmark::State& state)
{
    Bench b;
    mmc::Boxes boxes;
    boxes.Edit3 = "$34";
    b.session->Button9Click(boxes); // start-up's queued tail goes with the first
    std::uint64_t presses = 0;
    const auto counts = b.device.counts();
    const auto before = b.device.modelled();
    for (auto _ : state) {
        b.session->Button9Click(boxes);
        ++presses;
    }
    const auto after = b.device.counts();
    const double n = static_cast<double>(presses);
    state.counters["spi_msgs"] = static_cast<double>(after.messages - counts.messages) / n;
    state.counters["cs_ioctls"] = static_cast<double>(after.gpio - counts.gpio) / n;
    state.counters["modelled_us"] = (b.device.modelled().wireSeconds - before.wireSeconds +
                                     b.device.modelled().overheadSeconds - before.overheadSeconds) / n * 1e6;
}
BENCHMARK(BM_SpidevReadSpecificSector)->Unit(benchmark::kMicrosecond);

} // namespace
