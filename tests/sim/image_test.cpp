// The card's image: what is refused at start, read-only files, and that
// an accepted block is in the file however the process ends.
#include <gtest/gtest.h>

#include <fstream>

#include <sys/stat.h>
#include <sys/wait.h>

#include "sim_bench.h"

namespace mmc::sim::test {
namespace {

// The stream is a temporary that closes at the end of the statement, so the file is complete on
// return.
void makeFile(const std::string& path, std::size_t size, char fill = 0)
{
    std::ofstream(path, std::ios::binary) << std::string(size, fill);
}

// Returns fewer than n characters when the file ends first: gcount() cuts the string, so a short
// file fails a comparison by its length and the '?' filling is not returned.
std::string contents(const std::string& path, std::uint64_t offset, std::size_t n)
{
    std::ifstream in(path, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(offset));
    std::string s(n, '?');
    in.read(s.data(), static_cast<std::streamsize>(n));
    return s.substr(0, static_cast<std::size_t>(in.gcount()));
}

TEST(SimImage, RefusedImages)
{
    ScratchDir dir;
    makeFile(dir.file("empty.img"), 0);
    makeFile(dir.file("odd.img"), 1000);
    makeFile(dir.file("small.img"), 1024);
    // A valid size for the default card, so this one file serves the refusals that come from
    // size=, from card=sdhc and from a path that uses it as a folder.
    makeFile(dir.file("64k.img"), 65536);
    std::filesystem::create_directory(dir.file("folder.img"));

    struct Case {
        std::string image;
        std::string options;
        const char* says;
    };
    // 1024 bytes are two whole blocks and fail only by the 2 KiB minimum. 65536 bytes are 128
    // whole blocks but less than one 512 KiB unit (524288 bytes), which an SDHC card needs.
    const Case cases[] = {
        {dir.file("empty.img"), "", "is empty"},
        {dir.file("odd.img"), "", "whole number of 512-byte blocks"},
        {dir.file("small.img"), "", "below the smallest card"},
        {dir.file("64k.img"), ",size=128K", "but size= asks for 131072 bytes"},
        {dir.file("64k.img"), ",card=sdhc", "of 65536 bytes is not a whole number of 512 KiB units"},
        {dir.file("folder.img"), "", "Cannot open the card image"},
        {dir.file("none/new.img"), "", "Cannot create the card image"},
        {dir.file("64k.img/x.img"), "", "Cannot open the card image"},
        {"/dev/null", "", "not a regular file"},
    };
    for (const auto& c : cases) {
        const std::string text = ":" + c.image + c.options;
        try {
            SimCard card(parseSimOptions(text));
            ADD_FAILURE() << "opened: " << text;
        } catch (const PortError& e) {
            EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << text << " -> " << e.what();
            EXPECT_NE(std::string(e.what()).find(c.image), std::string::npos) << "names the file: " << e.what();
        }
    }
    EXPECT_FALSE(std::filesystem::exists(dir.file("none"))) << "no directory made on the way";
}

TEST(SimImage, UnreadableImageIsRefused)
{
    ScratchDir dir;
    const std::string path = dir.file("locked.img");
    makeFile(path, 4096);
    ::chmod(path.c_str(), 0);
    ::chmod(dir.path.c_str(), 0755); // the folder open to all: only the file's mode stops the read
    // Root reads files whatever their mode: open it as nobody, in a child.
    const pid_t pid = ::fork();
    // The child reports by exit code: 0 refused with the file named, 1 opened, 2 refused without
    // the name, 3 could not become nobody. _exit() ends it at once, so it does not go on running
    // the parent's tests.
    if (pid == 0) {
        // The group goes first: after setuid() the process no longer has the right to change it.
        // Without root nothing needs dropping, as the file's mode already holds.
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0))
            _exit(3);
        try {
            SimCard card(parseSimOptions(":" + path));
        } catch (const PortError& e) {
            _exit(std::string(e.what()).find(path) != std::string::npos ? 0 : 2);
        }
        _exit(1);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 3)
        GTEST_SKIP() << "cannot drop to nobody here";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: opened anyway, 2: the sentence does not name the file";
}

