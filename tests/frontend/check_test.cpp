// The counterfeit-capacity check over simulated fakes: every mode, with and
// without a write cache, on MMC and SD; the card's flash byte-identical
// afterwards, also after an interrupted check and its put-back; the backup
// refused when damaged or another card's.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <array>
#include <filesystem>
#include <fstream>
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

// The size every simulated card here reports, whatever its flash really holds. 8 MiB / 512 bytes =
// 16384 blocks, which has to agree with the size=8M in portFor.
constexpr std::uint64_t kClaimed = 16384; // blocks: an 8 MiB card
// In bytes: 1 MiB is 2048 blocks of 512, four times the 512 blocks that a 256K cache can hold.
constexpr std::uint64_t kCacheDefeat = 1u << 20; // tests' caches are 256K: 1 MiB pushes them out

// Supplies a test with its card's flash file, its state directory and the list of backups left
// there. The looping tests make one per case, because a backup left by one case would otherwise be
// in the way of the next check.
struct Dir : mmc::test::StateDir {
    Dir() : StateDir("check") {}
};

struct Rig : mmc::test::CheckRig {
    using CheckRig::CheckRig;
    // The progress function runs while the check is under way, so a test can interrupt it from
    // there by calling stopScan on this rig's own session.
    mmc::CheckReport check(const std::string& state, std::function<void(const mmc::CheckProgress&)> progress = {})
    {
        mmc::CheckRequest request;
        request.defeatBytes = kCacheDefeat;
        return run(state, request, std::move(progress));
    }
};

// One kind of card together with what the check must say of it. realBlocks also sizes the flash
// file, so it has to match the size in options: fake=2M is 4096 blocks and fake=3000K is 6000.
struct Fake {
    const char* name;
    // Pasted straight after size=8M, so a text that isn't empty must bring its own leading comma.
    const char* options; // after fake=
    std::uint64_t realBlocks;
    mmc::CheckFinding finding;
};

// Other tests pick rows by index, [1] for wrap and [2] for drop, so the order matters. 6000 is not
// a power of two, so a search that tried only doubled sizes could not report it exactly.
const Fake kFakes[] = {
    {"genuine", "", kClaimed, mmc::CheckFinding::genuine},
    {"wrap", ",fake=2M,fake-mode=wrap", 4096, mmc::CheckFinding::wraps},
    {"drop", ",fake=3000K,fake-mode=drop", 6000, mmc::CheckFinding::drops},
    {"garbage", ",fake=3000K,fake-mode=garbage", 6000, mmc::CheckFinding::junk},
};
const char* const kFamilies[] = {"card=mmc", "card=sdhc"};
const char* const kCaches[] = {"", ",cache=256K"};

// For the wrap row with a cache this gives
// sim:FLASH,card=sdhc,size=8M,fake=2M,fake-mode=wrap,cache=256K,via=spi.
std::string portFor(const std::string& flash, const char* family, const Fake& fake, const char* cache)
{
    return "sim:" + flash + "," + family + ",size=8M" + fake.options + cache + ",via=spi";
}

