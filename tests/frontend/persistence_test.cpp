// Nothing lost: an image-backed simulated card keeps every accepted write
// however the program ends, and a rejected write changes nothing.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "mmcbench/cli.h"
#include "mmcbench/screen.h"
#include "mmcbench/session.h"
#include "run_binary.h"

namespace {

using mmc::test::runBinary;
using mmc::test::slurp;

// Runs "write a sector" against a simulated card backed by an image file, then reads that file
// from disk to see whether the test block is there. Most tests drive the built program as a
// separate process, ended by its script, by an early stop or by a signal; the halt test drives a
// session in this process through a port that counts byte exchanges. holdsTestBlock judges
// accepted writes, while the tests of refused writes expect an image that is still all zeros.
// Tests that loop over cases delete the image first, since a block left by one case would satisfy
// the next.
constexpr std::size_t kTestBlock = 0xE20000;

bool holdsTestBlock(const std::string& data)
{
    // An image that is absent, empty or still short counts as not written, so callers may poll
    // before the program has made the file. The size must reach 0xE20200 before any byte is
    // indexed.
    if (data.size() < kTestBlock + 512)
        return false;
    // The block is "IJKL" repeated 128 times: offset 0 must hold I, and offset 511 (511 % 4 = 3)
    // must hold L.
    for (std::size_t i = 0; i < 512; ++i)
        if (data[kTestBlock + i] != "IJKL"[i % 4])
            return false;
    return true;
}

class Persistence : public mmc::test::BinaryTest {
protected:
    void SetUp() override
    {
        BinaryTest::SetUp();
        image_ = path("card.img");
    }
    std::string image_;
};

TEST_F(Persistence, AcceptedWriteSurvivesHaltAndAScriptThatEndsEarly)
{
    struct Case {
        const char* what;
        const char* script;
        // Expected exit code: 2 for a script line the program cannot carry out, although the write
        // before that line must still be in the image.
        int code;
    };
    const Case cases[] = {
        {"halt", "press init MMC\npress write a sector\npress halt\npress read CSD\n", 0},
        {"a bad line after the write", "press init MMC\npress write a sector\npress fly\n", 2},
        {"end of the script", "press init MMC\npress write a sector\n", 0},
    };
    for (const auto& c : cases) {
        std::filesystem::remove(image_);
        const auto r = runBinary({"--port", "sim:" + image_ + ",size=16M", "--script", "-"}, c.script);
        EXPECT_EQ(r.exitCode, c.code) << c.what << ": " << r.err;
        EXPECT_TRUE(holdsTestBlock(slurp(image_))) << c.what;
    }
}

// Forks instead of using runBinary because the test needs the process id, to send the signal while
// the scan is still going.
TEST_F(Persistence, AcceptedWriteSurvivesSigterm)
{
    // A write, then a long scan that SIGTERM cuts short.
    const std::string script = (dir_ / "script").string();
    // The temporary stream is closed at the end of this statement, so the script is complete on
    // disk before the child opens it.
    std::ofstream(script) << "press init MMC\npress write a sector\npress read continuous\n";
    const pid_t pid = fork();
    if (pid == 0) {
        if (!freopen("/dev/null", "w", stdout))
            _exit(127);
        const std::string bin = mmc::test::binaryPath();
        // The larger card gives the scan more to read, so that it is still running when the signal
        // comes.
        const std::string port = "sim:" + image_ + ",size=64M";
        execl(bin.c_str(), bin.c_str(), "--port", port.c_str(), "--script", script.c_str(), nullptr);
        // Reached only when execl fails. _exit ends the child at once, without running the test
        // program's exit handlers or flushing its copied buffers.
        _exit(127);
    }
    bool written = false;
    for (int i = 0; i < 200 && !written; ++i) { // up to 20 s for start-up and the write
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        // Reads the file while the child is alive, so the block must reach the image during the
        // run and not just at exit.
        written = holdsTestBlock(slurp(image_));
    }
    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
    // Holds only if the signal itself ended the process. A scan that finished early, or a handler
    // that exits normally, fails here.
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << "the scan was still running";
    EXPECT_TRUE(written);
    EXPECT_TRUE(holdsTestBlock(slurp(image_))) << "after the process ended";
}

TEST_F(Persistence, RejectedWriteChangesNothing)
{
    for (const char* response : {"crc", "error"}) {
        std::filesystem::remove(image_);
        const auto r = runBinary({"--port", "sim:" + image_ + ",size=16M,write-response=" + response, "--script", "-"},
                                 "press init MMC\npress write a sector\n");
        // A write the card rejects is a result to report, not a script error, so the exit code
        // stays 0.
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_NE(r.out.find("Rejected: "), std::string::npos) << r.out;
        const std::string data = slurp(image_);
        // An empty file would also contain no nonzero byte and pass the next check, so the full
        // 16777216 bytes are required first.
        ASSERT_EQ(data.size(), 16u << 20);
        EXPECT_EQ(data.find_first_not_of('\0'), std::string::npos) << response;
    }
}

TEST_F(Persistence, ReadOnlyImageAnswersWriteError)
{
    {
        std::ofstream f(image_, std::ios::binary);
        f << std::string(16u << 20, '\0');
    }
    ::chmod(image_.c_str(), 0444);
    const std::string script = (dir_ / "script").string();
    const std::string out = (dir_ / "out").string();
    std::ofstream(script) << "press init MMC\npress write a sector\n";
    ::chmod(dir_.c_str(), 0777);
    ::chmod(script.c_str(), 0644);
    // Only the child gives up its user rights; the test process keeps its own for reading the
    // results.
    const pid_t pid = fork();
    if (pid == 0) {
        // Root may write through a read-only mode: run as nobody instead.
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0))
            _exit(126);
        // Comes after the change of user, so the output file is created as that user. This is why
        // the directory was opened to everyone above.
        if (!freopen(out.c_str(), "w", stdout))
            _exit(127);
        const std::string bin = mmc::test::binaryPath();
        const std::string port = "sim:" + image_;
        execl(bin.c_str(), bin.c_str(), "--port", port.c_str(), "--script", script.c_str(), nullptr);
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    // 127 covers a failed freopen as well as a failed execl. A failed change of user gives 126,
    // which is not skipped and fails the next check.
    if (WEXITSTATUS(status) == 127)
        GTEST_SKIP() << "the program cannot be run as nobody here";
    EXPECT_EQ(WEXITSTATUS(status), 0);
    const std::string printed = slurp(out);
    EXPECT_NE(printed.find("status: Write delay of 1Rejected: write error"), std::string::npos) << printed;
    EXPECT_EQ(slurp(image_).find_first_not_of('\0'), std::string::npos);
}

