// --check full over simulated cards: the surface map, the rates and the
// write latency against the sim's model of the wire (busy=, busy-max=,
// slow=), the card's claims, the destructive pass, a stop in the middle,
// and the command line.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <memory>
#include <string>

#include "mmcbench/check.h"
#include "mmcbench/check_backup.h"
#include "mmcbench/cli.h"
#include "mmcbench/screen.h"
#include "mmcbench/script.h"
#include "mmcbench/session.h"

#include "check_rig.h"
#include "image_files.h"
#include "run_binary.h"

#include <nlohmann/json.hpp>

namespace {

using namespace mmc::test::image_names;

constexpr std::uint64_t kClaimed = 16384;  // blocks: an 8 MiB card, 64 regions of 256
constexpr std::uint64_t kRegion = 256;
constexpr double kByte = 8.0 / 10e6;       // seconds a byte takes at via=spi's 10 MHz

struct Dir : mmc::test::StateDir {
    Dir() : StateDir("full") {}
};

struct Rig : mmc::test::CheckRig {
    using CheckRig::CheckRig;
    mmc::CheckReport check(const std::string& state, bool destructive = false,
                           std::function<void(const mmc::CheckProgress&)> progress = {})
    {
        mmc::CheckRequest request;
        request.defeatBytes = 1u << 20;
        request.full = true;
        request.destructive = destructive;
        return run(state, request, std::move(progress));
    }
};

std::uint64_t blocksIn(const mmc::CheckRanges& ranges)
{
    std::uint64_t n = 0;
    for (const auto& [first, last] : ranges)
        n += last - first + 1;
    return n;
}

// The region counts add up to the ranges, and every block has its kind.
void expectCountsAgree(const mmc::SurfaceReport& s, const std::string& where)
{
    std::uint64_t good = 0, retried = 0, failed = 0, slow = 0;
    for (const auto& g : s.regions) {
        EXPECT_EQ(g.good + g.retried + g.failed, g.count) << where << " region from " << g.first;
        good += g.good;
        retried += g.retried;
        failed += g.failed;
        slow += g.slow;
    }
    EXPECT_EQ(good + retried + failed, s.blocks) << where;
    EXPECT_EQ(retried, blocksIn(s.retried)) << where;
    EXPECT_EQ(failed, blocksIn(s.failed)) << where;
    EXPECT_EQ(slow, blocksIn(s.slow)) << where;
}

// What each card makes of the surface, and the flash as it was afterwards.
TEST(FullCheck, SurfaceMapMatchesTheModel)
{
    struct Case {
        const char* what;
        std::uint64_t realBlocks; // of the flash file
        const char* options;
        mmc::CheckFinding finding;
        mmc::CheckRanges slow;
        bool retries;              // noise: some blocks read again
        std::uint64_t pastFrom;    // first region past the real end (64: none)
        std::uint64_t samples;     // write latencies
    };
    const Case cases[] = {
        {"genuine", kClaimed, "", mmc::CheckFinding::genuine, {}, false, 64, 4096},
        {"a slow region", kClaimed, ",slow=1000+300:4000", mmc::CheckFinding::genuine, {{1000, 1299}}, false, 64, 4096},
        {"noise", kClaimed, ",noise=3000000", mmc::CheckFinding::genuine, {}, true, 64, 4096},
        // CMD18 refused: one block a command, none of them retried for it.
        {"single blocks", kClaimed, ",single-block", mmc::CheckFinding::genuine, {}, false, 64, 4096},
        // Check bytes that never match: two reads that agree make a block good.
        {"junk check bytes", kClaimed, ",junk-crc", mmc::CheckFinding::genuine, {}, false, 64, 4096},
        {"wraps past 2M", 4096, ",fake=2M,fake-mode=wrap", mmc::CheckFinding::wraps, {}, false, 16, 1024},
        {"drops past 3000K", 6000, ",fake=3000K,fake-mode=drop", mmc::CheckFinding::drops, {}, false, 24, 1472},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Dir dir;
        const std::string flash = dir.card(c.realBlocks);
        const Bytes before = readFile(flash);
        Rig rig("sim:" + flash + ",card=sdhc,size=8M" + c.options + ",via=spi");
        ASSERT_TRUE(rig.session.started());
        const mmc::CheckReport r = rig.check(dir.state());
        ASSERT_EQ(r.end, mmc::CheckEnd::done) << rig.log();
        EXPECT_EQ(r.finding, c.finding) << rig.log();
        const mmc::SurfaceReport& s = r.surface;
        ASSERT_TRUE(s.ran);
        EXPECT_TRUE(s.complete);
        EXPECT_EQ(s.blocks, kClaimed);
        ASSERT_EQ(s.regions.size(), mmc::kSurfaceRegions);
        expectCountsAgree(s, c.what);
        EXPECT_TRUE(s.failed.empty()) << rig.log();
        EXPECT_EQ(s.slow, c.slow) << rig.log();
        EXPECT_EQ(!s.retried.empty(), c.retries) << rig.log();
        for (std::size_t k = 0; k < s.regions.size(); ++k) {
            const mmc::SurfaceRegion& g = s.regions[k];
            EXPECT_EQ(g.first, k * kRegion);
            EXPECT_EQ(g.count, kRegion);
            EXPECT_EQ(g.pastRealEnd, k >= c.pastFrom) << "region " << k;
            EXPECT_GT(g.readBytesPerSecond, 0) << "region " << k;
            // Below the real end each region's sample is timed (a write the
            // noise damaged goes again untimed); past it nothing is written.
            if (!c.retries || (k + 1) * kRegion > r.realBlocks) {
                EXPECT_EQ(g.writeBytesPerSecond > 0, (k + 1) * kRegion <= r.realBlocks) << "region " << k;
            }
        }
        if (c.retries) {
            EXPECT_GT(s.latency.samples, c.samples - 64) << rig.log();
        } else {
            EXPECT_EQ(s.latency.samples, c.samples) << rig.log();
        }
        EXPECT_EQ(s.writeLatencies.size(), s.latency.samples);
        EXPECT_EQ(s.latencyBlocks.size(), s.latency.samples);
        EXPECT_FALSE(r.backupKept);
        EXPECT_EQ(dir.backups().size(), 0u) << "the samples' backup goes once they are back";
        EXPECT_TRUE(r.restoreDiffers.empty()) << rig.log();
        EXPECT_TRUE(readFile(flash) == before) << "the flash changed";
        EXPECT_EQ(mmc::checkExitCode(r), c.finding == mmc::CheckFinding::genuine ? 0 : 1) << "slow blocks alone pass";
        EXPECT_NE(rig.log().find("Surface: 16,384 blocks read: "), std::string::npos) << rig.log();
        // An AU is named only for a write well over the median: here the slow region's.
        EXPECT_EQ(rig.log().find("Worst AU") != std::string::npos, !c.slow.empty()) << rig.log();
    }
}

// A slow region reads slower by its fill bytes: the regions it covers read
// at a lower rate than the rest, and its blocks' time is the model's.
TEST(FullCheck, SlowRegionLowersTheReadRateWhereItLies)
{
    Dir dir;
    const std::string flash = dir.card(kClaimed);
    Rig rig("sim:" + flash + ",card=sdhc,size=8M,slow=1024+256:4000,via=spi");
    const mmc::CheckReport r = rig.check(dir.state());
    ASSERT_EQ(r.end, mmc::CheckEnd::done) << rig.log();
    const auto& g = r.surface.regions;
    EXPECT_EQ(g[4].slow, kRegion);
    EXPECT_EQ(g[3].slow + g[5].slow, 0u);
    // A block of 515 bytes and its token wait: 4000 fill bytes more in region 4.
    const double ratio = g[3].readBytesPerSecond / g[4].readBytesPerSecond;
    EXPECT_NEAR(ratio, (4000.0 + 516) / (1 + 516), 0.2) << g[3].readBytesPerSecond << " " << g[4].readBytesPerSecond;
    EXPECT_NEAR(g[3].readBytesPerSecond, g[5].readBytesPerSecond, g[5].readBytesPerSecond * 0.02);
    // Its write samples (the region's last 64 blocks) are busy 4000 bytes, not 8.
    const auto& s = r.surface;
    for (std::size_t i = 0; i < s.writeLatencies.size(); ++i) {
        const bool slow = s.latencyBlocks[i] >= 1024 && s.latencyBlocks[i] < 1280;
        const double extra = s.writeLatencies[i] - s.latency.median;
        EXPECT_NEAR(extra, slow ? (4000 - 8) * kByte : 0, 3 * kByte) << "block " << s.latencyBlocks[i];
    }
    EXPECT_NE(rig.log().find("Slow: blocks 1,024 to 1,279."), std::string::npos) << rig.log();
}

// busy-max=N: every 64th block programmed stalls N bytes. Among the 4,096
// samples 64 stall; the 99th percentile and the max are the stall's time,
// per AU too (4 MiB AUs: two on this card).
TEST(FullCheck, LatencyFiguresFollowTheWireModel)
{
    Dir dir;
    const std::string flash = dir.card(kClaimed);
    Rig rig("sim:" + flash + ",card=sdhc,size=8M,busy=8,busy-max=20000,via=spi");
    const mmc::CheckReport r = rig.check(dir.state());
    ASSERT_EQ(r.end, mmc::CheckEnd::done) << rig.log();
    const mmc::SurfaceReport& s = r.surface;
    ASSERT_EQ(s.latency.samples, 4096u);
    const double stall = s.latency.median + (20000 - 8) * kByte;
    EXPECT_NEAR(s.latency.max, stall, kByte);
    EXPECT_NEAR(s.latency.p99, stall, kByte);
    const auto stalls = std::count_if(s.writeLatencies.begin(), s.writeLatencies.end(),
                                      [&](double t) { return t > s.latency.median + 10000 * kByte; });
    EXPECT_EQ(stalls, 4096 / 64);
    for (const double t : s.writeLatencies)
        EXPECT_TRUE(std::abs(t - s.latency.median) < kByte || std::abs(t - stall) < kByte) << t;
    // One busy wait of 8 bytes after a 512-byte block, its CRC16, command and responses: about 0.45 ms.
    EXPECT_NEAR(s.latency.median, 540 * kByte, 20 * kByte);

    EXPECT_TRUE(s.claims.sdStatusRead);
    EXPECT_EQ(s.claims.speedClass, 10u);
    EXPECT_EQ(s.claims.auBytes, 4u << 20);
    EXPECT_EQ(s.claims.clockHz, 10e6);
    EXPECT_EQ(s.claims.wireBytesPerSecond, 10e6 / 8);
    ASSERT_EQ(s.perAu.size(), 2u);
    for (std::uint64_t au = 0; au < 2; ++au) {
        EXPECT_EQ(s.perAu[au].au, au);
        EXPECT_EQ(s.perAu[au].firstBlock, au * 8192);
        EXPECT_EQ(s.perAu[au].latency.samples, 2048u);
        EXPECT_NEAR(s.perAu[au].latency.max, stall, kByte);
    }
    const std::string log = rig.log();
    EXPECT_NE(log.find("Write latency from CMD24 to release: median 0.4"), std::string::npos) << log;
    EXPECT_NE(log.find("max 16 ms over 4,096 blocks."), std::string::npos) << log;
    EXPECT_NE(log.find("Worst AU 0 (from block 0): max 16 ms, 99th percentile 16 ms, median 0.4"), std::string::npos)
        << log;
    EXPECT_NE(log.find("Worst AU 1 (from block 8,192): max 16 ms"), std::string::npos) << log;
    EXPECT_NE(log.find("Card claims: speed class 10, AU 4.0 MiB; the SPI clock allows 1.19 MiB/s (10 MHz)."),
              std::string::npos)
        << log;
}

// An MMC has no SD status: no claims, no AU.
TEST(FullCheck, MmcClaimsNothing)
{
    Dir dir;
    const std::string flash = dir.card(kClaimed);
    Rig rig("sim:" + flash + ",card=mmc,size=8M,via=spi");
    const mmc::CheckReport r = rig.check(dir.state());
    ASSERT_EQ(r.end, mmc::CheckEnd::done) << rig.log();
    EXPECT_FALSE(r.surface.claims.sdStatusRead);
    EXPECT_TRUE(r.surface.perAu.empty());
    EXPECT_EQ(r.surface.latency.samples, 4096u);
    EXPECT_NE(rig.log().find("Card claims: none that could be read"), std::string::npos) << rig.log();
}

// Destructive: every block holds its pattern afterwards on a genuine card;
// a card that wraps or drops reads back otherwise; nothing is kept.
TEST(FullCheck, DestructivePassWritesAndReadsBackEveryBlock)
{
    struct Case {
        const char* what;
        std::uint64_t realBlocks;
        const char* options;
        mmc::CheckRanges differs;
    };
    const Case cases[] = {
        {"genuine", kClaimed, "", {}},
        // Written in order: the last lap past the real end is what the flash holds.
        {"wraps past 2M", 4096, ",fake=2M,fake-mode=wrap", {{0, 12287}}},
        {"drops past 3000K", 6000, ",fake=3000K,fake-mode=drop", {{6000, 16383}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Dir dir;
        const std::string flash = dir.card(c.realBlocks);
        Rig rig("sim:" + flash + ",card=sdhc,size=8M" + c.options + ",via=spi");
        const mmc::CheckReport r = rig.check(dir.state(), true);
        ASSERT_EQ(r.end, mmc::CheckEnd::done) << rig.log();
        const mmc::SurfaceReport& s = r.surface;
        EXPECT_TRUE(s.destructive);
        EXPECT_TRUE(s.complete);
        EXPECT_EQ(s.differs, c.differs) << rig.log();
        EXPECT_EQ(s.latency.samples, 64u) << "the first block of each region";
        for (const auto& g : s.regions)
            EXPECT_GT(g.writeBytesPerSecond, 0) << "region from " << g.first;
        EXPECT_GE(r.blocksWritten, kClaimed);
        EXPECT_EQ(dir.backups().size(), 0u);
        EXPECT_FALSE(r.backupKept);
        EXPECT_EQ(mmc::checkExitCode(r), c.differs.empty() ? 0 : 1);
        if (c.differs.empty()) {
            const Bytes after = readFile(flash);
            ASSERT_EQ(after.size(), kClaimed * mmc::kBlockSize);
            for (std::uint64_t b = 0; b < kClaimed; ++b)
                ASSERT_EQ(mmc::signatureBlock(r.runId, after.data() + b * mmc::kBlockSize), b) << "block " << b;
            EXPECT_NE(rig.log().find("every block was written and read back as written"), std::string::npos)
                << rig.log();
        } else {
            EXPECT_NE(rig.log().find("read back otherwise"), std::string::npos) << rig.log();
        }
    }
}

// Stopped while reading the surface: the probe's blocks are back, nothing
// stays. Stopped while timing writes: the samples stay in the backup, and
// putting it back makes the flash whole.
TEST(FullCheck, StopMidSurfaceOrMidTiming)
{
    struct Case {
        mmc::CheckProgress::Phase phase;
        bool halt; // the window's halt: the next byte exchange ends it
    };
    const Case cases[] = {{mmc::CheckProgress::Phase::surface, false},
                          {mmc::CheckProgress::Phase::timing, false},
                          {mmc::CheckProgress::Phase::surface, true},
                          {mmc::CheckProgress::Phase::timing, true}};
    for (const auto& [phase, halt] : cases) {
        const bool timing = phase == mmc::CheckProgress::Phase::timing;
        SCOPED_TRACE(std::string(timing ? "timing" : "surface") + (halt ? ", halted" : ""));
        Dir dir;
        const std::string flash = dir.card(kClaimed);
        const Bytes before = readFile(flash);
        const std::string port = "sim:" + flash + ",card=sdhc,size=8M,via=spi";
        std::string backup;
        {
            Rig rig(port);
            const mmc::CheckReport r = rig.check(dir.state(), false, [&](const mmc::CheckProgress& p) {
                if (p.phase == phase && p.done > 100) {
                    if (halt)
                        rig.session.halt();
                    else
                        rig.session.stopScan();
                }
            });
            ASSERT_EQ(r.end, mmc::CheckEnd::stopped) << rig.log();
            EXPECT_EQ(r.halted, halt);
            EXPECT_EQ(r.surface.complete, timing) << "every block was read before the timing";
            EXPECT_EQ(r.backupKept, timing) << rig.log();
            EXPECT_EQ(dir.backups().size(), timing ? 1u : 0u);
            EXPECT_EQ(mmc::checkExitCode(r), 1);
            if (!timing) {
                EXPECT_NE(rig.log().find(" during the full check; every block written was put back."),
                          std::string::npos)
                    << rig.log();
                EXPECT_TRUE(readFile(flash) == before);
                continue;
            }
            EXPECT_NE(rig.log().find("The kept blocks stay in " + r.backupPath), std::string::npos) << rig.log();
            EXPECT_FALSE(readFile(flash) == before) << "the samples' signatures are on the card";
            backup = r.backupPath;
        }
        Rig again(port);
        const mmc::CheckReport pending = again.check(dir.state());
        EXPECT_EQ(pending.end, mmc::CheckEnd::pendingRestore) << again.log();
        const mmc::CheckReport r = mmc::runCheckRestoreFile(again.session, backup);
        EXPECT_EQ(r.end, mmc::CheckEnd::done) << again.log();
        EXPECT_TRUE(readFile(flash) == before) << "the put-back left the flash changed";
        EXPECT_EQ(dir.backups().size(), 0u);
    }
}

TEST(FullCheck, CommandLineFlags)
{
    struct Case {
        std::vector<std::string> args;
        const char* says; // nullptr: accepted
        bool full, destructive;
    };
    const Case cases[] = {
        {{"--check"}, nullptr, false, false},
        {{"--check", "full"}, nullptr, true, false},
        {{"--check=full"}, nullptr, true, false},
        {{"--check", "full", "--destructive"}, nullptr, true, true},
        {{"--destructive", "--check", "full"}, nullptr, true, true},
        {{"--check", "--destructive"}, "goes with --check full only", false, false},
        {{"--destructive"}, "goes with --check full only", false, false},
        {{"--save", "f", "--destructive"}, "goes with --check full only", false, false},
        {{"--check=fast"}, "only the word full", false, false},
        {{"--check", "fast"}, "Unknown argument 'fast'", false, false},
        {{"--check-restore", "f", "--destructive"}, "goes with --check full only", false, false},
    };
    for (const Case& c : cases) {
        std::string where;
        for (const auto& a : c.args)
            where += a + " ";
        try {
            const mmc::Options o = mmc::parseCommandLine(c.args, nullptr);
            EXPECT_EQ(c.says, nullptr) << where << "accepted";
            EXPECT_TRUE(o.check) << where;
            EXPECT_EQ(o.checkFull, c.full) << where;
            EXPECT_EQ(o.destructive, c.destructive) << where;
        } catch (const mmc::UsageError& e) {
            ASSERT_NE(c.says, nullptr) << where << e.what();
            EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << where << e.what();
        }
    }
    EXPECT_TRUE(mmc::parseScriptLine("check full").full);
    EXPECT_EQ(mmc::parseScriptLine("check full").kind, mmc::ScriptStep::Kind::check);
    EXPECT_FALSE(mmc::parseScriptLine("check").full);
    const mmc::ScriptStep destructive = mmc::parseScriptLine("check full destructive");
    EXPECT_EQ(destructive.kind, mmc::ScriptStep::Kind::invalid);
    EXPECT_NE(destructive.text.find("no destructive check"), std::string::npos) << destructive.text;
}

// --check full --json: the surface object; a plain check's is null.
TEST(FullCheck, JsonSurfaceObject)
{
    if (mmc::test::binaryPath().empty())
        GTEST_SKIP() << "mmc-bench not built";
    Dir dir;
    const std::string env = "XDG_STATE_HOME=" + dir.state();
    const std::string port = "sim,card=sdhc,size=4M,busy-max=5000,via=spi";
    const auto run = mmc::test::runBinary({"--port", port, "--check", "full", "--json"}, "", {env});
    ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
    EXPECT_NE(run.err.find("Surface: 8,192 blocks read: 8,192 good"), std::string::npos) << run.err;
    const auto o = nlohmann::json::parse(run.out);
    const auto& s = o.at("surface");
    ASSERT_TRUE(s.is_object());
    EXPECT_EQ(s.at("blocks"), 8192);
    EXPECT_EQ(s.at("complete"), true);
    EXPECT_EQ(s.at("destructive"), false);
    ASSERT_EQ(s.at("regions").size(), 64u);
    EXPECT_EQ(s.at("regions")[1].at("first"), 128);
    EXPECT_EQ(s.at("regions")[1].at("good"), 128);
    EXPECT_GT(s.at("regions")[1].at("read_bytes_per_second").get<double>(), 0);
    EXPECT_EQ(s.at("latency").at("samples"), 4096);
    EXPECT_EQ(s.at("write_latencies").size(), 4096u);
    EXPECT_GT(s.at("latency").at("max_seconds").get<double>(), s.at("latency").at("median_seconds").get<double>());
    EXPECT_EQ(s.at("per_au").size(), 1u);
    EXPECT_EQ(s.at("claims").at("speed_class"), 10);
    EXPECT_EQ(s.at("claims").at("au_bytes"), 4 << 20);
    EXPECT_TRUE(s.at("failed").empty());
    EXPECT_FALSE(o.at("probes").empty());

    const auto plain = mmc::test::runBinary({"--port", port, "--check", "--json"}, "", {env});
    ASSERT_EQ(plain.exitCode, 0) << plain.out << plain.err;
    const auto p = nlohmann::json::parse(plain.out);
    EXPECT_TRUE(p.at("surface").is_null());
    EXPECT_FALSE(p.at("probes").empty());

    const auto refused = mmc::test::runBinary({"--port", port, "--check", "--destructive"}, "", {env});
    EXPECT_EQ(refused.exitCode, 2) << refused.out << refused.err;
    EXPECT_NE(refused.err.find("--destructive goes with --check full only"), std::string::npos) << refused.err;
}

} // namespace