// Two families, four kinds of card and two cache settings make 16 checks, each on a flash file and
// state directory of its own. The flash is read before the rig opens it and again after the check,
// and the two must match byte for byte.
TEST(CapacityCheck, FindsEveryFakeAndLeavesTheFlashAsItWas)
{
    for (const char* family : kFamilies)
        for (const Fake& fake : kFakes)
            for (const char* cache : kCaches) {
                const std::string where = std::string(family) + " " + fake.name + cache;
                Dir dir;
                const std::string flash = dir.card(fake.realBlocks);
                const Bytes before = readFile(flash);
                Rig rig(portFor(flash, family, fake, cache));
                ASSERT_TRUE(rig.session.started()) << where;
                const mmc::CheckReport r = rig.check(dir.state());
                EXPECT_EQ(r.end, mmc::CheckEnd::done) << where << "\n" << rig.log();
                EXPECT_EQ(r.finding, fake.finding) << where << "\n" << rig.log();
                EXPECT_EQ(r.claimedBlocks, kClaimed) << where;
                // A found cache relaxes the answer to a bracket: realBlocks may fall short but
                // never go past the real end, and firstBadBlock may not lie before it. Without one
                // the count must be exact.
                if (r.cacheFound) { // each narrowing round behind a cache costs a push: to 0.1%
                    EXPECT_LE(r.realBlocks, fake.realBlocks) << where << "\n" << rig.log();
                    EXPECT_GE(r.firstBadBlock, fake.realBlocks) << where;
                    // With whole numbers this allows 4 blocks short of 4096 (4000 <= 4096, but
                    // 5000 is more) and 6 short of 6000. The subtraction is unsigned, so a result
                    // that is too large wraps to a huge number and fails here too.
                    EXPECT_LE((fake.realBlocks - r.realBlocks) * 1000, fake.realBlocks) << where;
                } else {
                    EXPECT_EQ(r.realBlocks, fake.realBlocks) << where << "\n" << rig.log();
                    EXPECT_TRUE(r.exact) << where;
                }
                // A genuine card's flash holds every block it claims, so a read gives the same
                // data from cache or flash and the cache goes unreported. It shows only where the
                // flash behind it loses or changes the data.
                EXPECT_EQ(r.cacheFound, *cache != 0 && fake.finding != mmc::CheckFinding::genuine) << where;
                EXPECT_TRUE(r.failedBlocks.empty()) << where;
                EXPECT_TRUE(r.restoreDiffers.empty()) << where;
                // At least 2048 blocks must go out to push a cache, also when the card is genuine
                // or has no cache.
                EXPECT_GE(r.defeatBlocks, kCacheDefeat / mmc::kBlockSize) << where;
                // Exit code 1 stands for a check that ran and found something wrong; the refusals
                // tested further down give 2.
                EXPECT_EQ(mmc::checkExitCode(r), fake.finding == mmc::CheckFinding::genuine ? 0 : 1) << where;
                EXPECT_FALSE(r.backupKept) << where;
                EXPECT_TRUE(dir.backups().empty()) << where << ": the backup stays after a verified put-back";
                // Read while the session is still open, so the put-back must have reached the file
                // by the end of the check and not at closing.
                EXPECT_TRUE(readFile(flash) == before) << where << ": the flash changed";
                EXPECT_NE(rig.log().find(r.finding == mmc::CheckFinding::genuine ? "Genuine" : "Counterfeit"),
                          std::string::npos)
                    << where << "\n" << rig.log();
                EXPECT_NE(rig.log().find("CID: maker"), std::string::npos) << where;
            }
}

