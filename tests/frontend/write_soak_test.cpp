// The write soak: restore and the test write on every family, on the lines,
// a plain byte transport and the FT232H's code, over a spread of noise and
// the write faults. Each run's card image is checked block by block: no run
// that calls itself done leaves a wrong block, no write lands outside its
// range, and a moderately noisy wire still completes its restores.
// MMC_SOAK_RUNS=K runs K times as many noise rates.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "mmcbench/cli.h"
#include "mmcbench/image_ops.h"
#include "mmcbench/screen.h"
#include "mmcbench/session.h"

#include "built_rows.h"
#include "image_files.h"
#include "temp_dir.h"

namespace {

using namespace mmc::test::image_names;

#ifdef MMC_SANITIZED
constexpr unsigned kNoiseRates = 1; // the sanitizers' slow wire: one rate a fault row
#else
constexpr unsigned kNoiseRates = 3;
#endif
constexpr std::uint64_t kCardBlocks = 32768; // 16 MiB: the test block's 0x7100 is on it
constexpr std::uint64_t kFirst = 40;
constexpr std::uint64_t kCount = 48;

unsigned multiplier()
{
    const char* runs = std::getenv("MMC_SOAK_RUNS");
    const int k = runs ? std::atoi(runs) : 1;
    return k > 1 ? static_cast<unsigned>(k) : 1;
}

std::string tempPath(const std::string& tag) { return mmc::test::tempFile("soak", tag); }

// Different from block to block and from the card's old contents.
Bytes fileBlocks(std::uint64_t blocks, std::uint8_t salt)
{
    Bytes b(blocks * mmc::kBlockSize);
    for (std::size_t i = 0; i < b.size(); ++i)
        b[i] = static_cast<std::uint8_t>(i * 13 + i / mmc::kBlockSize * 7 + salt);
    return b;
}

bool sameBlock(const Bytes& a, std::uint64_t ablock, const Bytes& b, std::uint64_t bblock)
{
    return std::equal(a.begin() + static_cast<std::ptrdiff_t>(ablock * mmc::kBlockSize),
                      a.begin() + static_cast<std::ptrdiff_t>((ablock + 1) * mmc::kBlockSize),
                      b.begin() + static_cast<std::ptrdiff_t>(bblock * mmc::kBlockSize));
}

struct Tally {
    unsigned runs = 0, restoresDone = 0, writesSame = 0;
};

// One card: a restore of kCount blocks from kFirst, then the test write.
void soakOne(const std::string& options, bool mustComplete, Tally& tally)
{
    SCOPED_TRACE(options);
    const std::string cardPath = tempPath("card.img");
    const std::string file = tempPath("file.img");
    fs::remove(cardPath);
    // The card's old contents: every block of the range and around it marked.
    const Bytes old = fileBlocks(kFirst + kCount + 8, 0x5A);
    const Bytes want = fileBlocks(kFirst + kCount, 0xA5);
    writeFile(cardPath, old);
    fs::resize_file(cardPath, kCardBlocks * mmc::kBlockSize); // the rest a hole of zeros
    writeFile(file, want);
    mmc::ImageReport r;
    bool writeSuccess = false;
    {
        auto transport = mmc::openTransport("sim:" + cardPath + "," + options, "");
        mmc::ScreenModel screen;
        mmc::Session session(*transport, screen);
        session.FormCreate();
        session.Button2Click({});
        mmc::ImageRequest request;
        request.op = mmc::ImageOp::restore;
        request.path = file;
        request.first = kFirst;
        request.count = kCount;
        r = session.imageOperation(request, {});
        session.Button15Click();
        bool same = false;
        for (const auto& line : screen.log)
            same = same || line == "read back: same";
        writeSuccess = screen.status.ends_with(" Write success") && same;
    }
    const Bytes card = readFile(cardPath);
    ASSERT_EQ(card.size(), kCardBlocks * mmc::kBlockSize);
    ++tally.runs;
    const bool done = mmc::imageExitCode(r) == 0;
    tally.restoresDone += done ? 1 : 0;
    if (mustComplete) {
        EXPECT_TRUE(done) << "end " << int(r.end) << ", " << mmc::imageSummary(r);
    }
    for (std::uint64_t b = 0; b < kFirst + kCount + 8; ++b) {
        const bool inRange = b >= kFirst && b < kFirst + kCount;
        if (!inRange) {
            EXPECT_TRUE(sameBlock(card, b, old, b)) << "a write outside the range, block " << b;
        } else if (done) {
            EXPECT_TRUE(sameBlock(card, b, want, b)) << "exit 0 with a wrong block " << b << ": "
                                                       << mmc::imageSummary(r);
        }
    }
    // The test block at 0x00E20000: only where "write a sector" went, and
    // there only when it said so.
    const auto& test = mmc::Card::testBlock();
    const std::uint64_t at = mmc::Card::kTestBlockAddress / mmc::kBlockSize;
    if (writeSuccess) {
        ++tally.writesSame;
        EXPECT_TRUE(std::equal(test.begin(), test.end(), card.begin() + static_cast<std::ptrdiff_t>(at * mmc::kBlockSize)))
            << "Write success, read back: same, but the block differs";
    }
    for (std::uint64_t b = kFirst + kCount + 8; b < kCardBlocks; ++b) {
        if (b == at)
            continue;
        const auto from = card.begin() + static_cast<std::ptrdiff_t>(b * mmc::kBlockSize);
        if (std::any_of(from, from + mmc::kBlockSize, [](std::uint8_t x) { return x != 0; })) {
            ADD_FAILURE() << "a write landed on block " << b;
            break;
        }
    }
    fs::remove(cardPath);
    fs::remove(file);
}

TEST(WriteSoak, NoDoneRunLeavesAWrongBlockAndNoWriteLandsOutsideItsRange)
{
    const char* const families[] = {"card=mmc", "card=sdv1", "card=sdsc", "card=sdhc"};
    const char* const vias[] = {"lines", "spi", "ft232h"};
    struct Fault {
        const char* options;   // "" or a sim option
        bool noisy;            // a noise rate goes with it
        bool mustComplete;     // no fault but moderate noise: the restore completes
    };
    const Fault faults[] = {
        {"", false, true},
        {"", true, false},
        {"crc", true, false},
        {"busy=200", true, false},
        {"write-response=crc", false, false},
        {"write-response=error", false, false},
    };
    // Moderate noise first (it must complete), then harsher rates.
    const unsigned k = multiplier();
    Tally tally;
    for (const char* family : families) {
        for (const char* via : vias) {
            if (mmc::test::viaLeftOut(via))
                continue;
            for (const Fault& fault : faults) {
                const unsigned rates = fault.noisy ? kNoiseRates * k : 1;
                for (unsigned i = 0; i < rates; ++i) {
                    std::string options = std::string(family) + ",size=16M,via=" + via;
                    if (*fault.options)
                        options += std::string(",") + fault.options;
                    bool complete = fault.mustComplete;
                    if (fault.noisy) {
                        // 20011, 10007 and 2003 (where few blocks get through
                        // whole), then on around those with the multiplier.
                        static const unsigned base[] = {20011, 10007, 2003};
                        const unsigned noise = base[i % 3] + 17 * (i / 3);
                        options += ",noise=" + std::to_string(noise);
                        complete = std::string(fault.options).empty() && noise >= 20000;
                    }
                    soakOne(options, complete, tally);
                }
            }
        }
    }
    std::printf("write soak: %u runs, %u restores done, %u test writes read back the same\n", tally.runs,
                tally.restoresDone, tally.writesSame);
    EXPECT_GT(tally.restoresDone, tally.runs / 4) << "the soak must exercise done runs too";
}

} // namespace
