// The spidev backend end to end on its emulated device: every button on
// every card family shows the same status and log as the card on the port
// lines; the port texts that cannot open end the program with exit code 2.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "mmcbench/cli.h"
#include "mmcbench/screen.h"
#include "mmcbench/session.h"
#include "mmcbench/transport.h"

#include "run_binary.h"

namespace {

// The screen, and a scan that stops once it reaches an address: a 64 GiB
// card is not read to its end.
class StoppingScreen final : public mmc::ScreenModel {
public:
    void scanProgress(std::uint64_t address, std::uint32_t, std::uint32_t) override
    {
        if (stopAt != 0 && address >= stopAt)
            session->stopScan();
    }
    mmc::Session* session = nullptr;
    std::uint64_t stopAt = 0;
};

// What the operator saw after one button.
struct Shown {
    std::string button;
    std::string status;
    std::vector<std::string> log;
    bool operator==(const Shown&) const = default;
};

void PrintTo(const Shown& s, std::ostream* os)
{
    *os << s.button << ": status '" << s.status << "', log " << testing::PrintToString(s.log);
}

// Every button in tab order after "init MMC", the boxes pointing at block
// 0x1A of the card for the reads, then every button once more.
std::vector<Shown> pressEveryButton(const std::string& portText, std::uint64_t stopAt)
{
    auto transport = mmc::openTransport(portText, "");
    StoppingScreen screen;
    mmc::Session session(*transport, screen);
    screen.session = &session;
    screen.stopAt = stopAt;
    // A fixed clock: the scan summary's seconds and rate are the same on every run.
    session.setClock([] { return std::chrono::steady_clock::time_point{}; });
    session.FormCreate();

    std::vector<Shown> shown;
    auto press = [&](const mmc::ButtonInfo& b) {
        mmc::Boxes boxes;
        boxes.Edit3 = "$34";
        session.press(b.id, boxes);
        shown.push_back({b.caption, screen.status, screen.log});
    };
    press(*mmc::findButtonByCaption("init MMC"));
    for (int round = 0; round < 2; ++round)
        for (const auto& b : mmc::kButtons)
            press(b);
    return shown;
}

struct Family {
    const char* name;    // test name
    const char* options; // after "sim:IMAGE" or "sim"
    bool image;          // on a sparse image file (a 64 GiB card does not fit in memory)
    std::uint64_t stopAt; // the scan stops here; 0: at the card's end
};

const Family kFamilies[] = {
    {"mmc", ",card=mmc,size=256K", false, 0},
    {"mmc_crc", ",card=mmc,crc", false, 0x10000},
    {"sdv1", ",card=sdv1,size=256K", false, 0},
    {"sdsc", ",card=sdsc", false, 0x10000},
    {"sdhc", ",card=sdhc,size=512K", false, 0},
    {"sdxc_64G", ",card=sdxc,size=64G", true, 0x10000},
};

void PrintTo(const Family& f, std::ostream* os) { *os << "sim" << f.options; }

class Spidev : public testing::TestWithParam<Family> {};

TEST_P(Spidev, EveryButtonShowsWhatTheLinesShow)
{
    const Family& f = GetParam();
    const auto dir = std::filesystem::path(testing::TempDir()) / (std::string("mmc-spidev-") + f.name);
    std::filesystem::create_directories(dir);
    auto port = [&](const char* via) {
        std::string text = "sim";
        if (f.image)
            text += ":" + (dir / (std::string(via) + ".img")).string();
        return text + f.options + ",via=" + via;
    };
    const auto lines = pressEveryButton(port("lines"), f.stopAt);
    const auto spidev = pressEveryButton(port("spidev"), f.stopAt);
    std::filesystem::remove_all(dir);

    ASSERT_EQ(spidev.size(), lines.size());
    for (std::size_t i = 0; i < lines.size(); ++i)
        EXPECT_EQ(spidev[i], lines[i]) << "press " << i;
    // The presses did something worth comparing: a start-up and block reads.
    EXPECT_TRUE(lines[0].log.back().find("initialized") != std::string::npos) << lines[0].log.back();
    const auto read = std::find_if(lines.begin(), lines.end(), [](const Shown& s) { return s.button == "read specific sector"; });
    ASSERT_NE(read, lines.end());
    EXPECT_EQ(read->status, "read sector $00$34$00 address 3400");
    const auto scan = std::find_if(lines.begin(), lines.end(), [](const Shown& s) { return s.button == "read continuous"; });
    ASSERT_NE(scan, lines.end());
    EXPECT_TRUE(scan->log.back().starts_with("Scan summary: ")) << scan->log.back();
}

INSTANTIATE_TEST_SUITE_P(EveryFamily, Spidev, testing::ValuesIn(kFamilies),
                         [](const testing::TestParamInfo<Family>& info) { return std::string(info.param.name); });

TEST(SpidevStats, TheStatsLineNamesIoctlsAndTheirCost)
{
    auto transport = mmc::openTransport("sim,via=spidev", "");
    mmc::ScreenModel screen;
    mmc::Session session(*transport, screen);
    session.FormCreate();
    session.Button2Click({});
    session.Button9Click({});
    const std::string line = mmc::statsLine(*transport);
    EXPECT_TRUE(line.starts_with("transport: sim via spidev at 10 MHz; ")) << line;
    EXPECT_TRUE(line.find(" ioctls, ") != std::string::npos) << line;
    EXPECT_TRUE(line.find(" of it per-transfer cost)") != std::string::npos) << line;
}

TEST(SpidevProgram, APortThatCannotOpenEndsWithExitCode2)
{
    if (mmc::test::binaryPath().empty())
        GTEST_SKIP() << "mmc-bench was not built";
    struct Row {
        std::string port;
        std::string says;
    };
    const Row rows[] = {
        {"spidev:/nonexistent/spidev9.9", "There is no SPI device /nonexistent/spidev9.9: turn SPI on"},
        {"spidev,speed=0", "speed=0 gives the SPI clock no rate"},
        {"spidev,speed=60000000", "speed=60000000 is above the 50 MHz"},
        {"sim,via=spidev,speed=60000000", "speed=60000000 is above the 50 MHz"},
        {"spidev,cs=", "The spidev option cs needs a line number"},
        {"spidev,speed=fast", "The spidev option speed needs a rate in Hz"},
    };
    for (const Row& row : rows) {
        const auto r = mmc::test::runBinary({"--port", row.port, "--script", "-"}, "press init MMC\n");
        EXPECT_EQ(r.exitCode, 2) << row.port << ": " << r.err;
        EXPECT_TRUE(r.err.find(row.says) != std::string::npos) << row.port << ": " << r.err;
    }
}

TEST(SpidevProgram, ScriptModeRunsOnTheEmulatedDevice)
{
    if (mmc::test::binaryPath().empty())
        GTEST_SKIP() << "mmc-bench was not built";
    const auto r = mmc::test::runBinary({"--port", "sim,card=sdhc,via=spidev", "--stats", "--script", "-"},
                                        "press init MMC\npress read OCR\n");
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(r.out.find("OCR C0FF8000") != std::string::npos) << r.out;
    EXPECT_TRUE(r.err.find("transport: sim via spidev at 10 MHz; ") != std::string::npos) << r.err;
    EXPECT_TRUE(r.err.find(" ioctls, ") != std::string::npos) << r.err;
}

} // namespace
