// Whole-card images: save, verify and restore through the session on every
// family, on the lines and on a byte transport, with ranges and faults.
#include <gtest/gtest.h>

#include <algorithm>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "mmcbench/cli.h"
#include "mmcbench/image_files.h"
#include "mmcbench/image_ops.h"
#include "mmcbench/screen.h"
#include "mmcbench/session.h"

#include "image_files.h"
#include "session_rig.h"
#include "temp_dir.h"
#include "run_binary.h"

namespace {

using namespace mmc::test::image_names;

// Expected card contents are written to a plain file, the port text names that file as the
// simulated card, and a Rig opens a session on it. Rig::run turns its arguments into a request and
// hands it to runImageFiles; the returned report, the session's log and the bytes left in both
// files are then compared with what the test planted. Where a test must damage bytes in transit or
// answer the restore's question, it goes round Rig::run and uses the session directly. The last
// tests need no card: they check the progress text, the range parser, the command line options and
// the program's exit codes.
std::string tempPath(const std::string& tag) { return mmc::test::tempFile("image", tag); }

// count blocks from block first: a 33 GiB sparse file is never read whole.
Bytes readBlocks(const std::string& path, std::uint64_t first, std::uint64_t count)
{
    // The caller gets all count blocks or an empty buffer, never a short one, so an empty result
    // means the file could not be read that far.
    Bytes b(count * mmc::kBlockSize);
    std::ifstream f(path, std::ios::binary);
    f.seekg(static_cast<std::streamoff>(first * mmc::kBlockSize));
    f.read(reinterpret_cast<char*>(b.data()), static_cast<std::streamsize>(b.size()));
    // gcount is compared rather than the stream state, so a file that fails to open and one that
    // ends early both give the empty result.
    if (f.gcount() != static_cast<std::streamsize>(b.size()))
        b.clear();
    return b;
}

// A card file holding `contents` and the path of a save (not there yet),
// in a folder of their own: the save's .part and .bad files go with it.
struct CardAndSave : mmc::test::TempDir {
    // Bases are constructed before members, so path() may be called in the member initialisers.
    // Only card is written here; saved stays a bare name, because a save without force refuses a
    // file that already exists.
    explicit CardAndSave(const Bytes& contents) : TempDir("image"), card(path("card.img")), saved(path("saved.img"))
    {
        writeFile(card, contents);
    }
    // Tests bind references to these strings, so the object has to outlive them. It is declared
    // before the Rig and therefore destroyed after it.
    const std::string card, saved;
};

// The inherited constructors take the port text and, where a test passes it, whether to start the
// card. The session belongs to the rig, so consecutive run calls share one session and one log.
struct Rig : mmc::test::SessionRig {
    using SessionRig::SessionRig;
    // An empty count means from first to the end of the card, or of the file for a restore. The
    // resume field is not set here, and there is no way to pass a question callback, which is why
    // the test of the restore's question calls imageOperation itself.
    mmc::ImageReport run(mmc::ImageOp op, const std::string& path, std::uint64_t first = 0,
                         std::optional<std::uint64_t> count = {}, bool force = false,
                         std::function<void(const mmc::ImageProgress&)> progress = {})
    {
        mmc::ImageRequest r;
        r.op = op;
        r.path = path;
        r.first = first;
        r.count = count;
        r.force = force;
        return mmc::runImageFiles(session, r, std::move(progress));
    }
};

// blocks has to agree with the size in options, as the tests compute offsets from it: 128K / 512 =
// 256. Zero marks the entry whose options give no size; the test then picks the card size and a
// short range itself.
struct Family {
    const char* options;
    std::uint64_t blocks;
};
const Family kFamilies[] = {
    {"card=mmc,size=128K", 256}, {"card=sdv1,size=128K", 256}, {"card=sdsc,size=128K", 256},
    {"card=sdhc,size=512K", 1024}, {"card=sdxc", 0},
};
// Each value is pasted after "via=" in a port text, so a loop over the table repeats the same
// checks on both transports.
const char* const kVias[] = {"lines", "spi"};

// The card's image file holds the pattern; a whole save gives it back byte
// for byte, verify finds one planted change, restore of the changed file
// makes the card equal to it and reads back clean.
TEST(Image, SaveVerifyRestoreOnEveryFamilyAndTransport)
{
    // Five families times two transports reuse the same two file names, so both files are removed
    // before and after each round; a leftover saved file would make the save refuse with
    // fileExists.
    for (const Family& f : kFamilies) {
        for (const char* via : kVias) {
            const std::string where = std::string(f.options) + " via " + via;
            const std::string card = tempPath("card.img"), saved = tempPath("saved.img");
            fs::remove(card);
            fs::remove(saved);
            // sdxc: the blocks near the end of a sparse 33 GiB card.
            const std::uint64_t cardBlocks = f.blocks ? f.blocks : (33ull << 30) / mmc::kBlockSize;
            // 33 GiB is 69,206,016 blocks, so the sdxc range starts at block 69,205,976 and its 40
            // blocks end exactly at the card's last one. The other families start at 0 and cover
            // the whole card.
            const std::uint64_t first = f.blocks ? 0 : cardBlocks - 40;
            const std::uint64_t count = f.blocks ? f.blocks : 40;
            {
                // The inner braces close the stream before the file is resized, so no buffered
                // bytes are still waiting to be written. Seeking past the start before writing
                // leaves a hole in front of the pattern.
                const Bytes p = pattern(count);
                std::ofstream file(card, std::ios::binary | std::ios::trunc);
                file.seekp(static_cast<std::streamoff>(first * mmc::kBlockSize));
                file.write(reinterpret_cast<const char*>(p.data()), static_cast<std::streamsize>(p.size()));
            }
            fs::resize_file(card, cardBlocks * mmc::kBlockSize);
            const std::string port = "sim:" + card + "," + f.options + ",via=" + via;
            // The small cards leave the count out, which also exercises the default of running to
            // the card's end; sdxc states its 40 blocks.
            const std::optional<std::uint64_t> range = f.blocks ? std::nullopt : std::optional<std::uint64_t>(count);
            {
                Rig rig(port);
                const auto save = rig.run(mmc::ImageOp::save, saved, first, range);
                ASSERT_EQ(save.end, mmc::ImageEnd::done) << where << "\n" << rig.log();
                EXPECT_EQ(save.done, count) << where;
                EXPECT_EQ(mmc::imageExitCode(save), 0) << where;
                // The sizes match even for the 40-block range, because a saved block sits at its
                // card offset and this range reaches the card's last block.
                ASSERT_EQ(fs::file_size(saved), fs::file_size(card)) << where;
                const Bytes got = readBlocks(saved, first, count);
                // Two failed reads would both be empty and compare equal, so the saved bytes are
                // first shown to be there.
                EXPECT_FALSE(got.empty()) << where;
                EXPECT_TRUE(got == readBlocks(card, first, count)) << where << ": the file differs from the card";
                EXPECT_FALSE(fs::exists(mmc::badListPath(saved))) << where;
            }
            // Block first + 5, byte 17 changed in the copy.
            {
                // Opening with both in and out keeps the existing contents; out alone would
                // truncate the file.
                std::fstream file(saved, std::ios::binary | std::ios::in | std::ios::out);
                // With first at 0 this is offset 5 * 512 + 17 = 2577. The test relies on the
                // pattern not holding 0x5A at that place, or verify would have nothing to find.
                file.seekp(static_cast<std::streamoff>((first + 5) * mmc::kBlockSize + 17));
                file.put('\x5A');
            }
            fs::remove(saved + ".sha256"); // changed on purpose: the save's list would refuse it
            {
                // A fresh rig starts the card again, so the verify does not lean on anything the
                // saving session remembered.
                Rig rig(port);
                const auto verify = rig.run(mmc::ImageOp::verify, saved, first, range);
                EXPECT_EQ(verify.differing, 1u) << where;
                ASSERT_EQ(verify.differences.size(), 1u) << where;
                EXPECT_EQ(verify.differences[0].block, first + 5) << where;
                // The reported byte is counted from the start of its block, not of the file, while
                // the block number is the card's own.
                EXPECT_EQ(verify.differences[0].byte, 17u) << where;
                EXPECT_EQ(verify.differences[0].file, 0x5A) << where;
                // A verify that finds a difference gives exit code 1; refusals made before any
                // block moves give 2 elsewhere in these tests.
                EXPECT_EQ(mmc::imageExitCode(verify), 1) << where;
                EXPECT_NE(rig.log().find("Block " + std::to_string(first + 5) + " differs first at byte 17"),
                          std::string::npos)
                    << rig.log();
                // The file still carries the planted 0x5A, so the restore has one real change to
                // write. checked equal to count shows that each block written was also read back.
                const auto restore = rig.run(mmc::ImageOp::restore, saved, first, range);
                EXPECT_EQ(restore.end, mmc::ImageEnd::done) << where << "\n" << rig.log();
                EXPECT_EQ(restore.done, count) << where;
                EXPECT_EQ(restore.checked, count) << where;
                EXPECT_EQ(restore.differing, 0u) << where;
                EXPECT_EQ(rig.run(mmc::ImageOp::verify, saved, first, range).differing, 0u) << where;
            }
            // By now the rig is gone and the card's backing file is read directly, so this check
            // does not depend on the session's own read-back.
            EXPECT_TRUE(readBlocks(saved, first, count) == readBlocks(card, first, count))
                << where << ": the card did not take the file";
            fs::remove(card);
            fs::remove(saved);
        }
    }
}

// A range lands at its own place in the file; the blocks before it are a
// hole, and a 64 GiB card's range near its end takes little disk.
TEST(Image, RangeNearTheEndOfA64GiBCardIsMostlyHoles)
{
    const std::string saved = tempPath("sdxc.img");
    fs::remove(saved);
    // No size is given, so the test relies on the simulated sdxc card being 64 GiB by default; the
    // file size expected below confirms it.
    Rig rig("sim,card=sdxc,via=spi");
    // 64 GiB / 512 is 134,217,728 blocks, so the save below starts at block 134,217,628.
    const std::uint64_t blocks = (64ull << 30) / mmc::kBlockSize;
    const auto save = rig.run(mmc::ImageOp::save, saved, blocks - 100, 100);
    ASSERT_EQ(save.end, mmc::ImageEnd::done) << rig.log();
    EXPECT_EQ(fs::file_size(saved), 64ull << 30);
    // file_size reports the length including holes, so the disk space really taken has to come
    // from stat. st_blocks counts units of 512 bytes whatever the file system's block size. The
    // 100 saved blocks are 51,200 bytes, which leaves ample room under the 1 MiB limit for file
    // system rounding.
    struct stat st {};
    ASSERT_EQ(::stat(saved.c_str(), &st), 0);
    EXPECT_LT(static_cast<std::uint64_t>(st.st_blocks) * 512, 1ull << 20) << "the zero blocks are holes";
    // Past the end: refused before any block.
    const auto beyond = rig.run(mmc::ImageOp::save, tempPath("beyond.img"), blocks - 10, 11);
    // Eleven blocks from blocks - 10 end just one past the card, the smallest overrun there is.
    EXPECT_EQ(beyond.end, mmc::ImageEnd::rangeBeyondCard);
    EXPECT_EQ(mmc::imageExitCode(beyond), 2);
    fs::remove(saved);
}

// A range saved over an existing file replaces just its blocks, zero
// blocks too (old data must not show through a hole), and keeps the rest;
// past the old end the file grows.
TEST(Image, RangeSavedOverAFileKeepsTheRest)
{
    struct Case {
        const char* what;
        std::uint64_t oldBlocks; // the file before, all 0x77
        std::uint64_t first;
        std::optional<std::uint64_t> count; // none: to the card's end
    };
    // By row, the range covers blocks 10 to 29 of 64; 10 to 29 of a 20-block file, which grows to
    // 30; 10 to 14 after a 4-block file, which leaves blocks 4 to 9 as zeros in a file of 15; and
    // 10 to 255, where the 64-block file grows to the card's 256.
    const Case cases[] = {
        {"inside the file", 64, 10, 20},
        {"across its end", 20, 10, 20},
        {"past its end", 4, 10, 5},
        {"FIRST alone, to the card's end", 64, 10, std::nullopt},
    };
    const Bytes card = pattern(256); // every third block zeros
    const std::string cardPath = tempPath("over-card.img"), saved = tempPath("over.img");
    writeFile(cardPath, card);
    for (const char* via : kVias) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.what) + " via " + via);
            // The filler is not zero, so a zero block that was skipped instead of written would
            // show up as 0x77 in the comparison.
            writeFile(saved, Bytes(c.oldBlocks * 512, 0x77));
            Rig rig("sim:" + cardPath + ",card=sdsc,size=128K,via=" + via);
            // The last argument is force: the file exists, and without it the save would be
            // refused.
            const auto r = rig.run(mmc::ImageOp::save, saved, c.first, c.count, true);
            ASSERT_EQ(r.end, mmc::ImageEnd::done) << rig.log();
            const std::uint64_t count = c.count.value_or(256 - c.first);
            // The expected file is built in the same order as the rule: old bytes, zeros up to the
            // new end, then the card's range on top. Taking the larger of both ends means the
            // resize never cuts off old blocks after the range.
            Bytes want(c.oldBlocks * 512, 0x77);
            want.resize(std::max(c.oldBlocks, c.first + count) * 512, 0x00);
            std::copy_n(card.begin() + static_cast<long>(c.first * 512), count * 512,
                        want.begin() + static_cast<long>(c.first * 512));
            EXPECT_TRUE(readFile(saved) == want);
        }
    }
    fs::remove(cardPath);
    fs::remove(saved);
}

