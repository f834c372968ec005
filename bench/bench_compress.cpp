// The CPU a compressed save and a compressed restore cost, away from the
// card: card-like data (zeros, FAT-like tables, text, program bytes and
// already-compressed files) pushed through the save's compressed writer in
// the save's runs, and read back through the restore's source. The
// counters say how fast one core goes and what share of it a card at
// 3.4 MiB/s takes.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "mmcbench/image_formats.h"
#include "mmcbench/mmc.h"

namespace {

constexpr std::size_t kDataMiB = 16;
constexpr double kCardMiBps = 3.4; // a fast card on the FT232H at 30 MHz
constexpr std::size_t kRun = 2048 * mmc::kBlockSize; // a save's run at most

// Of every 16 MiB: 4 zeros (free space), 1 FAT-like (cluster chains that
// count up), 5 text (a log and config files), 4 program bytes (a
// few hundred opcodes, mostly small operands), 2 random (JPEGs, archives).
const std::vector<std::uint8_t>& cardData()
{
    static const std::vector<std::uint8_t> data = [] {
        std::vector<std::uint8_t> d(kDataMiB << 20);
        std::mt19937 rng(33);
        const std::size_t mib = 1 << 20;
        std::size_t at = 4 * mib; // zeros first
        for (std::uint32_t cluster = 3; at < 5 * mib; at += 4, ++cluster)
            std::memcpy(&d[at], &cluster, 4);
        static const char* kWords[] = {"the ", "card ", "block ", "error ", "kernel: ", "usb ", "mmc0: ", "new ",
                                       "high ", "speed ", "SDHC ", "at address ", "0x", "done\n", "=1\n", "# "};
        while (at < 10 * mib) {
            const std::string w = kWords[rng() % std::size(kWords)] + (rng() % 4 == 0 ? std::to_string(rng() % 10000) : "");
            for (const char c : w)
                if (at < 10 * mib)
                    d[at++] = static_cast<std::uint8_t>(c);
        }
        for (; at < 14 * mib; ++at) {
            const std::uint32_t r = rng();
            d[at] = static_cast<std::uint8_t>(r % 7 == 0 ? r >> 8 : (r >> 8) % 32);
        }
        for (; at < d.size(); ++at)
            d[at] = static_cast<std::uint8_t>(rng());
        return d;
    }();
    return data;
}

struct Row {
    mmc::Compression compression;
    mmc::XzSettings xz;
};
const Row kRows[] = {
    {mmc::Compression::gzip, {}},     {mmc::Compression::zstd, {}},     {mmc::Compression::bzip2, {}},
    {mmc::Compression::xz, {}}, // what a save uses
    {mmc::Compression::xz, {1, 1}},   {mmc::Compression::xz, {3, 1}},   {mmc::Compression::xz, {1, 2}},
    {mmc::Compression::xz, {3, 2}},
};

void label(benchmark::State& state, const Row& row)
{
    std::string text = mmc::compressionName(row.compression);
    if (row.compression == mmc::Compression::xz)
        text += " preset " + std::to_string(row.xz.preset) + ", " + std::to_string(row.xz.threads) + " thread" +
                (row.xz.threads == 1 ? "" : "s");
    state.SetLabel(text);
}

// Blocks of zeros as the save gives them (zeros), the others as data (write).
bool push(mmc::CompressedWriter& w, const std::vector<std::uint8_t>& data)
{
    for (std::size_t run = 0; run < data.size(); run += kRun)
        for (std::size_t b = run; b < run + kRun && b < data.size();) {
            auto zero = [&](std::size_t at) {
                return data[at] == 0 && std::memcmp(&data[at], &data[at + 1], mmc::kBlockSize - 1) == 0;
            };
            const bool zeros = zero(b);
            std::size_t to = b + mmc::kBlockSize;
            while (to < run + kRun && to < data.size() && zero(to) == zeros)
                to += mmc::kBlockSize;
            if (!(zeros ? w.zeros(to - b) : w.write(&data[b], to - b)))
                return false;
            b = to;
        }
    return w.finish();
}

void rates(benchmark::State& state)
{
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * cardData().size()));
    // CPU seconds a MiB, and the share of one core a card at kCardMiBps keeps busy.
    state.counters["cpu_s_per_MiB"] = benchmark::Counter(static_cast<double>(kDataMiB),
                                                         benchmark::Counter::kIsIterationInvariantRate |
                                                             benchmark::Counter::kInvert);
    state.counters["core_share_at_3.4MiBps"] =
        benchmark::Counter(static_cast<double>(kDataMiB) / kCardMiBps,
                           benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// Argument: the row of kRows. To /dev/null: the compressing alone.
void BM_CompressedSave(benchmark::State& state)
{
    const Row& row = kRows[state.range(0)];
    const auto& data = cardData();
    const int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    for (auto _ : state) {
        mmc::CompressedWriter w(fd, row.compression, row.xz);
        if (!push(w, data))
            state.SkipWithError(w.error().c_str());
    }
    ::close(fd);
    rates(state);
    label(state, row);
}

// Argument: the row of kRows. A file saved once, then read through whole
// as a restore reads it (after its sizing pass, not timed).
void BM_CompressedRestoreRead(benchmark::State& state)
{
    const Row& row = kRows[state.range(0)];
    const auto& data = cardData();
    const std::string path = (std::filesystem::temp_directory_path() /
                              ("mmc-bench-compress-" + std::to_string(::getpid()))).string();
    {
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        mmc::CompressedWriter w(fd, row.compression, row.xz);
        push(w, data);
        ::close(fd);
    }
    mmc::CompressedSource source(path);
    mmc::Compression found{};
    if (!source.open(found) || found != row.compression)
        state.SkipWithError("not read back as saved");
    std::vector<std::uint8_t> buf(kRun);
    for (auto _ : state)
        for (std::uint64_t at = 0; at < data.size(); at += kRun)
            if (source.read(at, buf.data(), kRun) != kRun) {
                state.SkipWithError(source.error().c_str());
                break;
            }
    state.counters["ratio"] = static_cast<double>(data.size()) / static_cast<double>(std::filesystem::file_size(path));
    std::filesystem::remove(path);
    rates(state);
    label(state, row);
}

// Process CPU time: the xz encoder's threads count too.
BENCHMARK(BM_CompressedSave)->DenseRange(0, std::size(kRows) - 1)->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_CompressedRestoreRead)->DenseRange(0, std::size(kRows) - 1)->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond)->Iterations(3);

} // namespace
