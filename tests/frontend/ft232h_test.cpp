// The FTDI backend end to end on the emulated FT232H (--port sim,via=ft232h):
// every button on every card family shows what the bit-banged lines show;
// a command and its answer take one USB round trip; the
// program opens it and refuses a speed out of reach; and sigrok decodes its
// trace.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "mmcbench/cli.h"
#include "mmcbench/screen.h"
#include "mmcbench/session.h"
#include "mmcbench/trace_port.h"

#include "run_binary.h"
#include "sigrok_decode.h"

namespace {

// A session on the port the text names, its scan's stopwatch stopped so
// that the summary line does not depend on the machine.
struct Bench {
    explicit Bench(const std::string& portText) : transport(mmc::openTransport(portText, "")), session(*transport, screen)
    {
        session.setClock([] { return std::chrono::steady_clock::time_point{}; });
        session.FormCreate();
    }
    void press(const std::string& caption, const mmc::Boxes& boxes)
    {
        screen.log.clear();
        session.press(mmc::findButtonByCaption(caption)->id, boxes);
    }
    std::unique_ptr<mmc::SpiTransport> transport;
    mmc::ScreenModel screen;
    mmc::Session session;
};

struct Family {
    const char* options; // after "sim,"
    const char* scanSize; // the family's small card, for the scan; nullptr: none (SDXC is above 32 GiB)
};

const Family kFamilies[] = {
    {"card=mmc", "64K"},  {"card=sdv1", "64K"},           {"card=sdsc", "64K"},
    {"card=sdhc", "512K"}, {"card=sdxc,size=64G", nullptr},
};

// Every button but halt (the frontend's) and read continuous (below, on
// a small card); sectors at Edit4 = $01.
const std::vector<std::string> kButtons = {"init MMC",    "read CSD",           "read CID",         "read OCR",
                                           "read status", "read specific sector", "read next sector", "write a sector",
                                           "read status", "read specific sector", "clear memo"};

void expectSameTexts(const std::string& options, const std::vector<std::string>& buttons)
{
    Bench lines("sim," + options);
    Bench usb("sim," + options + ",via=ft232h");
    mmc::Boxes boxes;
    boxes.Edit4 = "$01";
    for (const auto& caption : buttons) {
        lines.press(caption, boxes);
        usb.press(caption, boxes);
        EXPECT_EQ(usb.screen.status, lines.screen.status) << options << ": " << caption;
        EXPECT_EQ(usb.screen.log, lines.screen.log) << options << ": " << caption;
        EXPECT_FALSE(lines.screen.log.empty() && caption != "clear memo") << options << ": " << caption;
    }
}

TEST(Ft232hEndToEnd, EveryButtonOnEveryFamilyShowsWhatTheLinesShow)
{
    for (const Family& f : kFamilies)
        expectSameTexts(f.options, kButtons);
}

TEST(Ft232hEndToEnd, ScanOnEveryFamilyShowsWhatTheLinesShow)
{
    for (const Family& f : kFamilies) {
        if (!f.scanSize)
            continue; // block numbers are scanned on SDHC
        std::string options = f.options;
        options = options.substr(0, options.find(",size=")) + ",size=" + f.scanSize;
        expectSameTexts(options, {"init MMC", "read continuous"});
    }
}

// USB round trips (the set-up's synchronisation check included) of one operation.
std::uint64_t roundTrips(Bench& run, const std::string& caption, const mmc::Boxes& boxes = {})
{
    const auto before = run.transport->stats().roundTrips;
    run.press(caption, boxes);
    return run.transport->stats().roundTrips - before;
}

TEST(Ft232hEndToEnd, EachCommandAndItsAnswerIsOneRoundTrip)
{
    // MMC start-up with the sim's defaults: three CMD1, CMD59, the CMD9 of
    // the clock raise, CMD55 twice (illegal both times: an MMC) and CMD9
    // for the block length, a round trip each (CMD0's answer is never read).
    Bench mmc("sim,via=ft232h");
    EXPECT_LE(roundTrips(mmc, "init MMC"), 8u);
    // CMD17, its token and block, read ahead in one exchange.
    EXPECT_LE(roundTrips(mmc, "read specific sector"), 2u);
    EXPECT_LE(roundTrips(mmc, "read CSD"), 2u);

    // SDHC: CMD1 refused, CMD0, CMD8, three ACMD41, CMD58, CMD59, CMD9.
    Bench sdhc("sim,card=sdhc,via=ft232h");
    EXPECT_LE(roundTrips(sdhc, "init MMC"), 30u);
    EXPECT_EQ(sdhc.screen.log.back(), "SD card initialized: SDHC or SDXC, block addresses, CRC on");
    EXPECT_EQ(sdhc.transport->clockHz(), 15'000'000u);
    EXPECT_LE(roundTrips(sdhc, "read specific sector"), 2u);
}

TEST(Ft232hEndToEnd, ProgramRunsAScriptAndRefusesASpeedOutOfReach)
{
    if (mmc::test::binaryPath().empty())
        GTEST_SKIP() << "mmc-bench was not built";
    const auto ok = mmc::test::runBinary({"--port", "sim,card=sdhc,via=ft232h,speed=30000000", "--script", "-"},
                                         "press init MMC\n");
    EXPECT_EQ(ok.exitCode, 0) << ok.err;
    EXPECT_NE(ok.out.find("log: SD card initialized: SDHC or SDXC, block addresses"), std::string::npos) << ok.out;

    const auto refused =
        mmc::test::runBinary({"--port", "sim,via=ft232h,speed=40000000", "--script", "-"}, "press init MMC\n");
    EXPECT_EQ(refused.exitCode, 2);
    EXPECT_NE(refused.err.find("The FTDI clock speed=40000000 is out of reach: give a rate from 458 to 30000000 Hz"),
              std::string::npos)
        << refused.err;
}

// Passes every call on to the transport it borrows.
class Borrowed final : public mmc::SpiTransport {
public:
    explicit Borrowed(mmc::SpiTransport& t) : t_(t) {}
    void select() override { t_.select(); }
    void deselect() override { t_.deselect(); }
    void exchange(const std::uint8_t* out, std::uint8_t* in, std::size_t n) override { t_.exchange(out, in, n); }
    void reset() override { t_.reset(); }
    std::size_t readAhead() const override { return t_.readAhead(); }
    std::uint32_t clockHz() const override { return t_.clockHz(); }
    std::uint32_t targetClockHz() const override { return t_.targetClockHz(); }
    std::uint32_t setClock(std::uint32_t hz) override { return t_.setClock(hz); }
    std::string describe() const override { return t_.describe(); }
    mmc::TransportStats stats() const override { return t_.stats(); }

private:
    mmc::SpiTransport& t_;
};

// The emulated FT232H with a trace that can be switched on for one operation.
class Tap final : public mmc::SpiTransport {
public:
    explicit Tap(mmc::SpiTransport& real) : real_(real) {}
    void startTrace(const std::string& path) { trace_ = mmc::openTracedTransport(std::make_unique<Borrowed>(real_), path); }
    void stopTrace() { trace_.reset(); }