// With noise on the wire, a block in the file is the card's or, when the
// retries could not mend it, zeros: never a damaged copy.
TEST(Image, NoiseNeverLeavesADamagedBlockInTheFile)
{
    for (const char* via : kVias) {
        // The card has 1024 blocks but only the first 128 are saved, so the file is expected to
        // end at block 128.
        const CardAndSave files(pattern(1024));
        const std::string &card = files.card, &saved = files.saved;
        Rig rig("sim:" + card + ",card=sdhc,size=512K,noise=3000,via=" + via);
        ASSERT_TRUE(rig.session.started()) << via << "\n" << rig.log();
        const auto save = rig.run(mmc::ImageOp::save, saved, 0, 128);
        // On the lines every block crosses a flipped bit: none is read, and
        // the zeros stay in the part rather than becoming the image.
        const bool none = save.failed == 128;
        ASSERT_EQ(save.end, none ? mmc::ImageEnd::nothingRead : mmc::ImageEnd::done) << via << "\n" << rig.log();
        // When nothing was read the save leaves its output under the part name, so the zeros are
        // looked for there.
        const Bytes want = pattern(1024), got = readFile(none ? mmc::partPath(saved) : saved);
        ASSERT_EQ(got.size(), 128u * 512);
        // failedRanges holds first and last block, both inclusive, hence the <= in the loop; a
        // single failed block 7 would come as the pair 7, 7.
        std::vector<bool> bad(128, false);
        for (const auto& [a, b] : save.failedRanges)
            for (auto i = a; i <= b; ++i)
                bad[i] = true;
        for (std::size_t i = 0; i < 128; ++i) {
            const Bytes block(got.begin() + static_cast<long>(i * 512), got.begin() + static_cast<long>(i * 512 + 512));
            // A failed block must be exactly zeros. Comparing it with the card instead would let a
            // half-right copy pass as a near miss.
            if (bad[i]) {
                EXPECT_EQ(block, Bytes(512, 0)) << via << " block " << i;
                continue;
            }
            EXPECT_TRUE(std::equal(block.begin(), block.end(), want.begin() + static_cast<long>(i * 512)))
                    << via << " block " << i << ": a damaged block taken for the card's";
        }
    }
}

