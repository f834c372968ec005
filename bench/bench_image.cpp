// Image save and verify of a whole 32 MiB SDHC card through each thing the
// simulated card can be wired to: the bit-banged lines, the plain byte
// transport and the adapters' emulations. The time column is this machine's
// CPU; the counters are the transport's model of the wire, as --stats gives
// it: wire seconds (clock and per-transfer cost), round trips, and how close
// the modelled rate comes to what the clock alone allows.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

#include "mmcbench/cli.h"
#include "mmcbench/image_files.h"
#include "mmcbench/image_ops.h"
#include "mmcbench/screen.h"
#include "mmcbench/session.h"

namespace {

constexpr std::uint64_t kCardMiB = 32;

// Benchmark argument 0: what the card is wired to (and how fast); the last
// is the FT232H at its top clock on a high-speed card.
constexpr const char* kVias[] = {"lines", "spi", "spidev", "ft232h", "ch341a", "ft232h,speed=30M"};

// Argument 1: what the card holds. Blank: a card in memory, all zeros, so
// the saved file is all holes. Patterned: an image file with data in every
// block, so the save writes every block and the card reads its file.
enum Content { blank = 0, patterned = 1 };

std::string scratch(const char* what)
{
    return (std::filesystem::temp_directory_path() /
            ("mmc-bench-" + std::string(what) + "-" + std::to_string(::getpid()) + ".img"))
        .string();
}

// A card image with every block different and none all zeros.
void writePattern(const std::string& path)
{
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    std::vector<char> block(mmc::kBlockSize);
    for (std::uint64_t n = 0; n < (kCardMiB << 20) / mmc::kBlockSize; ++n) {
        for (std::size_t i = 0; i < block.size(); ++i)
            block[i] = static_cast<char>(n * 131 + i * 7 + 1);
        file.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
}

// The card opened as --port would open it, and started (init MMC).
struct Bench {
    Bench(const benchmark::State& state, const std::string& cardImage)
    {
        std::string port = "sim";
        if (!cardImage.empty())
            port += ":" + cardImage;
        port += ",card=sdhc,size=" + std::to_string(kCardMiB) + "M";
        const std::string via = kVias[state.range(0)];
        if (via != "lines")
            port += ",via=" + via;
        transport = mmc::openTransport(port, "");
        session = std::make_unique<mmc::Session>(*transport, screen);
        session->FormCreate();
        session->Button2Click(mmc::Boxes{});
    }

    mmc::ImageReport run(mmc::ImageOp op, const std::string& path)
    {
        mmc::ImageRequest request;
        request.op = op;
        request.path = path;
        request.force = true;
        return mmc::runImageFiles(*session, request);
    }

    std::unique_ptr<mmc::SpiTransport> transport;
    mmc::ScreenModel screen;
    std::unique_ptr<mmc::Session> session;
};

// What one pass cost the modelled wire.
void report(benchmark::State& state, const Bench& b, const mmc::TransportStats& from,
            const mmc::TransportStats& to)
{
    const double mib = static_cast<double>(kCardMiB);
    const double wire = to.wireSeconds + to.overheadSeconds - from.wireSeconds - from.overheadSeconds;
    const auto trips = static_cast<double>(to.roundTrips - from.roundTrips);
    state.counters["round_trips"] = trips;
    state.counters["trips_per_MiB"] = trips / mib;
    state.counters["MB_clocked"] = static_cast<double>(to.bytes - from.bytes) / 1e6;
    if (to.accesses != 0)
        state.counters["accesses"] = static_cast<double>(to.accesses - from.accesses);
    if (to.callName)
        state.counters["calls"] = static_cast<double>(to.calls - from.calls);
    const std::uint32_t hz = b.transport->clockHz();
    if (hz != 0 && wire > 0) {
        // The clock alone: one byte every 8 periods.
        const double limit = hz / 8.0 / (1 << 20);
        state.counters["wire_s"] = wire;
        state.counters["clock_MHz"] = hz / 1e6;
        state.counters["of_clock"] = mib / wire / limit;
    }
    state.SetLabel(b.transport->describe());
}

void check(benchmark::State& state, const mmc::ImageReport& r)
{
    if (r.end != mmc::ImageEnd::done || r.failed != 0 || r.differing != 0 || r.done != (kCardMiB << 20) / 512)
        state.SkipWithError(mmc::imageSummary(r).c_str());
}

// Arguments: the via (kVias), the content. Each iteration saves the whole
// card to a new file, removed afterwards (untimed).
void BM_ImageSave(benchmark::State& state)
{
    const std::string cardImage = state.range(1) == patterned ? scratch("card") : std::string();
    if (!cardImage.empty())
        writePattern(cardImage);
    const std::string path = scratch("save");
    {
        Bench b(state, cardImage);
        for (auto _ : state) {
            const auto before = b.transport->stats();
            const mmc::ImageReport r = b.run(mmc::ImageOp::save, path);
            const auto after = b.transport->stats();
            state.PauseTiming();
            check(state, r);
            report(state, b, before, after);
            std::filesystem::remove(path);
            state.ResumeTiming();
        }
    }
    if (!cardImage.empty())
        std::filesystem::remove(cardImage);
}

// The same card compared with a file saved from it first.
void BM_ImageVerify(benchmark::State& state)
{
    const std::string cardImage = state.range(1) == patterned ? scratch("card") : std::string();
    if (!cardImage.empty())
        writePattern(cardImage);
    const std::string path = scratch("verify");
    {
        Bench b(state, cardImage);
        check(state, b.run(mmc::ImageOp::save, path));
        for (auto _ : state) {
            const auto before = b.transport->stats();
            const mmc::ImageReport r = b.run(mmc::ImageOp::verify, path);
            const auto after = b.transport->stats();
            state.PauseTiming();
            check(state, r);
            report(state, b, before, after);
            state.ResumeTiming();
        }
    }
    std::filesystem::remove(path);
    if (!cardImage.empty())
        std::filesystem::remove(cardImage);
}

void vias(benchmark::internal::Benchmark* b)
{
    b->ArgNames({"via", "content"});
    for (int content : {blank, patterned})
        for (int via = 0; via < static_cast<int>(std::size(kVias)); ++via)
            b->Args({via, content});
}

BENCHMARK(BM_ImageSave)->Apply(vias)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ImageVerify)->Apply(vias)->Unit(benchmark::kMillisecond)->Iterations(3);

} // namespace
