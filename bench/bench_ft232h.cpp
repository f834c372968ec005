// The FTDI backend on the emulated FT232H (--port sim,via=ft232h): USB round
// trips and modelled wire time (bytes x 8 / clock + 1 ms a round trip, paid
// once by a pipelined one however long) of a
// sector read, of a start-up and of a 32 MiB "read continuous" at 15 MHz
// (a whole-card save: bench_image.cpp); the time column is the emulation's
// own cost on this machine.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>

#include "mmcbench/cli.h"
#include "mmcbench/screen.h"
#include "mmcbench/session.h"

namespace {

struct Usb {
    explicit Usb(const std::string& port) : transport(mmc::openTransport(port, "")), session(*transport, screen)
    {
        session.FormCreate();
    }
    std::unique_ptr<mmc::SpiTransport> transport;
    mmc::ScreenModel screen;
    mmc::Session session;
};

// Round trips, USB transfers and modelled seconds of what ran since `from`.
void report(benchmark::State& state, const mmc::TransportStats& from, const mmc::TransportStats& to, double per)
{
    state.counters["round_trips"] = static_cast<double>(to.roundTrips - from.roundTrips) / per;
    state.counters["usb_transfers"] = static_cast<double>(to.calls - from.calls) / per;
    state.counters["wire_ms"] =
        (to.wireSeconds + to.overheadSeconds - from.wireSeconds - from.overheadSeconds) * 1e3 / per;
}

// One "read specific sector" (Edit4 $01) on a started card; arg 1: SDHC.
void BM_Ft232hReadSpecificSector(benchmark::State& state)
{
    Usb usb(state.range(0) == 1 ? "sim,card=sdhc,via=ft232h" : "sim,via=ft232h");
    usb.session.Button2Click(usb.screen.boxes);
    mmc::Boxes boxes;
    boxes.Edit4 = "$01";
    const auto before = usb.transport->stats();
    for (auto _ : state)
        usb.session.Button9Click(boxes);
    report(state, before, usb.transport->stats(), static_cast<double>(state.iterations()));
}
BENCHMARK(BM_Ft232hReadSpecificSector)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// "init MMC" from power-up; arg 1: SDHC (the MMC start-up's CMD1 tries first).
void BM_Ft232hStartUp(benchmark::State& state)
{
    const std::string port = state.range(0) == 1 ? "sim,card=sdhc,via=ft232h" : "sim,via=ft232h";
    mmc::TransportStats sum;
    mmc::TransportStats zero;
    for (auto _ : state) {
        Usb usb(port);
        const auto before = usb.transport->stats(); // the set-up's synchronisation check
        usb.session.Button2Click(usb.screen.boxes);
        const auto after = usb.transport->stats();
        sum.roundTrips += after.roundTrips - before.roundTrips;
        sum.calls += after.calls - before.calls;
        sum.wireSeconds += after.wireSeconds - before.wireSeconds;
        sum.overheadSeconds += after.overheadSeconds - before.overheadSeconds;
    }
    report(state, zero, sum, static_cast<double>(state.iterations()));
}
BENCHMARK(BM_Ft232hStartUp)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// "read continuous" over a whole 32 MiB MMC card at 15 MHz, started first.
void BM_Ft232hReadContinuous32MiB(benchmark::State& state)
{
    for (auto _ : state) {
        Usb usb("sim,size=32M,via=ft232h,speed=15000000");
        usb.session.setClock([] { return std::chrono::steady_clock::time_point{}; });
        usb.session.Button2Click(usb.screen.boxes);
        const auto before = usb.transport->stats();
        usb.session.Button17Click();
        const auto after = usb.transport->stats();
        report(state, before, after, 1);
        state.counters["blocks"] = static_cast<double>(usb.session.cardAddress() / 512);
        state.counters["clock_MHz"] = usb.transport->clockHz() / 1e6;
        state.counters["mbytes_clocked"] = static_cast<double>(after.bytes - before.bytes) / 1e6;
    }
}
BENCHMARK(BM_Ft232hReadContinuous32MiB)->Unit(benchmark::kMillisecond)->Iterations(1);

} // namespace