// Damages, on the way from the card, the byte after every "BADBLOCK" it
// sees, across exchanges: a block starting with it never arrives intact,
// however often it is read.
class MarkedBlockDamage : public mmc::ForwardingTransport {
public:
    using ForwardingTransport::ForwardingTransport;
    // The matching runs on received bytes only: an exchange with a null in leaves matched_ as it
    // was. Because matched_ survives the call, a marker split over two exchanges is still found.
    void exchange(const std::uint8_t* out, std::uint8_t* in, std::size_t n) override
    {
        // Forwarding comes first, since in holds the card's bytes only after the inner transport
        // has filled it.
        ForwardingTransport::exchange(out, in, n);
        for (std::size_t i = 0; in && i < n; ++i) {
            // All eight marker bytes have gone by, so this is the ninth. One flipped bit is enough
            // to spoil the block, and the count restarts so that the next read of the same block
            // is damaged as well.
            if (matched_ == kMarker.size()) {
                in[i] ^= 0x01;
                matched_ = 0;
            } else {
                // On a mismatch a byte that is itself a 'B' counts as a new first letter. For
                // "BBADBLOCK" the second 'B' fails against 'A' but sets the count to 1, and the
                // marker is still recognised.
                matched_ = in[i] == kMarker[matched_] ? matched_ + 1 : (in[i] == kMarker[0] ? 1 : 0);
            }
        }
    }
    // The tests copy this same constant to the start of a block, so what they plant and what the
    // transport looks for cannot drift apart. Planted there, it gets byte 8 of the block damaged.
    static constexpr std::string_view kMarker = "BADBLOCK";

private:
    // Runs from 0 to 8: the number of marker bytes seen in a row so far, with 8 meaning that the
    // next received byte gets damaged.
    std::size_t matched_ = 0;
};