// Stopped after its signatures went out: the backup stays, a later check
// refuses and names it, and the put-back makes the flash whole again.
TEST(CapacityCheck, InterruptedCheckIsPutBackFromItsBackup)
{
    // By the time of the last of these, some blocks may already be back in place, yet the backup
    // must still be kept and still repair the rest.
    const mmc::CheckProgress::Phase stops[] = {mmc::CheckProgress::Phase::flushing,
                                               mmc::CheckProgress::Phase::readingBack,
                                               mmc::CheckProgress::Phase::restoring};
    for (const auto stop : stops) {
        // The three stops with these three cards make nine cases. The genuine card is among them
        // because its blocks are overwritten by signatures just like a fake's.
        for (const Fake& fake : {kFakes[0], kFakes[1], kFakes[2]}) {
            const std::string where = std::string(fake.name) + " stopped in phase " + std::to_string(int(stop));
            Dir dir;
            const std::string flash = dir.card(fake.realBlocks);
            const Bytes before = readFile(flash);
            const std::string port = portFor(flash, "card=sdhc", fake, ",cache=256K");
            // Outlives the three rigs below. Each rig has a scope of its own, so one session is
            // closed before the next opens the same flash file.
            std::string backup;
            {
                Rig rig(port);
                const mmc::CheckReport r = rig.check(dir.state(), [&](const mmc::CheckProgress& p) {
                    // Waits until the phase has made some progress, so the stop falls inside it
                    // and not on its first report.
                    if (p.phase == stop && p.done > 2)
                        rig.session.stopScan();
                });
                // The steps after this need the backup that only a stopped check leaves, so a
                // different end gives up the whole test.
                ASSERT_EQ(r.end, mmc::CheckEnd::stopped) << where << "\n" << rig.log();
                EXPECT_TRUE(r.backupKept) << where;
                EXPECT_EQ(mmc::checkExitCode(r), 1) << where;
                ASSERT_EQ(dir.backups().size(), 1u) << where;
                backup = r.backupPath;
                EXPECT_EQ(dir.backups()[0], backup) << where;
                EXPECT_FALSE(readFile(flash) == before) << where << ": the signatures should be on the card";
            }
            // Taken once the first rig is gone. The refused check is measured against this state,
            // signatures included, and not against the original contents.
            const Bytes interrupted = readFile(flash);
            {
                Rig rig(port);
                const mmc::CheckReport r = rig.check(dir.state());
                // The pending backup is found from the state directory alone: this check is given
                // no file name, but must report the one the stopped check left.
                EXPECT_EQ(r.end, mmc::CheckEnd::pendingRestore) << where << "\n" << rig.log();
                EXPECT_EQ(r.pendingFile, backup) << where;
                EXPECT_EQ(mmc::checkExitCode(r), 2) << where;
                EXPECT_TRUE(readFile(flash) == interrupted) << where << ": a refused check wrote";
            }
            {
                Rig rig(port);
                const mmc::CheckReport r = mmc::runCheckRestoreFile(rig.session, backup);
                EXPECT_EQ(r.end, mmc::CheckEnd::done) << where << "\n" << rig.log();
                EXPECT_TRUE(r.restoreDiffers.empty()) << where;
                // The exit code of a put-back tells whether the blocks went back, so it is 0 even
                // on a counterfeit.
                EXPECT_EQ(mmc::checkExitCode(r), 0) << where;
                EXPECT_FALSE(fs::exists(backup)) << where;
                EXPECT_TRUE(readFile(flash) == before) << where << ": the put-back left the flash changed";
            }
        }
    }
}

// A backup whose card no longer carries its run's signatures (put back
// already, or another card with the same CID) is left alone.
TEST(CapacityCheck, StaleBackupOfTheSameCidIsNotOffered)
{
    Dir dir;
    const std::string flash = dir.card(4096);
    const std::string port = portFor(flash, "card=sdhc", kFakes[1], "");
    std::string backup;
    Bytes copy;
    {
        Rig rig(port);
        // Stopped at the first report of the read-back, when signatures are on the card and the
        // backup exists. The report itself is not needed; at(0) below throws and fails the test if
        // no backup was left.
        rig.check(dir.state(), [&](const mmc::CheckProgress& p) {
            if (p.phase == mmc::CheckProgress::Phase::readingBack)
                rig.session.stopScan();
        });
        backup = dir.backups().at(0);
        // Must come before the put-back, which removes the file once it succeeds.
        copy = readFile(backup);
        // Uses the session that was just stopped, so an earlier stopScan must not cut the put-back
        // short.
        mmc::runCheckRestoreFile(rig.session, backup);
        ASSERT_FALSE(fs::exists(backup));
    }
    // The file is now undamaged and has the right CID and capacity. Only the missing signatures on
    // the card tell that there is nothing left to put back, so the check below must run to its
    // end.
    writeFile(backup, copy);
    Rig rig(port);
    const mmc::CheckReport r = rig.check(dir.state());
    EXPECT_EQ(r.end, mmc::CheckEnd::done) << rig.log();
    EXPECT_EQ(r.finding, mmc::CheckFinding::wraps);
    EXPECT_TRUE(fs::exists(backup)) << "another run's file is not this check's to remove";
}

