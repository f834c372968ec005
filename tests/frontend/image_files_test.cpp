// The files around a save: FILE.part and its rename, --resume, the merged
// FILE.bad and the file checks made before any card traffic.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "mmcbench/cli.h"
#include "mmcbench/image_files.h"
#include "mmcbench/screen.h"
#include "mmcbench/script.h"
#include "mmcbench/session.h"

#include "image_files.h"
#include "run_binary.h"

namespace {

namespace fs = std::filesystem;
using mmc::test::Bytes;
using mmc::test::pattern;
using mmc::test::readFile;
using mmc::test::writeFile;

std::string text(const fs::path& path)
{
    const Bytes b = readFile(path);
    return std::string(b.begin(), b.end());
}

// A started simulated card of 256 blocks holding the pattern, and a folder.
class Files : public mmc::test::BinaryTest {
protected:
    void SetUp() override
    {
        dir_ = fs::temp_directory_path() /
               ("mmc-files-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(dir_);
        card_ = path("card.img");
        writeFile(card_, pattern(256));
    }
    struct Rig {
        explicit Rig(const std::string& port) : transport(mmc::openTransport(port, "")), session(*transport, screen)
        {
            session.FormCreate();
            session.Button2Click({});
        }
        std::unique_ptr<mmc::SpiTransport> transport;
        mmc::ScreenModel screen;
        mmc::Session session;
    };
    std::string port() const { return "sim:" + card_ + ",card=sdsc,via=spi"; }
    static mmc::ImageRequest save(const std::string& file, bool force = false)
    {
        mmc::ImageRequest r;
        r.path = file;
        r.force = force;
        return r;
    }
    std::string card_;
};

TEST(BadList, MergeDropsTheBlocksReadAndAddsTheNewFailures)
{
    using R = mmc::BlockRanges;
    struct Case {
        const char* what;
        R old;
        std::uint64_t first, count;
        R failed, want;
    };
    const Case cases[] = {
        {"nothing before", {}, 0, 100, {{5, 6}}, {{5, 6}}},
        {"a clean re-save of one range keeps the others", {{5, 6}, {40, 40}, {300, 625}}, 0, 64, {}, {{300, 625}}},
        {"a range cut at both ends", {{10, 30}}, 15, 10, {}, {{10, 14}, {25, 30}}},
        {"new failures join the old", {{10, 12}}, 13, 10, {{13, 14}, {20, 20}}, {{10, 14}, {20, 20}}},
        {"failures outside the range read are not this save's", {}, 10, 5, {{8, 20}}, {{10, 14}}},
        {"every range read cleanly", {{0, 0}, {7, 9}}, 0, 2048, {}, {}},
        {"nothing read: the list stays", {{3, 4}}, 3, 0, {}, {{3, 4}}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(mmc::mergeBadRanges(c.old, c.first, c.count, c.failed), c.want) << c.what;
}

TEST(BadList, ReadsAndWritesItsLinesKeepingOthers)
{
    std::vector<std::string> other;
    const auto ranges = mmc::parseBadList("5+2\nnote\n40+1\n\n", other);
    EXPECT_EQ(ranges, (mmc::BlockRanges{{5, 6}, {40, 40}}));
    EXPECT_EQ(other, std::vector<std::string>{"note"});
    EXPECT_EQ(mmc::badListText(ranges, other), "5+2\n40+1\nnote\n");
}

// Two saves to one new file: the second cannot create FILE.part while the
// first holds it, and a FILE that appears before the rename is never
// replaced without --force.
TEST_F(Files, ASecondSaveToOneNewFileIsRefused)
{
    const std::string file = path("new.img");
    auto first = mmc::openImageFiles(save(file));
    ASSERT_FALSE(first.refused());
    const auto second = mmc::openImageFiles(save(file));
    EXPECT_EQ(second.refusal.end, mmc::ImageEnd::partExists);
    EXPECT_EQ(mmc::imageExitCode(second.refusal), 2);

    writeFile(file, Bytes(512, 0x55)); // a racing save that won
    Rig rig(port());
    const auto r = rig.session.imageOperation(save(file), {}, {}, first.sink.get());
    EXPECT_EQ(r.end, mmc::ImageEnd::writeFailed);
    EXPECT_EQ(mmc::imageExitCode(r), 1);
    EXPECT_TRUE(readFile(file) == Bytes(512, 0x55)) << "the winner's file stays";
    EXPECT_TRUE(readFile(mmc::partPath(file)) == pattern(256)) << "the card's image is kept in the part";
    EXPECT_NE(rig.screen.log.front().find("Save failed: '" + mmc::partPath(file) + "': could not become '" + file +
                                          "': File exists"),
              std::string::npos)
        << rig.screen.log.front();
}

// Refusals and failures before every block is in: the old FILE and its list stay as they were.
TEST_F(Files, ForceOverAGoodImageKeepsItUntilTheSaveEnds)
{
    const std::string file = path("good.img");
    const Bytes good(64 * 512, 0x42);
    struct Case {
        const char* port;
        mmc::ImageEnd end;
    };
    const Case cases[] = {
        {"sim,nocard", mmc::ImageEnd::notStarted},
        {"sim,nac=4294967295", mmc::ImageEnd::noCapacity},
    };
    for (const Case& c : cases) {
        writeFile(file, good);
        writeFile(mmc::badListPath(file), Bytes{'3', '+', '1', '\n'});
        Rig rig(c.port);
        const auto r = mmc::runImageFiles(rig.session, save(file, true));
        EXPECT_EQ(r.end, c.end) << c.port;
        EXPECT_TRUE(readFile(file) == good) << c.port;
        EXPECT_EQ(text(mmc::badListPath(file)), "3+1\n") << c.port;
        EXPECT_FALSE(fs::exists(mmc::partPath(file))) << c.port << ": a part with no block in it is removed";
    }
}

// A cancelled save leaves FILE.part whole to the block reached; --resume
// continues it, and the image ends equal to the card. The list of a
// resumed part keeps the failures before the resume point.
TEST_F(Files, ResumeContinuesThePartToAWholeImage)
{
    const std::string file = path("resumed.img");
    Rig rig(port());
    rig.session.stopScan(); // stops before the first run: nothing read
    auto stopped = mmc::runImageFiles(rig.session, save(file));
    ASSERT_EQ(stopped.end, mmc::ImageEnd::stopped);
    ASSERT_TRUE(fs::exists(mmc::partPath(file))) << "kept for --resume";
    // 100 blocks and a stray half block, as a second Ctrl-C may leave.
    Bytes part = pattern(256);
    part.resize(100 * 512 + 200);
    writeFile(mmc::partPath(file), part);
    writeFile(mmc::badListPath(mmc::partPath(file)), Bytes{'7', '+', '2', '\n'});
    auto request = save(file);
    request.resume = true;
    const auto r = mmc::runImageFiles(rig.session, request);
    ASSERT_EQ(r.end, mmc::ImageEnd::done);
    EXPECT_EQ(r.resumed, 100u);
    EXPECT_EQ(r.done, 156u);
    EXPECT_TRUE(readFile(file) == pattern(256));
    EXPECT_FALSE(fs::exists(mmc::partPath(file)));
    EXPECT_EQ(text(mmc::badListPath(file)), "7+2\n") << "the part's list follows it";
    EXPECT_EQ(rig.screen.log.front(), "Resumed at block 100: '" + mmc::partPath(file) + "' held the blocks before it");

    struct Refusal {
        const char* what;
        Bytes part; // empty: none
        bool exists;
        mmc::ImageEnd end;
    };
    const Refusal refusals[] = {
        {"no part", {}, false, mmc::ImageEnd::partMissing},
        {"a part longer than the card", Bytes(257 * 512, 1), false, mmc::ImageEnd::partTooLarge},
        {"FILE there without --force", Bytes(512, 1), true, mmc::ImageEnd::fileExists},
    };
    for (const Refusal& c : refusals) {
        fs::remove(file);
        fs::remove(mmc::partPath(file));
        if (!c.part.empty())
            writeFile(mmc::partPath(file), c.part);
        if (c.exists)
            writeFile(file, Bytes(512, 9));
        const auto refused = mmc::runImageFiles(rig.session, request);
        EXPECT_EQ(refused.end, c.end) << c.what;
        EXPECT_EQ(mmc::imageExitCode(refused), 2) << c.what;
        if (!c.part.empty()) {
            EXPECT_TRUE(readFile(mmc::partPath(file)) == c.part) << c.what << ": the part is left as it was";
        }
    }
}

// A range saved in place into FILE: FILE.bad loses the blocks read, keeps
// the rest; a whole clean save removes it; a list that cannot be written is
// said and is no success.
TEST_F(Files, TheBadListFollowsEachSave)
{
    const std::string file = path("listed.img");
    writeFile(file, Bytes(256 * 512, 0));
    const std::string before = "5+2\n40+1\n200+56\n";
    std::ofstream(mmc::badListPath(file)) << before;
    Rig rig(port());
    auto range = save(file, true);
    range.first = 0;
    range.count = 64;
    auto r = mmc::runImageFiles(rig.session, range);
    ASSERT_EQ(r.end, mmc::ImageEnd::done);
    EXPECT_EQ(text(mmc::badListPath(file)), "200+56\n") << "blocks 200 to 255 are still zeros";
    Bytes want = pattern(256);
    std::fill(want.begin() + 64 * 512, want.end(), 0);
    EXPECT_TRUE(readFile(file) == want) << "the range in place, the rest as it was";

    fs::remove(mmc::badListPath(file));
    fs::create_directories(mmc::badListPath(file) + "/x"); // cannot be replaced by a file
    r = mmc::runImageFiles(rig.session, range);
    EXPECT_EQ(r.end, mmc::ImageEnd::done);
    EXPECT_FALSE(r.badListError.empty());
    EXPECT_EQ(mmc::imageExitCode(r), 1) << "a list not written is no success";
    fs::remove_all(mmc::badListPath(file));

    std::ofstream(mmc::badListPath(file)) << before;
    fs::remove(file);
    r = mmc::runImageFiles(rig.session, save(file));
    ASSERT_EQ(r.end, mmc::ImageEnd::done);
    EXPECT_FALSE(fs::exists(mmc::badListPath(file))) << "a whole card saved clean has no list";
}

} // namespace
