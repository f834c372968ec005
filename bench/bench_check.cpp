// The capacity check through the FT232H's emulation on a card that claims
// 64 GiB: counterfeits holding 8 GiB (wrap, drop), a genuine card, and a
// counterfeit behind a 32 MiB write cache; each with and without pushing a
// 64 MiB write cache out. The counters are the modelled wire, as --stats
// gives it, and what the check wrote and found.
#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <string>

#include "mmcbench/check.h"
#include "mmcbench/cli.h"
#include "mmcbench/screen.h"
#include "mmcbench/session.h"

namespace {

// Argument 0: the card.
struct Card {
    const char* options;
    std::uint64_t realBlocks;
};
constexpr Card kCards[] = {
    {",fake=8G,fake-mode=wrap", (8ull << 30) / 512},
    {",fake=8G,fake-mode=drop", (8ull << 30) / 512},
    {"", (64ull << 30) / 512},
    {",fake=8G,fake-mode=drop,cache=32M", (8ull << 30) / 512},
};

// Kept in memory: nothing to put on disk.
class MemoryBackup final : public mmc::CheckBackup {
public:
    bool keep(const mmc::CheckBackupData& data) override
    {
        data_ = data;
        return true;
    }
    bool remove() override { return true; }
    std::vector<std::pair<std::string, mmc::CheckBackupData>> earlier(const mmc::CidBytes&) override { return {}; }
    std::string path() const override { return "memory"; }
    std::string error() const override { return {}; }

private:
    mmc::CheckBackupData data_;
};

// Argument 1: 1 pushes a 64 MiB write cache out, 0 does not.
void BM_CapacityCheck(benchmark::State& state)
{
    const Card& card = kCards[state.range(0)];
    for (auto _ : state) {
        const auto transport =
            mmc::openTransport(std::string("sim,card=sdxc,size=64G") + card.options + ",via=ft232h", "");
        mmc::ScreenModel screen;
        mmc::Session session(*transport, screen);
        session.FormCreate();
        session.Button2Click(mmc::Boxes{});
        MemoryBackup backup;
        mmc::CheckRequest request;
        request.defeatBytes = state.range(1) ? mmc::kCacheDefeatBytes : 0;
        const auto before = transport->stats();
        const mmc::CheckReport r = session.checkCard(backup, {}, request);
        const auto after = transport->stats();
        if (r.end != mmc::CheckEnd::done || !r.failedBlocks.empty())
            state.SkipWithError(mmc::checkSummary(r).c_str());
        state.counters["wire_s"] = after.wireSeconds + after.overheadSeconds - before.wireSeconds -
                                   before.overheadSeconds;
        state.counters["MiB_written"] = static_cast<double>(r.blocksWritten) * 512 / (1 << 20);
        state.counters["blocks_written"] = static_cast<double>(r.blocksWritten);
        state.counters["round_trips"] = static_cast<double>(after.roundTrips - before.roundTrips);
        state.counters["real_GiB"] = static_cast<double>(r.realBlocks) * 512 / (1 << 30);
        state.counters["error_pct"] = 100.0 *
                                      std::abs(static_cast<double>(r.realBlocks) -
                                               static_cast<double>(card.realBlocks)) /
                                      static_cast<double>(card.realBlocks);
        state.counters["exact"] = r.exact ? 1 : 0;
        state.counters["cache_found"] = r.cacheFound ? 1 : 0;
        state.SetLabel(mmc::checkSummary(r));
    }
}
BENCHMARK(BM_CapacityCheck)
    ->ArgsProduct({{0, 1, 2, 3}, {0, 1}})
    ->ArgNames({"card", "defeat"})
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

} // namespace