// Damaged, cut short, not a backup, another card's: refused before any write.
TEST(CapacityCheck, BackupRefusedWhenDamagedOrForeign)
{
    Dir dir;
    const std::string flash = dir.card(4096);
    const std::string port = portFor(flash, "card=sdhc", kFakes[1], "");
    std::string backup;
    {
        Rig rig(port);
        rig.check(dir.state(), [&](const mmc::CheckProgress& p) {
            if (p.phase == mmc::CheckProgress::Phase::readingBack)
                rig.session.stopScan();
        });
        backup = dir.backups().at(0);
    }
    const Bytes good = readFile(backup);
    const Bytes interrupted = readFile(flash);
    // One unusable backup: how to make it, how the put-back must end, and a piece of text the log
    // must contain, so that each file is refused for its own reason.
    struct Case {
        const char* what;
        // Called only when the case's turn comes; the functions refer to the good backup above,
        // which therefore has to stay unchanged.
        std::function<Bytes()> bytes;
        mmc::CheckEnd end;
        const char* says;
    };
    const Case cases[] = {
        {"one byte of a block changed",
         [&] {
             Bytes b = good;
             // One flipped bit leaves the length as it was, so the length test cannot catch it and
             // the checksum has to.
             b[b.size() - 100] ^= 0x01;
             return b;
         },
         mmc::CheckEnd::backupUnreadable, "checksum"},
        {"cut short", [&] { return Bytes(good.begin(), good.end() - 1); }, mmc::CheckEnd::backupUnreadable,
         "length"},
        {"not a backup", [&] { return Bytes(100, 'x'); }, mmc::CheckEnd::backupUnreadable, "not a backup"},
        {"another version",
         [&] {
             Bytes b = good;
             // Byte 8 holds the format version, and the message must name the value found there.
             b[8] = 9;
             return b;
         },
         mmc::CheckEnd::backupUnreadable, "version 9"},
        {"another card's CID",
         [&] {
             // Taken apart and built again instead of patched in place, so length and checksum are
             // right and only the comparison with the card can refuse the file.
             mmc::CheckBackupData data;
             std::string why;
             EXPECT_TRUE(mmc::parseCheckBackup(std::string(good.begin(), good.end()), data, why));
             data.cid[9] ^= 0xFF; // the serial
             const std::string s = mmc::checkBackupBytes(data);
             return Bytes(s.begin(), s.end());
         },
         mmc::CheckEnd::foreignBackup, "another card"},
        {"another capacity",
         [&] {
             mmc::CheckBackupData data;
             std::string why;
             EXPECT_TRUE(mmc::parseCheckBackup(std::string(good.begin(), good.end()), data, why));
             // 16384 becomes 32768 while the CID stays the same: a matching CID is not enough, the
             // claimed capacity has to match too.
             data.claimedBlocks *= 2;
             const std::string s = mmc::checkBackupBytes(data);
             return Bytes(s.begin(), s.end());
         },
         mmc::CheckEnd::foreignBackup, "another card"},
    };
    const std::string file = (dir.root() / "given.mmc-keep").string();
    for (const Case& c : cases) {
        writeFile(file, c.bytes());
        // A new rig has an empty log, so the message of one case cannot satisfy the next.
        Rig rig(port);
        const mmc::CheckReport r = mmc::runCheckRestoreFile(rig.session, file);
        EXPECT_EQ(r.end, c.end) << c.what;
        EXPECT_EQ(mmc::checkExitCode(r), 2) << c.what;
        EXPECT_NE(rig.log().find(c.says), std::string::npos) << c.what << "\n" << rig.log();
        EXPECT_TRUE(fs::exists(file)) << c.what;
        // The card still carries the stopped check's signatures, so unchanged means equal to that
        // state, not to the contents from before the check.
        EXPECT_TRUE(readFile(flash) == interrupted) << c.what << ": a refused put-back wrote";
    }
}

