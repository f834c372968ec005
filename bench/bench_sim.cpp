// One block read (Card::readSector) through the link and the simulated
// card; the figure that counts is the time per port access.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <unistd.h>

#include "mmcbench/card.h"
#include "mmcbench/screen.h"
#include "mmcbench/sim_card.h"

#include "counting_port.h"

namespace {

using mmc::test::CountingPort;

using namespace mmc;

// Counts on a card and link of its own, so the timed run carries no counting cost. The difference
// around one readSector leaves out the accesses of lineReset and initMMC.
std::uint64_t accessesPerRead(const sim::SimOptions& options)
{
    sim::SimCard card(options);
    CountingPort counter(card);
    Link link(counter);
    ScreenModel screen;
    Card host(link);
    link.lineReset();
    host.initMMC();
    SectorBuffer buffer{};
    const std::uint64_t before = counter.accesses();
    host.readSector(0, buffer);
    return counter.accesses() - before;
}

// Times reads on a card wired straight to the link. The line reset and start-up happen before the
// loop, and a card that fails to start ends the run before any block is read.
void blockRead(benchmark::State& state, const sim::SimOptions& options)
{
    sim::SimCard card(options);
    Link link(card);
    ScreenModel screen;
    Card host(link);
    link.lineReset();
    if (host.initMMC() != 0x00) {
        state.SkipWithError("card did not start");
        return;
    }
    const std::uint64_t perRead = accessesPerRead(options);
    const auto blocks = static_cast<std::uint32_t>(card.capacity() / kBlockSize);
    SectorBuffer buffer{};
    std::uint32_t block = 0;
    for (auto _ : state) {
        // The address is in bytes, so the block number is multiplied by the block size: block 3 is
        // read at 1536.
        const auto r = host.readSector(block * kBlockSize, buffer);
        benchmark::DoNotOptimize(r);
        benchmark::DoNotOptimize(buffer.data());
        // Steps through the card in order and returns to block 0 after the last one, which keeps
        // the address inside the capacity however many iterations run.
        block = block + 1 == blocks ? 0 : block + 1;
    }
    state.counters["accesses"] = static_cast<double>(perRead);
    // Inverted rate: seconds per access (shown as ns with the n suffix).
    state.counters["per_access"] =
        benchmark::Counter(static_cast<double>(perRead * state.iterations()),
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kBlockSize);
}

// The floor: the same block read against a port that only plays back the
// MISO levels the card gave, one array step per status read. What is left
// is the link, the protocol and the virtual call.
class ReplayPort final : public Port {
public:
    // Commands are ignored, so the answers fit only while the host makes the same status reads as
    // during the recording.
    void writeData(std::uint8_t) override {}
    std::uint8_t readStatus() override
    {
        // Needs at least one recorded level, since the index is used before any size check.
        const std::uint8_t level = levels[next];
        // Wrapping at the end puts the next block read back at the first level.
        next = next + 1 == levels.size() ? 0 : next + 1;
        return level;
    }
    std::vector<std::uint8_t> levels;
    std::size_t next = 0;
};

// Passes both calls on to a borrowed port, which must outlive it, and keeps a copy of each status
// level in call order.
class RecordingPort final : public Port {
public:
    explicit RecordingPort(Port& inner) : inner_(inner) {}
    void writeData(std::uint8_t value) override { inner_.writeData(value); }
    std::uint8_t readStatus() override
    {
        levels.push_back(inner_.readStatus());
        return levels.back();
    }
    std::vector<std::uint8_t> levels;

private:
    Port& inner_;
};

void BM_LinkFloor_Replay(benchmark::State& state)
{
    ReplayPort replay;
    {
        sim::SimCard card(sim::SimOptions{});
        RecordingPort recorder(card);
        Link link(recorder);
        ScreenModel screen;
        Card host(link);
        link.lineReset();
        host.initMMC();
        SectorBuffer buffer{};
        // Drops the start-up's levels, leaving exactly one block read to play back.
        recorder.levels.clear();
        host.readSector(0, buffer);
        replay.levels = recorder.levels;
    }
    const std::uint64_t perRead = accessesPerRead(sim::SimOptions{});
    // There is no reset or start-up on this link: status reads made here would move the replay off
    // the start of the recorded block.
    Link link(replay);
    ScreenModel screen;
    Card host(link);
    SectorBuffer buffer{};
    for (auto _ : state) {
        const auto r = host.readSector(0, buffer);
        benchmark::DoNotOptimize(r);
        benchmark::DoNotOptimize(buffer.data());
    }
    state.counters["per_access"] =
        benchmark::Counter(static_cast<double>(perRead * state.iterations()),
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_LinkFloor_Replay);

void BM_SimBlockRead_Memory(benchmark::State& state) { blockRead(state, sim::SimOptions{}); }
BENCHMARK(BM_SimBlockRead_Memory);

void BM_SimBlockRead_File(benchmark::State& state)
{
    // The process id keeps benchmark processes running at the same time from sharing an image.
    const std::string path =
        (std::filesystem::temp_directory_path() / ("mmc-bench-sim-" + std::to_string(::getpid()) + ".img")).string();
    sim::SimOptions options;
    options.image = path;
    blockRead(state, options);
    std::remove(path.c_str());
}
BENCHMARK(BM_SimBlockRead_File);

} // namespace
