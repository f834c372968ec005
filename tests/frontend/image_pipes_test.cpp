// Images through pipes: --save - writes standard output, --verify - and
// --restore - read standard input of unknown size; --json's object.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "image_files.h"
#include "mmcbench/cli.h"
#include "mmcbench/image_formats.h"
#include "mmcbench/screen.h"
#include "mmcbench/session.h"
#include "run_binary.h"
#include "two_cards.h"

namespace {

using namespace mmc::test::image_names;

constexpr std::uint64_t kBlocks = mmc::test::TwoCards::kBlocks; // a 1 MiB card
constexpr std::uint8_t kBlank = mmc::test::TwoCards::kBlank;

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The pattern's first `blocks` blocks, then what the blank card held.
Bytes restoredCard(std::uint64_t blocks)
{
    Bytes card(kBlocks * 512, kBlank);
    const Bytes image = pattern(blocks);
    std::copy(image.begin(), image.end(), card.begin());
    return card;
}

// A card holding the pattern (card.img) and a blank one (blank.img), in a folder.
class Pipes : public mmc::test::TwoCards {
protected:
    // A bash script in the folder, $MMC the program, $CARD and $BLANK the
    // two cards' ports; its exit code.
    int shell(const std::string& script) const
    {
        std::ofstream(path("run.sh")) << "cd '" << dir_.string() << "'\nMMC='" << mmc::test::binaryPath()
                                      << "'\nCARD='" << port("card.img") << "'\nBLANK='" << port("blank.img") << "'\n"
                                      << script << "\n";
        const int status = std::system(("bash '" + path("run.sh") + "'").c_str());
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    std::string text(const char* name) const { return mmc::test::slurp(path(name)); }
};

// The image alone on standard output, block N at byte N x 512 as in a
// file; the log on standard error; nothing made beside it.
TEST_F(Pipes, SaveToStandardOutputIsTheCardAlone)
{
    Bytes ranged = pattern(24);
    std::fill_n(ranged.begin(), 8 * 512, 0);
    struct Case {
        std::vector<std::string> args;
        Bytes image;
        const char* summary;
    };
    const Case cases[] = {
        {{"--save", "-"}, pattern(kBlocks), "Save summary: 2048 blocks done, 0 failed"},
        {{"--save", "-", "--range", "8+16"}, ranged, "Save summary: 16 blocks done, 0 failed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.size());
        const auto r = run("card.img", c.args);
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_TRUE(Bytes(r.out.begin(), r.out.end()) == c.image) << r.out.size() << " bytes";
        EXPECT_TRUE(contains(r.err, c.summary)) << r.err;
        EXPECT_TRUE(contains(r.err, "SD card initialized")) << r.err;
    }
    for (const char* stray : {"-", "-.part", "-.sha256", "-.bad", "-.part.bad"})
        EXPECT_FALSE(fs::exists(stray)) << stray;
}

// A reader that goes away fails the save, said on standard error.
TEST_F(Pipes, SaveToAReaderThatGoesAwayFails)
{
    EXPECT_EQ(shell(R"("$MMC" --port "$CARD" --save - 2> err.txt | head -c 1000 > /dev/null; exit ${PIPESTATUS[0]})"), 1);
    EXPECT_TRUE(contains(text("err.txt"), "Save failed: standard output: Broken pipe")) << text("err.txt");
}

// Through a real pipe, compressed or not, recognised by the magic bytes;
// an image shorter than the card ends the restore where it ends.
TEST_F(Pipes, RestoreFromStandardInput)
{
    struct Case {
        const char* feed;
        std::uint64_t blocks;
    };
    const Case cases[] = {
        {"cat card.img", kBlocks},      {"gzip -c card.img", kBlocks},  {"xz -T1 -c card.img", kBlocks},
        {"zstd -qc card.img", kBlocks}, {"bzip2 -c card.img", kBlocks}, {"head -c 524288 card.img | xz -T1", 1024},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.feed);
        blank();
        EXPECT_EQ(shell(std::string(c.feed) + R"( | "$MMC" --port "$BLANK" --restore - > out.txt 2> err.txt)"), 0)
            << text("err.txt");
        EXPECT_EQ(text("out.txt"), "") << "the log goes to standard error";
        const std::string n = std::to_string(c.blocks);
        EXPECT_TRUE(contains(text("err.txt"), n + " blocks done, " + n + " read back, 0 failed, 0 differing"))
            << text("err.txt");
        EXPECT_TRUE(readFile(path("blank.img")) == restoredCard(c.blocks));
    }
}

// Data past the card's end fails with how much; a stream that ends within
// a block, before the range's first block or before its end is said.
TEST_F(Pipes, StreamsThatDoNotFitTheCard)
{
    const Bytes card = pattern(kBlocks);
    const std::string whole(card.begin(), card.end());
    struct Case {
        const char* what;
        std::string input;
        std::vector<std::string> range;
        int exitCode;
        const char* said;
        std::uint64_t written; // blocks of the pattern on the card after it
    };
    const Case cases[] = {
        {"longer than the card", whole + std::string(1536, 'x'), {}, 1,
         "Restore failed: standard input held 1,536 bytes past the card's end (block 2048), not written", kBlocks},
        {"not whole blocks", whole.substr(0, 1000), {}, 1,
         "Restore failed: standard input ended 488 bytes into block 1: not a whole number of 512-byte blocks; the "
         "blocks before it are written, not read back",
         1},
        {"empty", "", {}, 2, "Restore refused: standard input is empty: no block to write", 0},
        {"short of the range's end", whole.substr(0, 50 * 512), {"--range", "0+100"}, 1,
         "Restore failed: standard input ended at block 50, before the range's end (block 100)", 50},
        {"short of the range's start", whole.substr(0, 50 * 512), {"--range", "100+10"}, 2,
         "Restore refused: standard input ended before block 100", 0},
        {"longer than the range", whole + "more", {"--range", "0+16"}, 0,
         "Restore summary: 16 blocks done, 16 read back, 0 failed, 0 differing", 16},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        blank();
        std::vector<std::string> args = {"--restore", "-"};
        args.insert(args.end(), c.range.begin(), c.range.end());
        const auto r = run("blank.img", args, c.input);
        EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
        EXPECT_TRUE(contains(r.err, c.said)) << r.err;
        EXPECT_TRUE(readFile(path("blank.img")) == restoredCard(c.written));
    }
    const auto longer = run("card.img", {"--verify", "-"}, whole + std::string(1536, 'x'));
    EXPECT_EQ(longer.exitCode, 1) << longer.err;
    EXPECT_TRUE(contains(longer.err, "Verify failed: standard input held 1,536 bytes past the card's end (block "
                                     "2048), not compared"))
        << longer.err;
}

// Verify compares the stream with the card, byte for byte, as a file.
TEST_F(Pipes, VerifyFromStandardInput)
{
    ASSERT_EQ(shell("sha256sum card.img > card.sum"), 0);
    const std::string digest = text("card.sum").substr(0, 64);
    EXPECT_EQ(shell(R"(xz -T1 -c card.img | "$MMC" --port "$CARD" --verify - > out.txt 2> err.txt)"), 0)
        << text("err.txt");
    EXPECT_EQ(text("out.txt"), "");
    EXPECT_TRUE(contains(text("err.txt"), "Verify summary: 2048 blocks done, 0 failed, 0 differing")) << text("err.txt");
    EXPECT_TRUE(contains(text("err.txt"), "SHA-256 of the card's blocks 0+2048: " + digest)) << text("err.txt");

    Bytes changed = pattern(kBlocks);
    changed[5 * 512 + 10] ^= 0xFF;
    const auto r = run("card.img", {"--verify", "-"}, std::string(changed.begin(), changed.end()));
    EXPECT_EQ(r.exitCode, 1) << r.err;
    EXPECT_TRUE(contains(r.err, "Differing blocks: 5")) << r.err;
    EXPECT_TRUE(contains(r.err, "Block 5 differs first at byte 10")) << r.err;
}

// What makes no sense with "-", and --json without an operation, are usage errors.
TEST_F(Pipes, RefusedCombinations)
{
    struct Case {
        std::vector<std::string> args;
        const char* said;
    };
    const Case cases[] = {
        {{"--save", "-", "--resume"}, "Option --resume continues a FILE.part; standard output leaves none"},
        {{"--save", "-", "--force"}, "Option --force lets --save write over a file; standard output is none."},
        {{"--save", "-", "--json"}, "Option --json prints on standard output, where --save - writes the image"},
        {{"--verify", "-", "--resume"}, "Option --resume goes with --save"},
        {{"--json"}, "Option --json goes with --save, --verify, --restore, --check or --check-restore."},
        {{"--range", "0+1"}, "Options --range, --force and --resume go with --save, --verify or --restore."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.said);
        const auto r = run("card.img", c.args);
        EXPECT_EQ(r.exitCode, 2);
        EXPECT_TRUE(contains(r.err, c.said)) << r.err;
        EXPECT_EQ(r.out, "");
    }
}

// One object on standard output, parsed; its exit_code is the program's.
TEST_F(Pipes, JsonSaysTheOperation)
{
    Bytes changed = pattern(kBlocks);
    changed[7 * 512] ^= 1;
    writeFile(path("changed.img"), changed);
    writeFile(path("exists.img"), Bytes(512, 1));
    const auto whole = pattern(kBlocks);
    struct Case {
        std::vector<std::string> args;
        std::string input;
        const char* operation;
        const char* outcome;
        int exitCode;
        std::uint64_t done, differing;
    };
    const Case cases[] = {
        {{"--save", path("copy.img"), "--range", "0+64"}, "", "save", "done", 0, 64, 0},
        {{"--verify", path("changed.img")}, "", "verify", "done", 1, kBlocks, 1},
        {{"--verify", "-"}, std::string(whole.begin(), whole.end()) + "tail", "verify", "done", 1, kBlocks, 0},
        {{"--save", path("exists.img")}, "", "save", "file-exists", 2, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.front() + " " + c.args[1]);
        std::vector<std::string> args = c.args;
        args.push_back("--json");
        const auto r = run("card.img", args, c.input);
        EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
        ASSERT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;
        const auto o = nlohmann::json::parse(r.out);
        EXPECT_EQ(o.at("operation"), c.operation);
        EXPECT_EQ(o.at("outcome"), c.outcome);
        EXPECT_EQ(o.at("exit_code"), r.exitCode);
        EXPECT_EQ(o.at("done"), c.done);
        EXPECT_EQ(o.at("differing"), c.differing);
        EXPECT_EQ(o.at("failed"), 0);
        EXPECT_TRUE(o.at("round_trips").is_number_unsigned());
        EXPECT_TRUE(o.at("seconds").is_number());
        EXPECT_TRUE(o.at("bad_ranges").is_array());
        EXPECT_TRUE(contains(r.err, o.at("lines").back().get<std::string>())) << "the summary, on standard error too";
    }
    const auto saved = nlohmann::json::parse(run("card.img", {"--save", path("copy2.img"), "--json"}).out);
    ASSERT_EQ(shell("sha256sum card.img > card.sum"), 0);
    EXPECT_EQ(saved.at("sha256"), text("card.sum").substr(0, 64));
    EXPECT_EQ(saved.at("range"), (nlohmann::json{{"first", 0}, {"count", kBlocks}}));
    const auto verified = nlohmann::json::parse(run("card.img", {"--verify", path("changed.img"), "--json"}).out);
    EXPECT_EQ(verified.at("differing_ranges"), (nlohmann::json::array({{{"first", 7}, {"count", 1}}})));
    EXPECT_TRUE(verified.at("sha256").is_string());
    const auto refused = nlohmann::json::parse(run("card.img", {"--save", path("exists.img"), "--json"}).out);
    EXPECT_TRUE(refused.at("sha256").is_null());
    EXPECT_TRUE(refused.at("mib_per_second").is_null());
}

// A stream that cannot be read twice: its read-back compares each block
// with the CRC-32 kept as it was written, and the SHA-256 of the whole with
// that of what was written. The card file is changed behind the card's
// back once every block is in, before the read-back.
class VectorStream final : public mmc::ImageSource {
public:
    explicit VectorStream(Bytes data) : data_(std::move(data)) {}
    std::optional<std::uint64_t> size() const override { return std::nullopt; }
    std::optional<std::size_t> read(std::uint64_t offset, std::uint8_t* to, std::size_t n) override
    {
        if (offset < at_)
            return std::nullopt; // never twice
        const std::size_t got = offset >= data_.size() ? 0 : std::min<std::size_t>(n, data_.size() - offset);
        std::copy_n(data_.begin() + static_cast<std::ptrdiff_t>(offset), got, to);
        at_ = offset + got;
        return got;
    }
    std::string error() const override { return "read twice"; }

private:
    Bytes data_;
    std::uint64_t at_ = 0;
};

TEST_F(Pipes, ReadBackOfAStreamFindsAChangedBlock)
{
    struct Case {
        const char* what;
        Bytes change; // XORed into block 7 at byte 100
        std::uint64_t differing;
        bool mismatch;
    };
    const Case cases[] = {
        {"a changed byte", {0x01}, 1, false},
        // 0x104C11DB7 itself, in CRC-32's bit order: a multiple of the polynomial leaves the CRC as it was
        {"a change CRC-32 cannot see", {0x41, 0x06, 0x71, 0xDB, 0x01}, 0, true},
        {"no change", {}, 0, false},
    };
    constexpr std::uint64_t kImage = 64;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        blank();
        auto transport = mmc::openTransport(port("blank.img"), "");
        mmc::ScreenModel screen;
        mmc::Session session(*transport, screen);
        session.FormCreate();
        session.Button2Click({});
        VectorStream stream(pattern(kImage));
        mmc::Sha256 readBack, written;
        mmc::ImageRequest request;
        request.op = mmc::ImageOp::restore;
        request.path = "-";
        auto change = [&](const mmc::ImageProgress& p) {
            if (p.phase != mmc::ImagePhase::writing || p.done != kImage || c.change.empty())
                return;
            std::fstream card(path("blank.img"), std::ios::in | std::ios::out | std::ios::binary);
            for (std::size_t i = 0; i < c.change.size(); ++i) {
                const auto at = static_cast<std::streamoff>(7 * 512 + 100 + i);
                card.seekg(at);
                const auto byte = static_cast<char>(card.get() ^ c.change[i]);
                card.seekp(at);
                card.put(byte);
            }
        };
        const mmc::ImageReport r =
            session.imageOperation(request, change, {}, nullptr, &stream, &readBack, &written);
        EXPECT_EQ(r.end, mmc::ImageEnd::done);
        EXPECT_EQ(r.checked, kImage);
        EXPECT_EQ(r.differing, c.differing);
        EXPECT_EQ(r.readBackMismatch, c.mismatch);
        EXPECT_EQ(mmc::imageExitCode(r), c.change.empty() ? 0 : 1);
        EXPECT_EQ(r.sha256 == r.writtenSha256, c.change.empty());
        EXPECT_EQ(r.differingRanges, (c.differing != 0 ? mmc::BlockRanges{{7, 7}} : mmc::BlockRanges{}));
    }
}

} // namespace