// A signature must give back its block number for the right run, and nothing for another run or a
// damaged block. The put-back relies on this to tell blocks it may overwrite from someone's data.
TEST(CapacityCheck, SignatureNamesItsBlockAndRunOnly)
{
    const mmc::RunId run{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    mmc::RunId other = run;
    // A single bit in the last of the 16 bytes differs, so a comparison that stops short of the
    // full run id would be caught.
    other[15] ^= 1;
    auto s = mmc::checkSignature(run, 123456789);
    EXPECT_EQ(mmc::signatureBlock(run, s.data()), std::optional<std::uint64_t>(123456789));
    EXPECT_EQ(mmc::signatureBlock(other, s.data()), std::nullopt);
    // Has to stand before the damage below, after which the two blocks would differ anyway.
    EXPECT_NE(mmc::checkSignature(run, 123456788), s);
    s[300] ^= 0x10; // a block damaged past its header is no signature
    EXPECT_EQ(mmc::signatureBlock(run, s.data()), std::nullopt);
}

// Nothing kept, nothing written: the refusals before the first write.
TEST(CapacityCheck, RefusesBeforeAnyWrite)
{
    Dir dir;
    const std::string flash = dir.card(4096);
    const Bytes before = readFile(flash);
    {
        // The state directory cannot be made: a file stands in its place.
        writeFile(dir.root() / "blocked", Bytes(1));
        Rig rig(portFor(flash, "card=sdhc", kFakes[1], ""));
        // A directory cannot be made beneath an ordinary file whatever the user's rights, so this
        // fails for root as well, where a read-only directory might not.
        const mmc::CheckReport r = rig.check((dir.root() / "blocked" / "sub").string());
        EXPECT_EQ(r.end, mmc::CheckEnd::backupFailed) << rig.log();
        EXPECT_EQ(mmc::checkExitCode(r), 2);
        EXPECT_EQ(r.blocksWritten, 0u);
    }
    EXPECT_TRUE(readFile(flash) == before);
}

// A card that refuses every write: failed blocks, said, exit 1, nothing guessed.
TEST(CapacityCheck, RefusedWritesAreFailedBlocks)
{
    Dir dir;
    const std::string flash = dir.card(kClaimed);
    // Written out by hand because portFor has no place for the write-response option. No fake= is
    // given, so failed writes are the only thing wrong with this card.
    Rig rig("sim:" + flash + ",card=sdhc,size=8M,write-response=error,via=spi");
    const mmc::CheckReport r = rig.check(dir.state());
    EXPECT_FALSE(r.failedBlocks.empty()) << rig.log();
    // The check got as far as writing, so this counts as a result about the card (1) and not as a
    // refusal (2).
    EXPECT_EQ(mmc::checkExitCode(r), 1);
    EXPECT_NE(rig.log().find("Not read or written reliably"), std::string::npos) << rig.log();
}

// The command line: exit codes, the put-back command after an interrupt.
TEST(CapacityCheck, CommandLine)
{
    if (mmc::test::binaryPath().empty())
        GTEST_SKIP() << "mmc-bench not built";
    Dir dir;
    const std::string flash = dir.card(4096);
    // Keeps the program's backups inside the test's directory and out of the state directory of
    // whoever runs the tests.
    const std::string env = "XDG_STATE_HOME=" + dir.state();
    const auto genuine = mmc::test::runBinary({"--port", "sim,card=sdhc,size=8M,via=spi", "--check"}, "", {env});
    EXPECT_EQ(genuine.exitCode, 0) << genuine.out << genuine.err;
    EXPECT_NE(genuine.out.find("Genuine"), std::string::npos) << genuine.out;
    const std::string port = portFor(flash, "card=sdhc", kFakes[1], "");
    const auto fake = mmc::test::runBinary({"--port", port, "--check"}, "", {env});
    EXPECT_EQ(fake.exitCode, 1) << fake.out << fake.err;
    // The message counts in decimal megabytes: 4096 * 512 = 2097152 bytes, shown as 2.1 MB.
    EXPECT_NE(fake.out.find("holds only 2.1 MB"), std::string::npos) << fake.out;
    // The card's own flash image serves as a file that is no backup.
    const auto damaged = mmc::test::runBinary({"--port", port, "--check-restore", flash}, "", {env});
    EXPECT_EQ(damaged.exitCode, 2) << damaged.out << damaged.err;
    EXPECT_NE(damaged.out.find("not a backup"), std::string::npos) << damaged.out;

    // --json: the object alone on standard output, the lines on standard error.
    const auto json = mmc::test::runBinary({"--port", port, "--check", "--json"}, "", {env});
    EXPECT_EQ(json.exitCode, 1) << json.out << json.err;
    EXPECT_NE(json.err.find("holds only 2.1 MB"), std::string::npos) << json.err;
    // The parser throws on any text around the object, so this also proves that no log line
    // strayed onto standard output.
    const auto o = nlohmann::json::parse(json.out);
    EXPECT_EQ(o.at("operation"), "check");
    EXPECT_EQ(o.at("outcome"), "done");
    EXPECT_EQ(o.at("finding"), "wraps");
    EXPECT_EQ(o.at("real_blocks"), 4096);
    // Blocks count from 0, so the last good one is one less than the 4096 real blocks.
    EXPECT_EQ(o.at("last_good_block"), 4095);
    EXPECT_EQ(o.at("claimed_blocks"), kClaimed);
    EXPECT_EQ(o.at("backup_kept"), false);
    EXPECT_TRUE(o.at("cid").is_object());
    EXPECT_EQ(o.at("exit_code"), json.exitCode);
    const auto refused = mmc::test::runBinary({"--port", port, "--check-restore", flash, "--json"}, "", {env});
    EXPECT_EQ(refused.exitCode, 2);
    const auto r = nlohmann::json::parse(refused.out);
    EXPECT_EQ(r.at("operation"), "check-restore");
    EXPECT_EQ(r.at("outcome"), "backup-unreadable");
    EXPECT_EQ(r.at("exit_code"), 2);
}

TEST(CapacityCheck, OptionsGoAlone)
{
    // The last row is an empty file name, which is refused as well. Every row needs at least two
    // entries, since the failure message prints the first two.
    const std::vector<std::vector<std::string>> refused = {
        {"--check", "--check-restore", "f"}, {"--check", "--save", "f"}, {"--check", "--script", "s"},
        {"--check-restore", ""}};
    for (const auto& args : refused)
        EXPECT_THROW(mmc::parseCommandLine(args, nullptr), mmc::UsageError) << args[0] << " " << args[1];
    EXPECT_TRUE(mmc::parseCommandLine({"--check"}, nullptr).check);
    EXPECT_EQ(mmc::parseCommandLine({"--check-restore", "a b"}, nullptr).checkRestore, "a b");
    // Only the argument with a space gets quotes; the commas and the equals sign in the port need
    // none.
    EXPECT_EQ(mmc::checkRestoreCommand("mmc-bench", "sim,card=sdhc", "/x/a b.mmc-keep"),
              "mmc-bench --port sim,card=sdhc --check-restore '/x/a b.mmc-keep'");
}

TEST(CapacityCheck, ScriptStep)
{
    EXPECT_EQ(mmc::parseScriptLine("check").kind, mmc::ScriptStep::Kind::check);
    // Pressing the button from a script is invalid, and the error has to point to the step that
    // does the same job.
    const mmc::ScriptStep press = mmc::parseScriptLine("press check card...");
    EXPECT_EQ(press.kind, mmc::ScriptStep::Kind::invalid);
    EXPECT_NE(press.text.find("the step 'check'"), std::string::npos) << press.text;
    EXPECT_EQ(mmc::parseScriptLine("check now").kind, mmc::ScriptStep::Kind::invalid);
    if (mmc::test::binaryPath().empty())
        GTEST_SKIP() << "mmc-bench not built";
    Dir dir;
    const std::string flash = dir.card(6000);
    const Bytes before = readFile(flash);
    // With - as its name the script comes from standard input, which is the text passed next.
    const auto run = mmc::test::runBinary({"--port", portFor(flash, "card=mmc", kFakes[2], ""), "--script", "-"},
                                          "press init MMC\ncheck\n", {"XDG_STATE_HOME=" + dir.state()});
    EXPECT_EQ(run.exitCode, 1) << run.out << run.err;
    // 6000 * 512 = 3072000 bytes, shown as 3.1 MB.
    EXPECT_NE(run.out.find("holds only 3.1 MB"), std::string::npos) << run.out;
    EXPECT_TRUE(readFile(flash) == before);
}

// Ctrl-C in the middle: exit 130, the backup kept, and the command printed
// puts the flash back as it was.
TEST(CapacityCheck, CtrlCPrintsTheCommandThatPutsTheBlocksBack)
{
    if (mmc::test::binaryPath().empty())
        GTEST_SKIP() << "mmc-bench not built";
    Dir dir;
    const std::string flash = dir.card(6000);
    const Bytes before = readFile(flash);
    const std::string port = portFor(flash, "card=sdhc", kFakes[2], ",cache=256K");
    const std::string env = "XDG_STATE_HOME=" + dir.state();
    const std::string out = (dir.root() / "out").string(), err = (dir.root() / "err").string();
    const std::string in = "/dev/null";
    // Returns while the program is still running, and its output goes to files so that the loop
    // below can follow it.
    const pid_t pid = mmc::test::spawnBinary({"--port", port, "--check"}, in, out, err, {env});
    // The end of the first round of signatures is on standard error; the cache push comes next.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // A signal sent earlier could arrive before anything was written, and then there would be no
    // backup to test. The time limit keeps a program that never gets there from hanging the test.
    while (mmc::test::slurp(err).find("check: writing signatures to") == std::string::npos) {
        ASSERT_LT(std::chrono::steady_clock::now(), until) << "no signatures written";
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ::kill(pid, SIGINT);
    int status = 0;
    ::waitpid(pid, &status, 0);
    const std::string printed = mmc::test::slurp(out);
    // The program must catch the signal and exit by itself; dying from SIGINT would fail here. 130
    // is the shell convention of 128 plus signal number 2.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 130) << printed;
    const std::string lead = "To put the blocks back: ";
    const auto at = printed.find(lead);
    ASSERT_NE(at, std::string::npos) << printed;
    // Takes the rest of the line after the lead: the distance from the lead's start to the
    // newline, less the lead's own length.
    const std::string command = printed.substr(at + lead.size(), printed.find('\n', at) - at - lead.size());
    // 16 is the length of "--check-restore " with its trailing space, so what remains is the file
    // name.
    const std::string backup = command.substr(command.find("--check-restore ") + 16);
    EXPECT_EQ(command, mmc::checkRestoreCommand("mmc-bench", port, backup));
    ASSERT_TRUE(fs::exists(backup)) << backup;
    const auto restore = mmc::test::runBinary({"--port", port, "--check-restore", backup}, "", {env});
    EXPECT_EQ(restore.exitCode, 0) << restore.out << restore.err;
    EXPECT_FALSE(fs::exists(backup));
    EXPECT_TRUE(readFile(flash) == before) << "the put-back left the flash changed";
}

// The simulated counterfeit as the check sees it through the card layer.
struct Blocks {
    // Names no flash file, so these tests need no directory.
    explicit Blocks(const std::string& options) : rig("sim," + options + ",via=spi") {}
    // A failed ASSERT leaves only this function, and the calling test goes on with its next step.
    void write(std::uint64_t block, std::uint8_t fill)
    {
        std::array<std::uint8_t, mmc::kBlockSize> data;
        data.fill(fill);
        const mmc::WriteOutcome w = rig.session.card().writeBlock(block, data.data());
        // Only the low five bits of a data response carry the answer; the upper three are
        // undefined and must be masked off.
        ASSERT_TRUE(w.sent && (w.response & 0x1F) == mmc::kDataAccepted) << block;
        // The card is busy after accepting a block, so the next command has to wait for its
        // release.
        ASSERT_TRUE(rig.session.card().waitReleased());
    }
    mmc::SectorBuffer read(std::uint64_t block)
    {
        mmc::SectorBuffer b{};
        // An EXPECT, since ASSERT cannot be used in a function that returns a value. The narrowing
        // is harmless here: even a 64 GiB card has only 2^27 blocks.
        EXPECT_EQ(rig.session.card().readSector(static_cast<std::uint32_t>(block), b, mmc::R1Rule::strict).result,
                  mmc::ReadResult::ok);
        return b;
    }
    Rig rig;
};

TEST(SimCounterfeit, CacheIsConsumedByWriteVolumeOldestFirst)
{
    Blocks card("card=sdhc,size=8M,fake=2M,fake-mode=drop,cache=4K"); // 8 slots; blocks from 4096 on are lost
    card.write(5000, 0xA5);
    EXPECT_EQ(card.read(5000)[0], 0xA5) << "a lost write reads back from the cache";
    // With the write to 5000 these seven fill all eight slots. One more write then drops the
    // oldest, although 5000 was read just before: reading does not renew a slot.
    for (int i = 0; i < 7; ++i)
        card.write(10, 0x11); // the same address: each write takes a slot
    EXPECT_EQ(card.read(5000)[0], 0xA5) << "still in the eighth slot";
    card.write(10, 0x11);
    EXPECT_EQ(card.read(5000)[0], 0x00) << "pushed out: what the flash gives past its end";
    EXPECT_EQ(card.read(10)[0], 0x11) << "a block inside the flash keeps its data";
}

TEST(SimCounterfeit, PastTheRealEndEachModeDoesItsOwn)
{
    {
        Blocks card("card=sdhc,size=8M,fake=2M,fake-mode=wrap");
        card.write(4096 + 3, 0x3C);
        EXPECT_EQ(card.read(3)[0], 0x3C) << "block B lands on B mod REAL";
        card.write(3, 0x77);
        EXPECT_EQ(card.read(4096 + 3)[0], 0x77);
        // 2 * 4096 + 3 = 8195, and 8195 mod 4096 = 3, so a third address shows the same block.
        EXPECT_EQ(card.read(2 * 4096 + 3)[0], 0x77);
    }
    {
        Blocks card("card=sdhc,size=8M,fake=3000K,fake-mode=drop");
        // Blocks 5999 and 6000 lie on either side of the real end, as 3000K is 6000 blocks
        // numbered from 0.
        card.write(5999, 0x42);
        card.write(6000, 0x42);
        EXPECT_EQ(card.read(5999)[0], 0x42);
        EXPECT_EQ(card.read(6000), mmc::SectorBuffer{}) << "lost: zeros";
    }
    {
        Blocks card("card=sdhc,size=8M,fake=3000K,fake-mode=garbage");
        card.write(6000, 0x42);
        const auto first = card.read(6000), second = card.read(6000);
        EXPECT_NE(first, second) << "junk that changes at every read";
        // One junk byte can equal 0x42 by chance, so this fails only when all three do.
        EXPECT_NE(first[0] == 0x42 && first[1] == 0x42 && first[511] == 0x42, true);
    }
}

// A 64 GiB card holding 8 GiB needs no 64 GiB, nor 8.
TEST(SimCounterfeit, LargeClaimStaysSparse)
{
    Blocks card("card=sdxc,size=64G,fake=8G,fake-mode=wrap");
    // One GiB is 2^21 blocks. The last claimed block, 134217727, taken mod 16777216 gives
    // 16777215, the last block of the real 8 GiB.
    card.write((64ull << 21) - 1, 0x99);
    EXPECT_EQ(card.read((8ull << 21) - 1)[0], 0x99);
}

} // namespace