// Passes every access on to the card and halts the session once a given
// number of byte exchanges has begun, in the last bit of that exchange, as
// a click on another thread would.
class HaltingPort final : public mmc::Port {
public:
    explicit HaltingPort(mmc::Port& card) : card_(card) {}
    void writeData(std::uint8_t value) override { card_.writeData(value); }
    std::uint8_t readStatus() override
    {
        ++reads_;
        // One exchange reads the status eight times, once per bit. With 10 exchanges done and
        // haltAfter(3), haltAt_ is 13 and the halt comes at read 104, the last bit of the 13th.
        // While haltAt_ is 0 nothing matches, because reads_ is already at least 1.
        if (session && reads_ == haltAt_ * 8)
            session->halt();
        return card_.readStatus();
    }
    // Rounds down, so an exchange still in progress is not counted.
    std::uint64_t exchanges() const { return reads_ / 8; }
    void haltAfter(std::uint64_t more) { haltAt_ = exchanges() + more; }
    // Set after construction, because the session itself needs this port first. While it is null,
    // accesses just pass through.
    mmc::Session* session = nullptr;

private:
    mmc::Port& card_;
    std::uint64_t reads_ = 0;
    std::uint64_t haltAt_ = 0;
};

TEST(Halt, AWriteStopsBetweenTwoBytesAndTheImageHasTheBlockOnceTheCardHasItWhole)
{
    // "write a sector": frame 6, a fill byte and R1, one fill byte (N_WR),
    // then the token, 512 data bytes, 2 check bytes; the data response
    // comes in the next one.
    constexpr std::uint64_t kData = 6 + 2 + 1 + 1;
    struct Case {
        const char* what;
        std::uint64_t exchanges; // before the halt
        bool inImage;
    };
    // kData is 10, the token included. Exchange 523 carries the first check byte and 524 the
    // second, so the block may appear in the image from 524 on, even though the data response only
    // comes in 525.
    const Case cases[] = {
        {"in the frame", 3, false},
        {"in the data", kData + 100, false},
        {"before the last check byte", kData + 513, false},
        {"after the last check byte", kData + 514, true},
        {"after the data response", kData + 515, true},
    };
    const std::string image =
        (std::filesystem::temp_directory_path() / ("mmc-halt-" + std::to_string(::getpid()) + ".img")).string();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove(image);
        {
            // Declared first and so destroyed last: the port and the session hold references that
            // lead to this card.
            auto card = mmc::openPort("sim:" + image + ",size=16M", "");
            HaltingPort port(*card);
            mmc::ScreenModel screen;
            mmc::Session session(port, screen);
            port.session = &session;
            session.FormCreate();
            session.press(mmc::ButtonId::Button2, screen.boxes);
            // Start-up exchanges are left out, so the case numbers count from the first byte of
            // the write.
            const std::uint64_t before = port.exchanges();
            port.haltAfter(c.exchanges);
            EXPECT_THROW(session.press(mmc::ButtonId::Button15, screen.boxes), mmc::OperationStopped);
            EXPECT_EQ(port.exchanges() - before, c.exchanges) << "the byte the halt came in was ended, no other begun";
            EXPECT_THROW(session.press(mmc::ButtonId::Button9, screen.boxes), mmc::OperationStopped)
                << "nor does a later operation reach the card";
            EXPECT_EQ(port.exchanges() - before, c.exchanges);
        } // the card and its image are closed here, as when the program ends
        EXPECT_EQ(holdsTestBlock(slurp(image)), c.inImage);
    }
    std::filesystem::remove(image);
}

} // namespace