// Blocks that never read intact are zeros in the file and listed in
// FILE.bad as FIRST+COUNT ranges; every other block is the card's.
TEST(Image, BlocksThatNeverReadIntactAreZerosListedInTheBadFile)
{
    const std::uint64_t blocks = 64;
    // The choice covers two neighbours that must merge into one range, a lone block, and the last
    // block of the card.
    const std::vector<std::uint64_t> marked = {5, 6, 40, 63};
    Bytes image = pattern(blocks);
    for (const auto b : marked)
        std::copy(MarkedBlockDamage::kMarker.begin(), MarkedBlockDamage::kMarker.end(),
                  image.begin() + static_cast<long>(b * mmc::kBlockSize));
    for (const char* via : kVias) {
        const CardAndSave files(image);
        const std::string &card = files.card, &saved = files.saved;
        // damage keeps only the raw pointer, and the session in turn works through damage and
        // screen, so the declaration order matters: inner is destroyed last.
        auto inner = mmc::openTransport("sim:" + card + ",card=sdsc,via=" + std::string(via), "");
        MarkedBlockDamage damage(inner.get());
        mmc::ScreenModel screen;
        mmc::Session session(damage, screen);
        // SessionRig opens its own transport, so the start is done by hand here: FormCreate first,
        // then Button2Click, after which started() tells whether the card answered.
        session.FormCreate();
        session.Button2Click({});
        ASSERT_TRUE(session.started()) << via;
        // op is left at its default, which is a save.
        mmc::ImageRequest request;
        request.path = saved;
        const auto save = mmc::runImageFiles(session, request);
        EXPECT_EQ(save.end, mmc::ImageEnd::done) << via;
        // done counts the blocks dealt with, failed ones included: all 64 here, of which 4 failed.
        // The end is still done, and only the exit code of 1 tells the caller that the image has
        // gaps.
        EXPECT_EQ(save.done, blocks) << via;
        EXPECT_EQ(save.failed, marked.size()) << via;
        EXPECT_EQ(mmc::imageExitCode(save), 1) << via;
        // Blocks 5 and 6 are adjacent and become 5+2; 40 and 63 stand alone with a count of 1.
        const std::string list = "5+2\n40+1\n63+1\n";
        EXPECT_EQ(readFile(mmc::badListPath(saved)), Bytes(list.begin(), list.end())) << via;
        Bytes want = image;
        for (const auto b : marked)
            std::fill_n(want.begin() + static_cast<long>(b * mmc::kBlockSize), mmc::kBlockSize, 0);
        EXPECT_TRUE(readFile(saved) == want) << via << ": only the marked blocks may be zeros";
    }
}

