// Compressed images: saved by the name's ending, read by the magic bytes,
// each format checked with its own tool; damage refused before any write.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "image_files.h"
#include "run_binary.h"
#include "two_cards.h"

namespace {

using namespace mmc::test::image_names;

constexpr std::uint64_t kBlocks = mmc::test::TwoCards::kBlocks; // a 1 MiB card

// A card holding the pattern (a third of it holes) and a blank one, in a folder.
class Compressed : public mmc::test::TwoCards {
protected:
    int shell(const std::string& command) const { return std::system(("cd '" + dir_.string() + "' && " + command).c_str()); }
};

struct Format {
    const char* ending;
    const char* tool; // the format's own program
};
constexpr Format kFormats[] = {{".gz", "gzip"}, {".xz", "xz"}, {".zst", "zstd -q"}, {".bz2", "bzip2"}};

// Save compressed, the format's tool accepts it and finds the card in it;
// verify and restore read it back.
TEST_F(Compressed, EachFormatRoundTrips)
{
    for (const Format& f : kFormats) {
        SCOPED_TRACE(f.ending);
        const std::string name = std::string("copy.img") + f.ending;
        const auto saved = run("card.img", {"--save", path(name.c_str())});
        ASSERT_EQ(saved.exitCode, 0) << saved.out << saved.err;
        EXPECT_EQ(shell(std::string(f.tool) + " -t " + name), 0);
        ASSERT_EQ(shell(std::string(f.tool) + " -dc " + name + " > plain.img"), 0);
        EXPECT_TRUE(readFile(path("plain.img")) == pattern(kBlocks)) << "the holes are zeros in the stream";
        EXPECT_LT(fs::file_size(path(name.c_str())), kBlocks * 512) << "compressed, not raw";

        const auto verified = run("card.img", {"--verify", path(name.c_str())});
        EXPECT_EQ(verified.exitCode, 0) << verified.out;
        EXPECT_NE(verified.out.find("2048 blocks done, 0 failed, 0 differing"), std::string::npos) << verified.out;

        blank();
        const auto restored = run("blank.img", {"--restore", path(name.c_str())});
        EXPECT_EQ(restored.exitCode, 0) << restored.out;
        EXPECT_TRUE(readFile(path("blank.img")) == pattern(kBlocks));
    }
}

// The format is the magic bytes', not the name's: a .gz padded to whole
// blocks, under any name, is decompressed, never written as it stands.
TEST_F(Compressed, APaddedGzipIsNeverWrittenRaw)
{
    const Bytes half = pattern(kBlocks / 2);
    writeFile(path("half.img"), half);
    ASSERT_EQ(shell("gzip -c half.img > padded.gz"), 0);
    const auto size = fs::file_size(path("padded.gz"));
    fs::resize_file(path("padded.gz"), (size + 511) / 512 * 512);
    fs::copy_file(path("padded.gz"), path("padded.img"));
    for (const char* name : {"padded.gz", "padded.img"}) {
        SCOPED_TRACE(name);
        blank();
        const auto r = run("blank.img", {"--restore", path(name)});
        EXPECT_EQ(r.exitCode, 0) << r.out;
        EXPECT_NE(r.out.find("1024 blocks done, 1024 read back, 0 failed, 0 differing"), std::string::npos) << r.out;
        Bytes card = readFile(path("blank.img"));
        card.resize(half.size());
        EXPECT_TRUE(card == half);
    }
}

// Refused from the decompressing pass, before init MMC (exit 2), the card untouched.
TEST_F(Compressed, DamageAndBadSizesAreRefusedBeforeAnyWrite)
{
    writeFile(path("odd.img"), Bytes(1000, 7));
    writeFile(path("big.img"), Bytes((kBlocks + 1) * 512, 7));
    ASSERT_EQ(shell("gzip -c card.img > whole.gz && head -c $(($(stat -c %s whole.gz) / 2)) whole.gz > cut.gz"
                    " && xz -c card.img > bad.xz && printf 'XXXX' | dd of=bad.xz bs=1 seek=300 conv=notrunc 2>/dev/null"
                    " && bzip2 -c odd.img > odd.bz2 && zstd -qc big.img > big.zst && printf '' | gzip -c > empty.gz"),
              0);
    struct Case {
        const char* file;
        int exitCode;
        const char* said;
    };
    const Case cases[] = {
        {"cut.gz", 2, "Restore refused: '"},
        {"bad.xz", 2, "Restore refused: '"},
        {"odd.bz2", 2, "holds 1000 bytes, not a whole number of"},
        {"empty.gz", 2, "is empty"},
        {"big.zst", 2, "more than the card's"},
    };
    const Bytes before = readFile(path("blank.img"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        writeFile(path("blank.img"), before);
        const auto r = run("blank.img", {"--restore", path(c.file)});
        EXPECT_EQ(r.exitCode, c.exitCode) << r.out;
        EXPECT_NE(r.out.find(c.said), std::string::npos) << r.out;
        EXPECT_TRUE(readFile(path("blank.img")) == before);
    }
}

// What a compressed save cannot do is refused, nothing made.
TEST_F(Compressed, SaveRefusesWhatAStreamCannotDo)
{
    writeFile(path("old.img.gz"), Bytes(100, 1));
    struct Case {
        std::vector<std::string> args;
        const char* said;
    };
    const Case cases[] = {
        {{"--save", path("new.img.zst"), "--resume"}, "a compressed save starts over"},
        {{"--save", path("old.img.gz"), "--range", "8+8", "--force"}, "a range cannot be saved into an existing compressed file"},
    };
    for (const Case& c : cases) {
        const auto r = run("card.img", c.args);
        EXPECT_EQ(r.exitCode, 2) << c.said;
        EXPECT_NE(r.out.find(c.said), std::string::npos) << r.out;
    }
    EXPECT_FALSE(fs::exists(path("new.img.zst")));
    EXPECT_FALSE(fs::exists(path("new.img.zst.part")));
    EXPECT_TRUE(readFile(path("old.img.gz")) == Bytes(100, 1));
}

// A save leaves FILE.sha256 for FILE as stored, which sha256sum -c accepts;
// save and verify print the digest of the card's blocks themselves.
TEST_F(Compressed, ChecksumsOfTheFileAndOfTheBlocks)
{
    ASSERT_EQ(shell("sha256sum card.img > card.sum"), 0);
    const std::string blocks = mmc::test::slurp(path("card.sum")).substr(0, 64);
    const std::string line = "SHA-256 of the card's blocks 0+2048: " + blocks;
    for (const char* name : {"copy.img", "copy.img.zst"}) {
        SCOPED_TRACE(name);
        const auto saved = run("card.img", {"--save", path(name)});
        ASSERT_EQ(saved.exitCode, 0) << saved.out;
        EXPECT_NE(saved.out.find(line), std::string::npos) << saved.out;
        EXPECT_EQ(shell("sha256sum --quiet -c " + std::string(name) + ".sha256"), 0);
        const auto verified = run("card.img", {"--verify", path(name)});
        EXPECT_EQ(verified.exitCode, 0) << verified.out;
        EXPECT_NE(verified.out.find(line), std::string::npos) << verified.out;
    }
}

// A file its FILE.sha256 does not vouch for is refused before the card.
TEST_F(Compressed, AFileItsChecksumRefusesIsNeverWritten)
{
    ASSERT_EQ(run("card.img", {"--save", path("copy.img")}).exitCode, 0);
    ASSERT_EQ(run("card.img", {"--save", path("copy.img.gz")}).exitCode, 0);
    ASSERT_EQ(shell("printf 'Z' | dd of=copy.img bs=1 seek=1000 conv=notrunc 2>/dev/null"
                    " && printf 'Z' | dd of=copy.img.gz bs=1 seek=100 conv=notrunc 2>/dev/null"
                    " && cp copy.img other.img && echo '0000  somewhere.img' > other.img.sha256"),
              0);
    struct Case {
        const char* file;
        const char* said;
    };
    const Case cases[] = {
        {"copy.img", "the file is damaged"},
        {"copy.img.gz", "the file is damaged"},
        {"other.img", "holds no SHA-256 for it"},
    };
    const Bytes before = readFile(path("blank.img"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        for (const char* op : {"--restore", "--verify"}) {
            const auto r = run("blank.img", {op, path(c.file)});
            EXPECT_EQ(r.exitCode, 2) << r.out;
            EXPECT_NE(r.out.find(c.said), std::string::npos) << r.out;
            EXPECT_EQ(r.out.find("MMC initialized"), std::string::npos) << r.out;
        }
        EXPECT_TRUE(readFile(path("blank.img")) == before);
    }
}

// A checksum file that cannot be written fails the save (exit 1) and says
// the image itself is whole.
TEST_F(Compressed, AChecksumFileThatCannotBeWrittenFailsTheSave)
{
    fs::create_directory(path("copy.img.sha256"));
    const auto r = run("card.img", {"--save", path("copy.img")});
    EXPECT_EQ(r.exitCode, 1) << r.out;
    EXPECT_NE(r.out.find("The checksum file is not written: '" + path("copy.img.sha256") + "': Is a directory; '" +
                         path("copy.img") + "' itself is whole"),
              std::string::npos)
        << r.out;
    EXPECT_TRUE(readFile(path("copy.img")) == pattern(kBlocks));
}

} // namespace