    void select() override { target().select(); }
    void deselect() override { target().deselect(); }
    void exchange(const std::uint8_t* out, std::uint8_t* in, std::size_t n) override { target().exchange(out, in, n); }
    void reset() override { target().reset(); }
    std::size_t readAhead() const override { return real_.readAhead(); }
    std::uint32_t clockHz() const override { return real_.clockHz(); }
    std::uint32_t targetClockHz() const override { return real_.targetClockHz(); }
    std::uint32_t setClock(std::uint32_t hz) override { return target().setClock(hz); }
    std::string describe() const override { return real_.describe(); }
    mmc::TransportStats stats() const override { return real_.stats(); }

private:
    mmc::SpiTransport& target() { return trace_ ? *trace_ : real_; }
    mmc::SpiTransport& real_;
    std::unique_ptr<mmc::SpiTransport> trace_;
};

using Ft232hSigrok = mmc::test::SigrokDecode;

TEST_F(Ft232hSigrok, SdhcBlockReadDecodes)
{
    const std::string image = tempPath("ft232h_sdhc.img");
    const std::vector<char> bytes = mmc::test::writeImage(image);

    auto usb = mmc::openTransport("sim:" + image + ",card=sdhc,crc,via=ft232h", "");
    Tap tap(*usb);
    mmc::ScreenModel screen;
    mmc::Session session(tap, screen);
    session.FormCreate();
    session.Button2Click(screen.boxes);
    ASSERT_EQ(screen.log.back(), "SD card initialized: SDHC or SDXC, block addresses, CRC on");

    const std::string vcd = tempPath("ft232h_sdhc_read.vcd");
    tap.startTrace(vcd);
    mmc::Boxes boxes;
    boxes.Edit3 = "$04"; // byte 0x400: block 2
    session.Button9Click(boxes);
    tap.stopTrace();

    const std::vector<unsigned> expected = mmc::test::blockOf(bytes, 2);
    mmc::test::expectOneBlockCommand(mmc::test::decode(vcd), 17, 2, expected); // READ_SINGLE_BLOCK
}

} // namespace
