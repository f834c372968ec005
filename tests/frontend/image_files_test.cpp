// The files around a save: FILE.part and its rename, --resume, the merged
// FILE.bad and the file checks made before any card traffic.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <fstream>
#include <string>
#include <vector>

#include "mmcbench/cli.h"
#include "mmcbench/image_files.h"
#include "mmcbench/interrupts.h"
#include "mmcbench/screen.h"
#include "mmcbench/script.h"
#include "mmcbench/session.h"

#include "image_files.h"
#include "session_rig.h"
#include "run_binary.h"

namespace {

using namespace mmc::test::image_names;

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
        FolderTest::SetUp(); // the folder without the program: most of these run in-process
        card_ = path("card.img");
        writeFile(card_, pattern(256));
    }
    using Rig = mmc::test::SessionRig;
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
    // Cancelled (as by Ctrl-C) before its first run: FILE as it was, the part kept for --resume.
    writeFile(file, good);
    Rig rig(port());
    rig.session.stopScan();
    const auto r = mmc::runImageFiles(rig.session, save(file, true));
    EXPECT_EQ(r.end, mmc::ImageEnd::stopped);
    EXPECT_TRUE(readFile(file) == good);
    EXPECT_EQ(text(mmc::badListPath(file)), "3+1\n");
    EXPECT_TRUE(fs::exists(mmc::partPath(file)));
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
    EXPECT_EQ(r.failed, 2u) << "the part's failures are this image's";
    EXPECT_EQ(mmc::imageExitCode(r), 1) << "blocks 7 and 8 are zeros in the image";
    EXPECT_TRUE(readFile(file) == pattern(256));
    EXPECT_FALSE(fs::exists(mmc::partPath(file)));
    EXPECT_FALSE(fs::exists(mmc::badListPath(mmc::partPath(file))));
    EXPECT_EQ(text(mmc::badListPath(file)), "7+2\n") << "the part's list follows it";
    EXPECT_EQ(rig.screen.log.front(), "Resumed at block 100: '" + mmc::partPath(file) + "' held the blocks before it");

    // Failures past the part's whole blocks (written before a kill cut the
    // run short) are read again; an empty list is a save with no failure yet.
    for (const char* list : {"7+2\n150+3\n", ""}) {
        fs::remove(file);
        writeFile(mmc::partPath(file), part);
        std::ofstream(mmc::badListPath(mmc::partPath(file))) << list;
        const auto again = mmc::runImageFiles(rig.session, request);
        ASSERT_EQ(again.end, mmc::ImageEnd::done) << list;
        EXPECT_EQ(again.failed, *list ? 2u : 0u) << list;
        EXPECT_EQ(mmc::imageExitCode(again), *list ? 1 : 0) << list;
        EXPECT_TRUE(readFile(file) == pattern(256)) << list;
        EXPECT_EQ(fs::exists(mmc::badListPath(file)), *list != 0) << list;
        if (*list) {
            EXPECT_EQ(text(mmc::badListPath(file)), "7+2\n") << "blocks 150 to 152 were read";
        }
    }

    struct Refusal {
        const char* what;
        Bytes part; // empty: none
        const char* list; // FILE.part.bad, nullptr: none
        bool exists;
        mmc::ImageEnd end;
    };
    const Refusal refusals[] = {
        {"no part", {}, nullptr, false, mmc::ImageEnd::partMissing},
        {"a part longer than the card", Bytes(257 * 512, 1), "", false, mmc::ImageEnd::partTooLarge},
        {"FILE there without --force", Bytes(512, 1), "", true, mmc::ImageEnd::fileExists},
        // Its zeros may be failures no one listed: not taken as blocks read.
        {"a part with blocks and no list", Bytes(512, 1), nullptr, false, mmc::ImageEnd::partUnlisted},
    };
    for (const Refusal& c : refusals) {
        fs::remove(file);
        fs::remove(mmc::partPath(file));
        fs::remove(mmc::badListPath(mmc::partPath(file)));
        if (!c.part.empty())
            writeFile(mmc::partPath(file), c.part);
        if (c.list)
            std::ofstream(mmc::badListPath(mmc::partPath(file))) << c.list;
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

// The built program started and left running, its output in files.
struct Started {
    pid_t pid = -1;
    std::string out, err;
    // Exit code, or 128 + the signal that ended it.
    int wait()
    {
        int status = 0;
        ::waitpid(pid, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
};

Started start(const std::vector<std::string>& args, const std::string& outPath)
{
    Started s;
    s.out = outPath + ".out";
    s.err = outPath + ".err";
    s.pid = mmc::test::spawnBinary(args, "/dev/null", s.out, s.err);
    return s;
}

// Waits until the file has some bytes: the save is under way.
bool grows(const std::string& file)
{
    for (int i = 0; i < 20000; ++i) {
        std::error_code ec;
        if (fs::file_size(file, ec) > 0 && !ec)
            return true;
        ::usleep(500);
    }
    return false;
}

std::vector<std::string> words(const std::string& line)
{
    std::vector<std::string> w;
    std::istringstream in(line);
    for (std::string word; in >> word;)
        w.push_back(word);
    return w;
}

using Program = mmc::test::BinaryTest;

// SIGINT or SIGTERM mid-save: the run under way ends, the summary says so
// with the command that continues, FILE is untouched; that command ends
// with FILE equal to the card. A second signal ends the program at once.
TEST_F(Program, InterruptedSaveSaysHowToContinue)
{
    const std::string card = path("card.img");
    writeFile(card, pattern(32768)); // 16 MiB
    struct Case {
        int signal;
        int code;
    };
    for (const Case c : {Case{SIGINT, 130}, Case{SIGTERM, 143}}) {
        SCOPED_TRACE(c.signal);
        const std::string file = path("saved.img"), port = "sim:" + card + ",card=sdhc,via=spi";
        fs::remove(file);
        fs::remove(mmc::partPath(file));
        Started run = start({"--port", port, "--save", file}, path("run"));
        ASSERT_TRUE(grows(mmc::partPath(file)));
        ::kill(run.pid, c.signal);
        EXPECT_EQ(run.wait(), c.code);
        const std::string out = text(run.out);
        EXPECT_EQ(out.rfind("CMD1: not an MMC (illegal command), trying SD\nCMD0: card idle\n", 0), 0u) << "the start-up lines: " << out;
        EXPECT_NE(out.find("Save summary: interrupted, "), std::string::npos) << out;
        const auto at = out.find("To continue: ");
        ASSERT_NE(at, std::string::npos) << out;
        const std::string command = out.substr(at + 13, out.find('\n', at) - at - 13);
        EXPECT_EQ(command, "mmc-bench --port " + port + " --save " + file + " --resume");
        EXPECT_FALSE(fs::exists(file));
        auto args = words(command);
        args.erase(args.begin());
        const auto resumed = mmc::test::runBinary(args, "");
        EXPECT_EQ(resumed.exitCode, 0) << resumed.out;
        EXPECT_NE(resumed.out.find("Resumed at block "), std::string::npos) << resumed.out;
        EXPECT_TRUE(readFile(file) == pattern(32768)) << "byte for byte the card";
        EXPECT_FALSE(fs::exists(mmc::partPath(file)));
    }
}

// A save ended with no time to write its summary (SIGKILL, or a second
// signal) after runs with failed blocks: every failure of the part's whole
// blocks is on record, so --resume ends in exit 1 with each zeroed block in
// FILE.bad, never in exit 0. What was printed before the end is on the output.
TEST_F(Program, ASaveKilledHardKeepsItsFailuresForResume)
{
    constexpr std::uint64_t kBlocks = 32768; // 16 MiB
    const std::string card = path("card.img");
    const Bytes image = pattern(kBlocks);
    writeFile(card, image);
    const std::string port = "sim:" + card + ",card=sdhc,via=spi";
    struct Case {
        const char* what;
        std::vector<int> signals;
    };
    const Case cases[] = {
        {"SIGKILL", {SIGKILL}},
        {"Ctrl-C, then SIGTERM", {SIGINT, SIGTERM}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string file = path("killed.img"), part = mmc::partPath(file);
        for (const std::string& f : {file, part, mmc::badListPath(file), mmc::badListPath(part)})
            fs::remove(f);
        Started run = start({"--port", port + ",noise=6000", "--save", file}, path("run"));
        // Some runs in, each with failed blocks.
        for (int i = 0; i < 20000; ++i) {
            std::error_code ec;
            if (fs::file_size(part, ec) >= (1u << 20) && !ec)
                break;
            ::usleep(500);
        }
        // Back to back, mid-run: whichever the kernel hands over second ends it.
        for (const int signal : c.signals)
            ::kill(run.pid, signal);
        const int code = run.wait();
        ASSERT_TRUE(std::any_of(c.signals.begin(), c.signals.end(), [&](int s) { return code == 128 + s; }))
            << code << ": ended before its summary";
        const std::string out = text(run.out);
        EXPECT_EQ(out.find("Save summary"), std::string::npos) << out;
        EXPECT_EQ(out.rfind("CMD1: not an MMC (illegal command), trying SD\nCMD0: card idle\n", 0), 0u)
            << "the start-up lines are out: " << out;
        ASSERT_GE(fs::file_size(part), 1u << 20);

        const auto resumed = mmc::test::runBinary({"--port", port, "--save", file, "--resume"}, "");
        EXPECT_EQ(resumed.exitCode, 1) << resumed.out;
        ASSERT_TRUE(fs::exists(file)) << resumed.out;
        std::vector<std::string> other;
        const mmc::BlockRanges listed = mmc::parseBadList(text(mmc::badListPath(file)), other);
        EXPECT_TRUE(other.empty());
        const auto isListed = [&](std::uint64_t block) {
            return std::any_of(listed.begin(), listed.end(),
                               [&](const auto& r) { return r.first <= block && block <= r.second; });
        };
        const Bytes saved = readFile(file);
        ASSERT_EQ(saved.size(), image.size());
        std::uint64_t wrong = 0, unlisted = 0;
        for (std::uint64_t b = 0; b < kBlocks; ++b) {
            const auto at = static_cast<std::ptrdiff_t>(b * mmc::kBlockSize);
            if (std::equal(saved.begin() + at, saved.begin() + at + mmc::kBlockSize, image.begin() + at))
                continue;
            ++wrong;
            unlisted += isListed(b) ? 0 : 1;
        }
        EXPECT_GT(wrong, 0u) << "the noisy runs failed blocks";
        EXPECT_EQ(unlisted, 0u) << "of " << wrong << " blocks unlike the card's";
    }
}

// The first signal sets the cancel flag and is kept; a second ends the process as the signal would.
TEST(Interrupts, TheFirstSignalCancelsTheSecondEndsAtOnce)
{
    for (const int number : {SIGINT, SIGTERM}) {
        EXPECT_EXIT(
            {
                mmc::InterruptGuard guard;
                std::atomic<bool> cancel{false};
                guard.cancelThrough(cancel);
                ::raise(number);
                if (!cancel.load() || mmc::InterruptGuard::signal().load() != number)
                    std::_Exit(3);
                ::raise(number);
                std::_Exit(4);
            },
            ::testing::KilledBySignal(number), "")
            << number;
    }
    // A signal before the flag is known sets it once given; the guard gone, the old disposition is back.
    struct sigaction before = {};
    sigaction(SIGINT, nullptr, &before);
    {
        mmc::InterruptGuard guard;
        ::raise(SIGINT);
        std::atomic<bool> cancel{false};
        guard.cancelThrough(cancel);
        EXPECT_TRUE(cancel.load());
    }
    struct sigaction after = {};
    sigaction(SIGINT, nullptr, &after);
    EXPECT_EQ(after.sa_handler, before.sa_handler);
}

// The command that continues each kind of interrupted run: the same port and
// file, the blocks not yet done.
TEST(Interrupts, TheCommandThatContinues)
{
    struct Case {
        const char* what;
        std::vector<std::string> args;
        std::uint64_t first, count, done, checked;
        bool inPlace;
        const char* want;
    };
    const Case cases[] = {
        {"a whole save", {"--save", "a.img"}, 0, 2048, 100, 0, false,
         "mmc-bench --port sim --save a.img --resume"},
        {"a whole save over a file", {"--save", "a.img", "--force"}, 0, 2048, 100, 0, false,
         "mmc-bench --port sim --save a.img --force --resume"},
        {"a range into a new file", {"--save", "a.img", "--range", "10+50"}, 10, 50, 5, 0, false,
         "mmc-bench --port sim --save a.img --range 10+50 --resume"},
        {"a range in place", {"--save", "a.img", "--range", "10", "--force"}, 10, 2038, 5, 0, true,
         "mmc-bench --port sim --save a.img --range 15+2033 --force"},
        {"a verify", {"--verify", "my card.img", "--range", "4+10"}, 4, 10, 3, 0, false,
         "mmc-bench --port sim --verify 'my card.img' --range 7+7"},
        {"a restore in its writes", {"--restore", "a.img"}, 0, 64, 32, 0, false,
         "mmc-bench --port sim --restore a.img --range 32+32"},
        {"a restore in its read-back", {"--restore", "a.img"}, 0, 64, 64, 40, false,
         "mmc-bench --port sim --verify a.img --range 40+24"},
    };
    for (const Case& c : cases) {
        auto args = c.args;
        args.insert(args.begin(), {"--port", "sim"});
        const mmc::Options options = mmc::parseCommandLine(args, nullptr);
        mmc::ImageReport r;
        r.op = options.image->op;
        r.path = options.image->path;
        r.writtenPath = c.inPlace ? r.path : mmc::partPath(r.path);
        r.first = c.first;
        r.count = c.count;
        r.done = c.done;
        r.checked = c.checked;
        r.signal = SIGINT;
        EXPECT_EQ(mmc::continueCommand("mmc-bench", options, r), c.want) << c.what;
    }
}

// Two saves started together to one new file: exactly one succeeds, and
// the file is the card's.
TEST_F(Program, OfTwoRacingSavesOneSucceeds)
{
    const std::string card = path("card.img");
    writeFile(card, pattern(2048));
    for (int pair = 0; pair < 10; ++pair) {
        const std::string file = path("raced.img");
        // A loser that passed the name check just before the winner's rename
        // made its own part and could not rename it over FILE: that part stays
        // (a whole image), and would refuse the next pair.
        for (const char* left : {"", ".part", ".part.bad", ".bad", ".sha256"})
            fs::remove(file + left);
        const std::vector<std::string> args = {"--port", "sim:" + card + ",card=sdsc,via=spi", "--save", file};
        Started a = start(args, path("a")), b = start(args, path("b"));
        const int codes[] = {a.wait(), b.wait()};
        EXPECT_EQ(std::count(std::begin(codes), std::end(codes), 0), 1) << codes[0] << " " << codes[1];
        EXPECT_TRUE(readFile(file) == pattern(2048));
    }
}

// Refused before init MMC, with their words and exit code 2: nothing is
// sent to the card, nothing created.
TEST_F(Program, FileRefusalsComeBeforeTheCard)
{
    const std::string exists = path("exists.img"), empty = path("empty.img"), fifo = path("fifo");
    writeFile(exists, Bytes(1024, 1));
    writeFile(empty, {});
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string unlisted = path("unlisted.img");
    writeFile(mmc::partPath(unlisted), Bytes(1024, 1));
    struct Case {
        std::vector<std::string> args;
        std::string said;
    };
    const Case cases[] = {
        {{"--save", exists}, "Save refused: '" + exists + "' exists; --force"},
        {{"--save", dir_.string(), "--force"}, "Save refused: '" + dir_.string() + "' is a directory, not a regular file"},
        {{"--save", fifo, "--force"}, "Save refused: '" + fifo + "' is a FIFO, not a regular file"},
        {{"--save", "/dev/full", "--force"}, "Save refused: '/dev/full' is a device, not a regular file"},
        {{"--save", "/proc/version", "--force"}, "Save refused: '/proc/version.part': "},
        {{"--save", path("no/such/dir.img")}, "Save refused: '" + path("no/such/dir.img") + ".part': No such file"},
        {{"--save", path("new.img"), "--resume"}, "Save refused: '" + path("new.img") + ".part' does not exist"},
        {{"--save", unlisted, "--resume"},
         "Save refused: '" + unlisted + ".part' holds blocks and no list of the blocks its save could not read ('" +
             unlisted + ".part.bad'): its zeros cannot be told from failures; remove it and save again"},
        {{"--verify", path("missing.img")}, "Verify refused: '" + path("missing.img") + "': No such file"},
        {{"--verify", empty}, "Verify refused: '" + empty + "' is empty: no block to compare"},
        {{"--restore", empty}, "Restore refused: '" + empty + "' is empty: no block to write"},
        {{"--restore", fifo}, "Restore refused: '" + fifo + "' is a FIFO, not a regular file"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = {"--port", "sim,size=1M"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const auto r = mmc::test::runBinary(args, "");
        EXPECT_EQ(r.exitCode, 2) << c.said;
        EXPECT_EQ(r.out.rfind(c.said, 0), 0u) << r.out;
        EXPECT_EQ(r.out.find("MMC initialized"), std::string::npos) << "the card was started for " << c.said;
    }
    EXPECT_TRUE(readFile(exists) == Bytes(1024, 1));
    EXPECT_FALSE(fs::exists(path("new.img")));
    EXPECT_FALSE(fs::exists(path("new.img.part")));
}

// Work that holds no block is refused (2), not a success.
TEST_F(Program, EmptyWorkIsRefused)
{
    const std::string file = path("card.img");
    writeFile(file, Bytes(2048 * 512, 3));
    struct Case {
        std::vector<std::string> args;
        const char* said;
    };
    const Case cases[] = {
        {{"--save", path("end.img"), "--range", "2048"}, "Save refused: the range holds no blocks: block 2048 is the card's end"},
        {{"--save", file, "--range", "2048", "--force"}, "Save refused: the range holds no blocks: block 2048 is the card's end"},
        {{"--verify", file, "--range", "2048"}, "Verify refused: the range holds no blocks: block 2048 is the file's end"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = {"--port", "sim,size=1M,via=spi"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const auto r = mmc::test::runBinary(args, "");
        EXPECT_EQ(r.exitCode, 2) << c.said;
        EXPECT_NE(r.out.find(c.said), std::string::npos) << r.out;
    }
    EXPECT_FALSE(fs::exists(path("end.img")));
    EXPECT_FALSE(fs::exists(path("end.img.part")));
    EXPECT_TRUE(readFile(file) == Bytes(2048 * 512, 3));
}

// --trace-max holds on a save as on a script.
TEST_F(Program, TraceMaxHoldsOnASave)
{
    const std::string trace = path("save.trace");
    const auto r = mmc::test::runBinary(
        {"--port", "sim,size=1M", "--trace", trace, "--trace-max", "64K", "--save", path("traced.img")}, "");
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("Trace stopped at its size limit"), std::string::npos) << r.out;
    EXPECT_LT(fs::file_size(trace), (64u << 10) + (128u << 10)) << "stopped within one flush of the limit";
}

// A script line has a bound: a stream without line ends is refused, not stored.
TEST(ScriptLines, ALineLongerThan64KiBIsRefused)
{
    struct Case {
        std::size_t length; // of a comment line
        int code;
    };
    for (const Case c : {Case{mmc::kMaxScriptLine, 0}, Case{mmc::kMaxScriptLine + 1, 2}, Case{10u << 20, 2}}) {
        for (const char* end : {"\n", ""}) {
            std::istringstream in("# comment\n#" + std::string(c.length - 1, 'x') + end);
            std::ostringstream out, err;
            auto transport = mmc::openTransport("sim", "");
            mmc::ScreenModel screen;
            mmc::Session session(*transport, screen);
            EXPECT_EQ(mmc::runScript(session, screen, in, out, err), c.code) << c.length;
            if (c.code == 2) {
                EXPECT_EQ(err.str(), "script line 2: longer than 65536 bytes\n");
            }
        }
    }
}

} // namespace
