// The link's cost through the Port interface, against a port that only
// keeps the last byte: the floor under every backend. Run by hand:
// build/bench/mmc_bench --benchmark_filter=Link
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <string>

#include "mmcbench/link.h"
#include "mmcbench/trace_port.h"

namespace {

class MemoryPort final : public mmc::Port {
public:
    void writeData(std::uint8_t value) override { data_ = value; }
    // MISO follows the data line, so the received bytes depend on the calls.
    std::uint8_t readStatus() override { return static_cast<std::uint8_t>(data_ << 3); }

private:
    std::uint8_t data_ = 0;
};

// A second implementation, never chosen at run time: with only one Port
// class in sight, GCC would guess the target and inline it behind a vtable
// compare, which the library code (card.cpp, session.cpp) never gets.
class StuckPort final : public mmc::Port {
public:
    void writeData(std::uint8_t) override {}
    std::uint8_t readStatus() override { return 0xFF; }
};

// One of the two ports behind an opaque pointer: the compiler can neither
// see its type nor drop the calls.
struct OpaquePort {
    MemoryPort memory;
    StuckPort stuck;
    mmc::Port& get()
    {
        bool stuckChosen = false;
        benchmark::DoNotOptimize(stuckChosen);
        mmc::Port* p = stuckChosen ? static_cast<mmc::Port*>(&stuck) : &memory;
        benchmark::DoNotOptimize(p);
        return *p;
    }
};

void BM_LinkPortWrite(benchmark::State& state)
{
    OpaquePort ports;
    mmc::Port& port = ports.get();
    std::uint8_t value = 0;
    for (auto _ : state) {
        port.writeData(value);
        value = static_cast<std::uint8_t>((value + 1) & 0x07);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LinkPortWrite);

void BM_LinkPortRead(benchmark::State& state)
{
    OpaquePort ports;
    mmc::Port& port = ports.get();
    for (auto _ : state)
        benchmark::DoNotOptimize(port.readStatus());
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LinkPortRead);

// One sendgetByte: 8 status reads and 24 data writes. Items are port accesses.
void BM_LinkSendgetByte(benchmark::State& state)
{
    OpaquePort ports;
    mmc::Link link(ports.get());
    std::uint8_t b = 0xA5;
    for (auto _ : state) {
        b = link.sendgetByte(static_cast<std::uint8_t>(b + 0x3B));
        benchmark::DoNotOptimize(b);
    }
    state.SetItemsProcessed(state.iterations() * 32);
    state.SetBytesProcessed(state.iterations());
}
BENCHMARK(BM_LinkSendgetByte);

// The same exchange with --trace: what the wrapper adds per byte.
void BM_LinkSendgetByteTraced(benchmark::State& state, const char* suffix)
{
    const std::string path = std::string(P_tmpdir) + "/mmc_bench_trace" + suffix;
    {
        auto port = mmc::openTrace(std::make_unique<MemoryPort>(), path);
        mmc::Link link(*port);
        std::uint8_t b = 0xA5;
        for (auto _ : state) {
            b = link.sendgetByte(static_cast<std::uint8_t>(b + 0x3B));
            benchmark::DoNotOptimize(b);
        }
    }
    std::remove(path.c_str());
    state.SetItemsProcessed(state.iterations() * 32);
    state.SetBytesProcessed(state.iterations());
}
BENCHMARK_CAPTURE(BM_LinkSendgetByteTraced, text, ".txt");
BENCHMARK_CAPTURE(BM_LinkSendgetByteTraced, vcd, ".vcd");

} // namespace