// A card that answers but whose every block fails: its zeros never take the
// place of a good image saved before.
TEST(Image, ACardWithNoReadableBlockLeavesTheOldImage)
{
    // Each of the 16 blocks starts with the marker, so the damaging transport spoils all of them
    // while the card's start still succeeds.
    Bytes image(16 * mmc::kBlockSize, 0);
    for (std::size_t b = 0; b < 16; ++b)
        std::copy(MarkedBlockDamage::kMarker.begin(), MarkedBlockDamage::kMarker.end(),
                  image.begin() + static_cast<long>(b * mmc::kBlockSize));
    const std::string card = tempPath("dead-card.img"), saved = tempPath("dead.img");
    writeFile(card, image);
    const Bytes good(16 * mmc::kBlockSize, 0x42);
    writeFile(saved, good);
    auto inner = mmc::openTransport("sim:" + card + ",card=sdsc,via=spi", "");
    MarkedBlockDamage damage(inner.get());
    mmc::ScreenModel screen;
    mmc::Session session(damage, screen);
    session.FormCreate();
    session.Button2Click({});
    ASSERT_TRUE(session.started());
    mmc::ImageRequest request;
    request.path = saved;
    // force permits replacing the old file, so what keeps it here is the empty result and not the
    // refusal of an existing file.
    request.force = true;
    const auto r = mmc::runImageFiles(session, request);
    EXPECT_EQ(r.end, mmc::ImageEnd::nothingRead);
    EXPECT_EQ(r.failed, 16u);
    // The card was read and failed, which gives 1; 2 would stand for a refusal before any block.
    EXPECT_EQ(mmc::imageExitCode(r), 1);
    EXPECT_TRUE(readFile(saved) == good);
    EXPECT_EQ(screen.log.front(), "Save failed: no block could be read; '" + saved + "' is left as it was, the zeros are in '" +
                                      mmc::partPath(saved) + "'");
    fs::remove(card);
    fs::remove(saved);
    // As the part never became the image, the list of bad blocks is named after the part file, and
    // both need removing.
    fs::remove(mmc::partPath(saved));
    fs::remove(mmc::badListPath(mmc::partPath(saved)));
}

// A card that refuses CMD18 and CMD25 as illegal is served one block a command.
TEST(Image, CardWithoutMultiBlockCommandsFallsBackToSingleBlocks)
{
    for (const char* via : kVias) {
        const CardAndSave files(pattern(256));
        const std::string &card = files.card, &saved = files.saved;
        {
            // The inner scope ends the session before the card's file is read for the final check.
            Rig rig("sim:" + card + ",card=sdsc,size=128K,single-block,via=" + via);
            const auto save = rig.run(mmc::ImageOp::save, saved);
            EXPECT_TRUE(save.singleBlocks) << via;
            EXPECT_EQ(save.end, mmc::ImageEnd::done) << via << "\n" << rig.log();
            EXPECT_TRUE(readFile(saved) == pattern(256)) << via;
            // The file now differs from what the card holds, so a restore that wrote nothing could
            // not pass the check after the scope.
            writeFile(saved, Bytes(256 * 512, 0x33));
            fs::remove(saved + ".sha256"); // the save's list vouches for what it wrote, not for this
            // The save in this session has already fallen back to single blocks for reading; the
            // log must still name CMD25, so the refusal of the write command is met separately.
            const auto restore = rig.run(mmc::ImageOp::restore, saved);
            EXPECT_TRUE(restore.singleBlocks) << via;
            EXPECT_EQ(restore.done, 256u) << via;
            EXPECT_EQ(restore.differing, 0u) << via;
            EXPECT_NE(rig.log().find("refused CMD25 as illegal"), std::string::npos) << rig.log();
        }
        EXPECT_TRUE(readFile(card) == Bytes(256 * 512, 0x33)) << via;
    }
}

// The restore asks once the card and the file have passed every check,
// with the values it will use, and writes nothing on "no"; a restore that
// refuses anyway never asks.
TEST(Image, RestoreAsksBeforeItsFirstWriteWithTheValuesItUses)
{
    struct Case {
        const char* what;
        std::uint64_t fileBytes;
        bool answer;
        mmc::ImageEnd end;
        bool asked;
    };
    // The card has 256 blocks, so 257 * 512 bytes is one block too many and still a whole number
    // of blocks. 1000 is no multiple of 512 and fails on that rule instead.
    const Case cases[] = {
        {"yes", 64 * 512, true, mmc::ImageEnd::done, true},
        {"no", 64 * 512, false, mmc::ImageEnd::declined, true},
        {"not whole blocks", 1000, true, mmc::ImageEnd::fileNotBlocks, false},
        {"larger than the card", 257 * 512, true, mmc::ImageEnd::fileTooLarge, false},
    };
    const std::string cardPath = tempPath("ask-card.img"), file = tempPath("ask.img");
    for (const char* via : kVias) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.what) + " via " + via);
            // Both files are written anew for each case, because the "yes" case changes the card.
            writeFile(cardPath, pattern(256));
            writeFile(file, Bytes(c.fileBytes, 0x5C));
            Rig rig("sim:" + cardPath + ",card=sdsc,size=128K,via=" + via);
            std::vector<std::string> asked;
            mmc::ImageRequest request;
            request.op = mmc::ImageOp::restore;
            request.path = file;
            // The third argument is the question callback. It reads the card's file at the moment
            // of asking, which proves that nothing was written before the answer, and returns the
            // case's answer.
            const auto r = rig.session.imageOperation(request, {}, [&](const std::string& question) {
                asked.push_back(question);
                EXPECT_TRUE(readFile(cardPath) == pattern(256)) << "asked before any write";
                return c.answer;
            });
            EXPECT_EQ(r.end, c.end) << rig.log();
            // The question comes exactly once or not at all; the assertion also guards the access
            // to asked[0] below.
            ASSERT_EQ(asked.size(), c.asked ? 1u : 0u);
            if (c.asked) { // the values it will use, and which card by its CID
                // The figures come from the file and the card, not from the request: 64 * 512 =
                // 32,768 bytes is 32.0 KiB, and 256 * 512 = 131,072 bytes is 128.0 KiB.
                EXPECT_EQ(asked[0], "Write '" + file + "' (32.0 KiB, 32,768 bytes, 64 blocks) to the SDSC card 'S128K' "
                                    "(serial 0x00C0FFEE) of 128.0 KiB (131,072 bytes)? What the card holds there is lost.");
            }
            if (c.end == mmc::ImageEnd::declined) {
                EXPECT_EQ(mmc::imageExitCode(r), 2);
                EXPECT_NE(rig.log().find("Restore declined: nothing written to the card"), std::string::npos)
                    << rig.log();
            }
            // Only the accepted restore may change the card, and then just its first 64 blocks;
            // the other cases must leave the pattern as it was.
            Bytes want = pattern(256);
            if (c.end == mmc::ImageEnd::done)
                std::fill_n(want.begin(), c.fileBytes, 0x5C);
            EXPECT_TRUE(readFile(cardPath) == want);
        }
    }
    fs::remove(cardPath);
    fs::remove(file);
}

