// The CH341A end to end on the emulated programmer: every button on every
// card family shows what the port lines show; a block read costs at most
// three round trips; the program refuses the real programmer it cannot
// find with exit code 2.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "mmcbench/ch341a.h"
#include "mmcbench/cli.h"
#include "mmcbench/screen.h"
#include "mmcbench/session.h"

#include "run_binary.h"
#include "session_rig.h"

namespace {

using mmc::ButtonId;

// Stops a scan after a few blocks, so a 64 GiB card's scan ends too.
class StoppingScreen final : public mmc::ScreenModel {
public:
    void scanProgress(std::uint64_t, std::uint32_t blocksDone, std::uint32_t) override
    {
        if (blocksDone == kScanBlocks)
            session->stopScan();
    }
    static constexpr std::uint32_t kScanBlocks = 24;
    mmc::Session* session = nullptr;
};

struct Screenful {
    std::vector<std::string> log;
    std::string status, boxes;
    bool operator==(const Screenful&) const = default;
};

void PrintTo(const Screenful& s, std::ostream* os)
{
    *os << "status '" << s.status << "', boxes " << s.boxes << ", log " << testing::PrintToString(s.log);
}

// Every button once, in an order that gives each something to show.
std::vector<Screenful> pressEveryButton(const std::string& port)
{
    auto transport = mmc::openTransport(port, "");
    StoppingScreen screen;
    mmc::Session session(*transport, screen);
    screen.session = &session;
    session.setClock([] { return std::chrono::steady_clock::time_point{}; }); // the scan summary's seconds
    session.FormCreate();
    mmc::Boxes boxes;
    boxes.Edit4 = "$12";
    boxes.Edit3 = "$34";
    const ButtonId order[] = {ButtonId::Button2,  ButtonId::Button5,  ButtonId::Button8,  ButtonId::Button11,
                              ButtonId::Button3,  ButtonId::Button9,  ButtonId::Button21, ButtonId::Button15,
                              ButtonId::Button17, ButtonId::Button10, ButtonId::Button1};
    std::vector<Screenful> shown;
    for (const ButtonId id : order) {
        session.press(id, boxes);
        shown.push_back({screen.log, screen.status, screen.boxes.Edit5 + screen.boxes.Edit4 + screen.boxes.Edit3});
    }
    return shown;
}

TEST(Ch341aEndToEnd, EveryButtonOnEveryFamilyShowsWhatThePortLinesShow)
{
    const std::filesystem::path dir = std::filesystem::path(testing::TempDir()) / "mmc-ch341a-e2e";
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    for (const char* card : {"mmc", "sdv1", "sdsc", "sdhc", "sdxc"}) {
        SCOPED_TRACE(card);
        std::string lines = std::string("sim,card=") + card;
        std::string ch341a = lines + ",via=ch341a";
        if (std::string(card) == "sdxc") { // on sparse images of their own: the test write lands in each
            lines = "sim:" + (dir / "lines.img").string() + ",card=sdxc,size=64G";
            ch341a = "sim:" + (dir / "ch341a.img").string() + ",card=sdxc,size=64G,via=ch341a";
        }
        const auto expected = pressEveryButton(lines);
        const auto got = pressEveryButton(ch341a);
        ASSERT_EQ(got.size(), expected.size());
        for (std::size_t i = 0; i < got.size(); ++i)
            EXPECT_EQ(got[i], expected[i]) << "after press " << i + 1;
        // Both the same, and both working: started, read, written.
        EXPECT_NE(got[0].log.back().find(" initialized"), std::string::npos) << got[0].log.back();
        EXPECT_EQ(got[5].status, "read sector $12$34$00 address 123400");
        EXPECT_TRUE(got[7].status.ends_with(" Write success")) << got[7].status;
        // The scan stopped where it was told, on both.
        ASSERT_GE(got[8].log.size(), 2u);
        EXPECT_TRUE(got[8].log[got[8].log.size() - 2].starts_with("Scan stopped at ")) << got[8].log.back();
    }
    std::filesystem::remove_all(dir);
}

TEST(Ch341aEndToEnd, ReadSpecificSectorTakesAtMostThreeRoundTrips)
{
    mmc::test::SessionRig rig("sim,via=ch341a", false); // started below by the button
    auto& [transport, screen, session] = rig;
    session.press(ButtonId::Button2, {});
    for (int i = 0; i < 3; ++i) { // the first and the ones after it alike
        const auto before = transport->stats().roundTrips;
        session.press(ButtonId::Button9, {});
        EXPECT_EQ(screen.status, "read sector $00$00$00 address 0000");
        EXPECT_LE(transport->stats().roundTrips - before, 3u);
    }
}

TEST(Ch341aEndToEnd, SpeedBelowTheStreamKeepsThePinSteps)
{
    mmc::test::SessionRig rig("sim,via=ch341a,speed=400000", false); // started below by the button
    auto& [transport, screen, session] = rig;
    session.press(ButtonId::Button2, {});
    EXPECT_TRUE(screen.log.back().starts_with("MMC initialized")) << screen.log.back();
    session.press(ButtonId::Button9, {});
    EXPECT_EQ(screen.status, "read sector $00$00$00 address 0000");
    EXPECT_EQ(transport->clockHz(), mmc::ch341a::kPinStepHz);
}

// No programmer here (or no USB at all): one sentence, exit code 2.
TEST(Ch341aEndToEnd, MissingProgrammerEndsTheRunAtStart)
{
    if (mmc::test::binaryPath().empty())
        GTEST_SKIP() << "mmc-bench was not built";
    const auto r = mmc::test::runBinary({"--port", "ch341a:255:255", "--script", "-"}, "press init MMC\n");
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_EQ(r.out, "");
    const bool named = r.err.find("There is no USB device at bus 255 address 255: ") != std::string::npos ||
                       r.err.find("libusb cannot start") != std::string::npos ||
                       r.err.find("Cannot list the USB devices") != std::string::npos;
    EXPECT_TRUE(named) << r.err;
    EXPECT_TRUE(r.err.ends_with(".\n")) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
}

} // namespace
