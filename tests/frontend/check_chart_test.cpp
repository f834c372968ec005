// --chart: only with --check and a .png or .svg name; the program's chart
// writer gets the check's report after the check; a chart not written is
// one sentence on standard error and a non-zero exit, the card's verdict kept.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "mmcbench/cli.h"

#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;

TEST(ChartOption, GoesWithCheckAndAPngOrSvgName)
{
    // A case either names the path that the parser must hand back unchanged or expects a
    // UsageError.
    struct Case {
        std::vector<std::string> args;
        const char* chart; // nullptr: refused
    };
    // The ending is matched without regard to case and must be the last one: Out.SVG passes, while
    // out.png.txt and a bare png without a dot are refused.
    const Case cases[] = {
        {{"--check", "--chart", "out.png"}, "out.png"},
        {{"--check", "--chart=dir/Out.SVG"}, "dir/Out.SVG"},
        {{"--check", "--json", "--chart", "a b.svg"}, "a b.svg"},
        {{"--chart", "out.png"}, nullptr},                          // no check
        {{"--check-restore", "f", "--chart", "out.png"}, nullptr},  // a put-back draws nothing
        {{"--save", "f", "--chart", "out.png"}, nullptr},
        {{"--check", "--chart", "out.pdf"}, nullptr},
        {{"--check", "--chart", "png"}, nullptr},
        {{"--check", "--chart", "out.png.txt"}, nullptr},
        {{"--check", "--chart="}, nullptr},
        {{"--check", "--chart"}, nullptr},
    };
    for (const auto& c : cases) {
        // The joined arguments name the failing case in the test output.
        std::string line;
        for (const auto& a : c.args)
            line += a + " ";
        if (c.chart)
            EXPECT_EQ(mmc::parseCommandLine(c.args, nullptr).chart, c.chart) << line;
        else
            EXPECT_THROW(mmc::parseCommandLine(c.args, nullptr), mmc::UsageError) << line;
    }
    EXPECT_TRUE(mmc::parseCommandLine({"--check"}, nullptr).chart.empty());
}

// A check on the simulated card in this process, standard output and error caught.
struct HeadlessRun {
    // Stays -1 until runHeadless has returned, so a run without a result does not look like
    // success.
    int code = -1;
    std::string out, err;
};

// Points XDG_STATE_HOME into the test's own folder for the length of each test, so that state the
// check keeps there stays out of the user's home.
class ChartRun : public ::testing::Test {
protected:
    void SetUp() override
    {
        fs::create_directories(dir / "state");
        ::setenv("XDG_STATE_HOME", (dir / "state").c_str(), 1);
    }
    void TearDown() override
    {
        ::unsetenv("XDG_STATE_HOME");
    }
    HeadlessRun run(std::vector<std::string> args, const mmc::ChartWriter& writer)
    {
        std::ostringstream out, err;
        // From here both streams write into local buffers. They must get their old buffers back
        // before this function returns, or std::cout and std::cerr would be left pointing at
        // destroyed objects.
        auto* oldOut = std::cout.rdbuf(out.rdbuf());
        auto* oldErr = std::cerr.rdbuf(err.rdbuf());
        HeadlessRun r;
        r.code = mmc::runHeadless(mmc::parseCommandLine(args, nullptr), "mmc-bench", writer);
        std::cout.rdbuf(oldOut);
        std::cerr.rdbuf(oldErr);
        r.out = out.str();
        r.err = err.str();
        return r;
    }
    // Must stay declared before dir, which refers to its root: members are initialised in the
    // order of declaration.
    const mmc::test::TempDir folder{"chart"};
    const fs::path& dir = folder.root();
};

// 8 MiB in blocks of 512 bytes is 16,384 blocks, the claimed size the test expects for both cards.
constexpr const char* kGenuine = "sim,card=sdhc,size=8M";
// Claims the same 8 MiB but holds only 2 MiB, that is 4,096 blocks.
constexpr const char* kFake = "sim,card=sdhc,size=8M,fake=2M,fake-mode=drop";

TEST_F(ChartRun, TheWriterGetsTheReportAndItsFailureIsOneSentenceAndANonZeroExit)
{
    struct Case {
        const char* port;
        bool written;
        int code;
    };
    const Case cases[] = {
        {kGenuine, true, 0},
        {kGenuine, false, mmc::kChartNotWrittenExit}, // the card passed, the chart did not
        {kFake, false, 1},                            // counterfeit stands above the chart
    };
    const std::string chart = (dir / "check.svg").string();
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.port) + (c.written ? " written" : " not written"));
        int calls = 0;
        mmc::CheckReport got;
        std::string gotPath;
        // Stands in for the real chart writer: it records what it was given and reports success or
        // failure as the case says. It captures locals of this loop by reference, so it may only
        // be used within the same pass.
        const mmc::ChartWriter writer = [&](const mmc::CheckReport& report, const std::string& path,
                                            std::string& error) {
            ++calls;
            got = report;
            gotPath = path;
            if (!c.written)
                error = "The chart is not written: the disk is full.";
            return c.written;
        };
        const HeadlessRun r = run({"--port", c.port, "--check", "--json", "--chart", chart}, writer);
        EXPECT_EQ(r.code, c.code) << r.err;
        // The writer is called exactly once, for a counterfeit card too, and a failure is not
        // tried again.
        EXPECT_EQ(calls, 1);
        EXPECT_EQ(gotPath, chart);
        EXPECT_EQ(got.claimedBlocks, 16384u);
        // The port is compared as a string, by its characters and not by pointer.
        EXPECT_EQ(got.realBlocks, std::string(c.port) == kFake ? 4096u : 16384u);
        // Both sides are booleans, so the sentence must be there when the chart failed and must be
        // absent when it was written.
        EXPECT_EQ(r.err.find("The chart is not written: the disk is full.\n") != std::string::npos, !c.written)
            << r.err;
        // Parsing the whole of standard output also proves that nothing but the JSON went there.
        // Its exit code has to include the chart's failure, so it cannot be settled before the
        // writer has answered.
        EXPECT_EQ(nlohmann::json::parse(r.out).at("exit_code"), c.code) << "the JSON says the exit the program gives";
    }
}

TEST_F(ChartRun, AFolderThatCannotTakeTheChartStopsBeforeTheCheck)
{
    int calls = 0;
    // Would report success if called, so only the count can show that the run stopped earlier.
    const mmc::ChartWriter writer = [&](const mmc::CheckReport&, const std::string&, std::string&) {
        ++calls;
        return true;
    };
    // The folder "missing" is never created, so the path has a valid name but nowhere to go.
    const HeadlessRun r = run({"--port", kGenuine, "--check", "--chart", (dir / "missing" / "c.png").string()}, writer);
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(r.out, "") << "no init MMC, no check";
    // Compared in full: the message names the folder, not the chart file, and says that the card
    // was left unchecked.
    EXPECT_EQ(r.err, "mmc-bench: cannot write the chart into '" + (dir / "missing").string() +
                         "': No such file or directory; nothing was checked.\n");
}

} // namespace