// A write error stops the restore at that block; CMD13 says the cause and,
// on SD, ACMD22 how many blocks of the transfer the card wrote.
TEST(Image, RestoreStopsAtTheFirstRefusedBlock)
{
    for (const char* family : {"card=sdhc,size=512K", "card=mmc,size=512K"}) {
        for (const char* extra : {"", ",single-block"}) {
            for (const char* via : kVias) {
                const std::string where = std::string(family) + " " + via + extra;
                const std::string file = tempPath("refused.img");
                writeFile(file, pattern(64));
                // No card file is named, as the card's contents do not matter when the card
                // answers the write with an error.
                Rig rig(std::string("sim,") + family + ",write-response=error,via=" + via + extra);
                const auto r = rig.run(mmc::ImageOp::restore, file, 10, 20);
                EXPECT_EQ(r.end, mmc::ImageEnd::writeRefused) << where;
                // The number is the block's place on the card. The range starts at 10 and its very
                // first block is refused, so done stays 0.
                EXPECT_EQ(r.refusedBlock, 10u) << where;
                // Only the masked bits of the response byte carry the status; the others are left
                // out of the comparison.
                EXPECT_EQ(r.cardByte & mmc::kDataResponseMask, mmc::kDataWriteError) << where;
                EXPECT_EQ(r.done, 0u);
                EXPECT_EQ(r.checked, 0u) << "no read-back after a refusal";
                EXPECT_EQ(r.blockTries, 1u) << "a write error is not sent again";
                // The count of blocks written comes from an SD command, so the MMC card must leave
                // cardWrote empty and the log without that line. Both are compared with sd, which
                // checks presence on one family and absence on the other.
                const bool sd = std::string_view(family).find("sdhc") != std::string_view::npos;
                EXPECT_EQ(r.cardWrote.has_value(), sd) << where;
                EXPECT_NE(rig.log().find("Restore stopped at block 10: write error (data response"),
                          std::string::npos) << rig.log();
                EXPECT_NE(rig.log().find("card status: R2: error"), std::string::npos) << rig.log();
                EXPECT_EQ(rig.log().find("the card says it wrote 0 blocks of that transfer") != std::string::npos, sd)
                    << rig.log();
                fs::remove(file);
            }
        }
    }
}

