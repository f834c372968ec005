// The gpio backend's own cost per port access, on an injected ioctl that
// does nothing but answer: what the backend adds before the kernel's work
// (a real GPIO ioctl costs a system call on top). The ppdev backend on the
// same table, and the bare injected call, for comparison. Run by hand:
// build/bench/mmc_bench --benchmark_filter='Gpio|Ppdev|InjectedIoctl'
#include <benchmark/benchmark.h>

#include <linux/gpio.h>

#include "mmcbench/gpio.h"
#include "mmcbench/parport.h"
#include "mmcbench/link.h"

namespace {

int answer(int, unsigned long request, void* argument)
{
    switch (request) {
    case GPIO_GET_CHIPINFO_IOCTL: static_cast<gpiochip_info*>(argument)->lines = 54; break;
    case GPIO_V2_GET_LINE_IOCTL: static_cast<gpio_v2_line_request*>(argument)->fd = 4; break;
    case GPIO_V2_LINE_GET_VALUES_IOCTL: {
        auto& values = *static_cast<gpio_v2_line_values*>(argument);
        values.bits = ~values.bits & values.mask; // MISO toggles
        break;
    }
    default: break;
    }
    return 0;
}

const mmc::DeviceCalls kTrivial{[](const char*, int) { return 3; }, answer, [](int) { return 0; }};

void BM_InjectedIoctl(benchmark::State& state)
{
    auto ioctl = kTrivial.ioctl;
    benchmark::DoNotOptimize(ioctl);
    gpio_v2_line_values values{};
    for (auto _ : state) {
        values.mask = 0x7;
        benchmark::DoNotOptimize(ioctl(4, GPIO_V2_LINE_SET_VALUES_IOCTL, &values));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_InjectedIoctl);

void BM_GpioWrite(benchmark::State& state)
{
    auto port = mmc::openGpio(mmc::GpioChoice{}, kTrivial);
    std::uint8_t value = 0;
    for (auto _ : state) {
        port->writeData(value);
        value = static_cast<std::uint8_t>((value + 1) & 0x07);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GpioWrite);

void BM_GpioRead(benchmark::State& state)
{
    auto port = mmc::openGpio(mmc::GpioChoice{}, kTrivial);
    for (auto _ : state)
        benchmark::DoNotOptimize(port->readStatus());
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GpioRead);

// One byte exchange through the backend: 8 reads and 24 writes. Items are port accesses.
void BM_GpioSendgetByte(benchmark::State& state)
{
    auto port = mmc::openGpio(mmc::GpioChoice{}, kTrivial);
    mmc::Link link(*port);
    std::uint8_t b = 0xA5;
    for (auto _ : state) {
        b = link.sendgetByte(static_cast<std::uint8_t>(b + 0x3B));
        benchmark::DoNotOptimize(b);
    }
    state.SetItemsProcessed(state.iterations() * 32);
}
BENCHMARK(BM_GpioSendgetByte);

void BM_PpdevWrite(benchmark::State& state)
{
    auto port = mmc::openPpdev("/dev/parport0", kTrivial);
    std::uint8_t value = 0;
    for (auto _ : state) {
        port->writeData(value);
        value = static_cast<std::uint8_t>((value + 1) & 0x07);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PpdevWrite);

void BM_PpdevRead(benchmark::State& state)
{
    auto port = mmc::openPpdev("/dev/parport0", kTrivial);
    for (auto _ : state)
        benchmark::DoNotOptimize(port->readStatus());
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PpdevRead);

} // namespace