TEST(SimImage, MissingFileIsCreatedWithTheSize)
{
    ScratchDir dir;
    struct Case {
        std::string options;
        std::uint64_t size;
    };
    // 32ull << 20 is the default size, 32 MiB. The size in the file name keeps the two cases from
    // sharing a file.
    for (const Case& c : {Case{"", 32ull << 20}, Case{",size=64K", 64 * 1024}}) {
        const std::string path = dir.file("new" + std::to_string(c.size) + ".img");
        {
            // The inner scope ends this card before the file is measured and opened again.
            SimCard card(parseSimOptions(":" + path + c.options));
            EXPECT_EQ(card.capacity(), c.size);
            EXPECT_FALSE(card.readOnly());
        }
        EXPECT_EQ(std::filesystem::file_size(path), c.size);
        EXPECT_EQ(contents(path, c.size - 512, 512), std::string(512, '\0'));
        // Opened again, the size comes from the file, and a matching size= is fine.
        EXPECT_EQ(SimCard(parseSimOptions(":" + path)).capacity(), c.size);
        EXPECT_NO_THROW(SimCard(parseSimOptions(":" + path + ",size=" + std::to_string(c.size))));
    }
}

TEST(SimImage, MemoryCardIsZeroFilledAndSized)
{
    SimBench b(parseSimOptions(",size=1M"));
    EXPECT_EQ(b.card.capacity(), 1u << 20);
    ASSERT_EQ(b.host.initMMC(), 0x00);
    SectorBuffer buffer{};
    // Filled with something other than zero first, so the zeros found later must have come from
    // the card.
    buffer.fill(0x55);
    // The last block starts at 1048064 and can be read. The next address, 1048576, equals the
    // capacity and is refused with 0x40.
    ASSERT_EQ(b.host.readSector((1u << 20) - 512, buffer).result, ReadResult::ok);
    EXPECT_TRUE(std::all_of(buffer.begin(), buffer.end(), [](std::uint8_t x) { return x == 0; }));
    EXPECT_EQ(b.host.readSector(1u << 20, buffer).cardByte, 0x40);
}

TEST(SimImage, ReadOnlyImageRefusesWrites)
{
    ScratchDir dir;
    const std::string path = dir.file("ro.img");
    // 16 MiB, so that the test write's block at 0x00E20000 (14811136) lies inside the image.
    makeFile(path, 16u << 20, 'z');
    ::chmod(path.c_str(), 0444);

    SimBench b(parseSimOptions(":" + path));
    EXPECT_TRUE(b.card.readOnly());
    ASSERT_EQ(b.host.initMMC(), 0x00);
    const auto csd = b.host.readRegister(cmd::SEND_CSD, 16);
    ASSERT_TRUE(csd);
    EXPECT_EQ(csd.bytes[14] & 0x10, 0x10) << "TMP_WRITE_PROTECT";

    // The card takes the command and the whole block and refuses only in the data response, so
    // sent is true and the response is 0x0D. The reason waits in R2 for sendStatus().
    const auto w = b.host.writeSector();
    EXPECT_TRUE(w.sent);
    EXPECT_EQ(w.response, 0x0D);
    EXPECT_FALSE(w.stillBusy);
    const auto status = b.host.sendStatus();
    ASSERT_TRUE(status);
    EXPECT_EQ(status.bytes[1], 0x20) << "R2: write protect violation";
    EXPECT_EQ(contents(path, 0x00E20000, 4), "zzzz");
    SectorBuffer buffer{};
    ASSERT_EQ(b.host.readSector(0x00E20000, buffer).result, ReadResult::ok);
    EXPECT_EQ(buffer[0], 'z');
}

// A child writes the test block through the program's own operations and
// ends at once; the parent finds the block in the file.
TEST(SimImage, AcceptedBlockOutlivesTheProcess)
{
    ScratchDir dir;
    const std::string path = dir.file("card.img");
    // This temporary card is gone before fork(), so the child opens an existing image and the two
    // processes share no open card.
    SimCard(parseSimOptions(":" + path + ",size=16M")); // create it, zero-filled

    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Starts as failure, so an exception swallowed below also ends in 1.
        int code = 1;
        try {
            SimBench b(parseSimOptions(":" + path));
            if (b.host.initMMC() == 0x00 && b.host.writeSector().response == kDataAccepted)
                code = 0;
        } catch (...) {
        }
        ::_exit(code); // no destructors, no flushing
    }
    int status = 0;
    // The file is read only after the child has ended, so what is found there has outlived it.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);

    std::string expected;
    for (int i = 0; i < 128; ++i)
        expected += "IJKL";
    EXPECT_EQ(contents(path, 0x00E20000, 512), expected);
    EXPECT_EQ(contents(path, 0x00E20000 - 512, 512), std::string(512, '\0')) << "block before untouched";
    EXPECT_EQ(contents(path, 0x00E20000 + 512, 512), std::string(512, '\0')) << "block after untouched";
}

} // namespace
} // namespace mmc::sim::test