// Refusals before any block moves: exit code 2 and the file untouched.
TEST(Image, RefusalsBeforeAnyBlock)
{
    const std::string file = tempPath("refuse.img");
    struct Case {
        const char* name;
        mmc::ImageOp op;
        Bytes contents; // empty: no file
        bool start;
        mmc::ImageEnd end;
    };
    // 129 * 1024 bytes are 258 whole blocks against the card's 256, so that case fails on size
    // alone; 1000 bytes fail on the block rule.
    const Case cases[] = {
        {"existing file", mmc::ImageOp::save, Bytes(512, 1), true, mmc::ImageEnd::fileExists},
        {"larger than the card", mmc::ImageOp::restore, Bytes(129 * 1024, 0), true, mmc::ImageEnd::fileTooLarge},
        {"not whole blocks", mmc::ImageOp::restore, Bytes(1000, 0), true, mmc::ImageEnd::fileNotBlocks},
        {"verify, not whole blocks", mmc::ImageOp::verify, Bytes(1000, 0), true, mmc::ImageEnd::fileNotBlocks},
        {"missing file", mmc::ImageOp::verify, {}, true, mmc::ImageEnd::fileProblem},
        {"card not started", mmc::ImageOp::restore, Bytes(512, 0), false, mmc::ImageEnd::notStarted},
    };
    for (const Case& c : cases) {
        fs::remove(file);
        if (!c.contents.empty())
            writeFile(file, c.contents);
        Rig rig("sim,card=sdsc,size=128K,via=spi", c.start);
        // Read after the rig has been built, so bytes sent while opening do not count and only the
        // operation's own traffic could change the figure.
        const std::uint64_t bytesBefore = rig.transport->stats().bytes;
        const auto r = rig.run(c.op, file);
        EXPECT_EQ(r.end, c.end) << c.name << "\n" << rig.log();
        EXPECT_EQ(mmc::imageExitCode(r), 2) << c.name;
        if (!c.contents.empty()) {
            EXPECT_TRUE(readFile(file) == c.contents) << c.name;
        }
        if (!c.start) {
            EXPECT_EQ(rig.transport->stats().bytes, bytesBefore) << "nothing sent to a card that did not start";
        }
    }
    // --force writes over it.
    writeFile(file, Bytes(512, 1));
    // The 512-byte file in the way must end up as the whole card, 128 KiB, and not keep its old
    // length.
    Rig rig("sim,card=sdsc,size=128K,via=spi");
    EXPECT_EQ(rig.run(mmc::ImageOp::save, file, 0, std::nullopt, true).end, mmc::ImageEnd::done);
    EXPECT_EQ(fs::file_size(file), 128u * 1024);
    fs::remove(file);
}

// Cancel after the first run: the file is whole up to the block reached.
TEST(Image, CancelStopsAtABlockBoundary)
{
    for (const char* via : kVias) {
        const CardAndSave files(pattern(4096));
        const std::string &card = files.card, &saved = files.saved;
        Rig rig("sim:" + card + ",card=sdhc,size=2M,via=" + via);
        mmc::Session& session = rig.session;
        // The callback asks for the stop at the first progress report, from inside the running
        // operation, so some blocks are done but far from all 4096.
        const auto r = rig.run(mmc::ImageOp::save, saved, 0, std::nullopt, false,
                               [&](const mmc::ImageProgress&) { session.stopScan(); });
        EXPECT_EQ(r.end, mmc::ImageEnd::stopped) << via;
        ASSERT_GT(r.done, 0u);
        ASSERT_LT(r.done, 4096u);
        EXPECT_FALSE(fs::exists(saved)) << "FILE appears only once every block is in it";
        const Bytes got = readFile(mmc::partPath(saved)), want = pattern(4096);
        // The part is not stretched to the card's size in advance: its length is exactly the
        // blocks done, so it can be trimmed nowhere and compared from the start.
        ASSERT_EQ(got.size(), r.done * 512) << via;
        EXPECT_TRUE(std::equal(got.begin(), got.end(), want.begin())) << via;
        EXPECT_NE(rig.log().find("cancelled after"), std::string::npos) << rig.log();
    }
}

// Records the phase and count of each progress report of a 64-block restore, then checks that the
// reports split into one stretch of writing followed by one of reading back.
TEST(Image, ARestoreSaysWritingThenReadingBack)
{
    const std::string cardPath = tempPath("phase-card.img"), file = tempPath("phase.img");
    writeFile(cardPath, pattern(256));
    writeFile(file, Bytes(64 * 512, 0x5C));
    Rig rig("sim:" + cardPath + ",card=sdsc,size=128K");
    std::vector<std::pair<mmc::ImagePhase, std::uint64_t>> seen;
    rig.run(mmc::ImageOp::restore, file, 0, {}, false,
            [&](const mmc::ImageProgress& p) { seen.emplace_back(p.phase, p.done); });
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.front().first, mmc::ImagePhase::writing);
    // The count starts again for the second phase, so 64 appears both at the end of the writing
    // and at the end of the reading back.
    EXPECT_EQ(seen.back(), std::make_pair(mmc::ImagePhase::readingBack, std::uint64_t{64}));
    // The first read-back report divides the list; all reports before it must be writing and all
    // from it on reading back, so the phases cannot alternate.
    const auto firstBack = std::find_if(seen.begin(), seen.end(), [](const auto& p) { return p.first == mmc::ImagePhase::readingBack; });
    EXPECT_TRUE(std::all_of(seen.begin(), firstBack, [](const auto& p) { return p.first == mmc::ImagePhase::writing; }));
    EXPECT_TRUE(std::all_of(firstBack, seen.end(), [](const auto& p) { return p.first == mmc::ImagePhase::readingBack; }));
    EXPECT_EQ(std::prev(firstBack)->second, 64u) << "all written before the read-back";
    fs::remove(cardPath);
    fs::remove(file);
}

TEST(Image, ProgressLineTexts)
{
    using mmc::ImagePhase;
    // The initialisers of p give blocks done, blocks in total, seconds elapsed and phase, in that
    // order.
    struct Case {
        mmc::ImageProgress p;
        const char* text;
    };
    // In the second row 1,234 blocks are 631,808 bytes, or 0.60 MiB in one second; the other
    // 64,302 blocks at that rate take 52 s. The percentage is cut, not rounded: 1.88 shows as 1
    // and 71.5 as 71. The time left is rounded: 39.8 s shows as 0:40. With no time elapsed there
    // is no rate and so no time left.
    const Case cases[] = {
        {{0, 65536, 0.0, ImagePhase::reading}, "0 of 65,536 blocks (0%), 0.0 of 32.0 MiB, speed not measurable"},
        {{1234, 65536, 1.0, ImagePhase::writing},
         "writing 1,234 of 65,536 blocks (1%), 0.6 of 32.0 MiB, 0.60 MiB/s, 0:52 left"},
        {{65536, 65536, 16.0, ImagePhase::readingBack},
         "reading back 65,536 of 65,536 blocks (100%), 32.0 of 32.0 MiB, 2.00 MiB/s, 0:00 left"},
        {{1, 1, 1.0, ImagePhase::reading}, "1 of 1 block (100%), 512 of 512 bytes, 0.00 MiB/s, 0:00 left"},
        {{3000000, 4194304, 100.0, ImagePhase::reading},
         "3,000,000 of 4,194,304 blocks (71%), 1.4 of 2.0 GiB, 14.65 MiB/s, 0:40 left"},
        {{1234, 0, 1.0, ImagePhase::writing}, "writing 1,234 blocks, 617.0 KiB, 0.60 MiB/s"}, // a stream's unknown end
    };
    for (const auto& c : cases)
        EXPECT_EQ(mmc::progressLine(c.p), c.text);
}

TEST(Image, BlockRangeText)
{
    using R = std::optional<std::pair<std::uint64_t, std::optional<std::uint64_t>>>;
    // A lone number gives the first block with no count, which is different from a count of one.
    EXPECT_EQ(mmc::parseBlockRange("12"), (R{{12, std::nullopt}}));
    EXPECT_EQ(mmc::parseBlockRange("12+3"), (R{{12, 3}}));
    // Leading zeros are no length.
    EXPECT_EQ(mmc::parseBlockRange("00000000000000000001"), (R{{1, std::nullopt}}));
    // Eighteen significant digits are the most accepted, in either number; the refused
    // 1000000000000000000 below has nineteen. A count of zero is refused however it is spelled, as
    // in 12+0 and 1+00.
    EXPECT_EQ(mmc::parseBlockRange("0000000000000000000000+000000000000000000000999999999999999999"),
              (R{{0, 999999999999999999}}));
    for (const char* bad : {"", "+3", "12+", "12+0", "x", "1+2+3", "-1", "1000000000000000000", "1+00"})
        EXPECT_EQ(mmc::parseBlockRange(bad), std::nullopt) << bad;
}

TEST(Image, CommandLineOptions)
{
    // The second argument stands for the port from the environment; nullptr means that none is
    // set.
    const auto o = mmc::parseCommandLine({"--save", "a.img", "--range", "5+7", "--force"}, nullptr);
    ASSERT_TRUE(o.image);
    EXPECT_EQ(o.image->op, mmc::ImageOp::save);
    EXPECT_EQ(o.image->path, "a.img");
    EXPECT_EQ(o.image->first, 5u);
    EXPECT_EQ(o.image->count, 7u);
    EXPECT_TRUE(o.image->force);
    EXPECT_FALSE(o.image->resume);
    EXPECT_TRUE(mmc::parseCommandLine({"--save", "a.img", "--resume"}, nullptr).image->resume);
    EXPECT_NE(mmc::usageText("mmc-bench").find("--resume       let --save continue the FILE.part"), std::string::npos);
    // The range, force and resume options need an image operation beside them, resume does not go
    // with a verify, two operations exclude each other, and an image operation cannot be combined
    // with a script.
    for (const std::vector<std::string>& bad :
         {std::vector<std::string>{"--range", "5"}, {"--force"}, {"--resume"}, {"--verify", "a", "--resume"},
          {"--save", "a", "--verify", "b"},
          {"--verify", "a", "--range", "x"}, {"--restore", "a", "--script", "s"}})
        EXPECT_THROW(mmc::parseCommandLine(bad, nullptr), mmc::UsageError) << bad[0] << " " << bad[1];
}

// The program's exit codes and its one summary line.
TEST(Image, ProgramExitCodes)
{
    // The steps build on each other: the first save creates the file that the second one refuses
    // to overwrite and that the verifies and the restore then read.
    const std::string file = tempPath("program.img");
    fs::remove(file);
    auto run = [&](std::vector<std::string> args) { return mmc::test::runBinary(args, ""); };
    auto ok = run({"--port", "sim,size=64K,via=spi", "--save", file});
    EXPECT_EQ(ok.exitCode, 0) << ok.err;
    EXPECT_NE(ok.out.find("Save summary: 128 blocks done, 0 failed, 0 differing"), std::string::npos) << ok.out;
    EXPECT_EQ(run({"--port", "sim,size=64K,via=spi", "--save", file}).exitCode, 2);
    EXPECT_EQ(run({"--port", "sim,size=64K,noise=500,via=spi", "--verify", file}).exitCode, 1);
    EXPECT_EQ(run({"--port", "sim,size=64K", "--verify", file, "--range", "2+3"}).exitCode, 0);
    // The file holds 64 KiB from the first save, twice what this card has, so the restore is
    // refused before writing.
    EXPECT_EQ(run({"--port", "sim,size=32K", "--restore", file}).exitCode, 2);
    fs::remove(file);
}

} // namespace
