// The card protocol over a byte transport (the simulated card via=spi)
// against the bit-banged lines: the same texts for the same card answers,
// waits that end at the transport's own bounds, stops that never cut a
// block, what a read costs in round trips, and a trace sigrok can read.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "mmcbench/cli.h"
#include "mmcbench/screen.h"
#include "mmcbench/session.h"
#include "mmcbench/trace_port.h"

#include "built_rows.h"
#include "sigrok_decode.h"

namespace {

// A transport handed on without giving it away; optionally asks for a stop
// once `stopAfter` exchanges have gone by, and keeps every byte sent.
class Tap final : public mmc::ForwardingTransport {
public:
    explicit Tap(mmc::SpiTransport& inner) : ForwardingTransport(&inner) {}
    void exchange(const std::uint8_t* out, std::uint8_t* in, std::size_t n) override
    {
        inner().exchange(out, in, n);
        sent.emplace_back(out, out + n);
        if (++exchanges == stopAfter)
            inner().requestStop();
    }

    std::uint64_t exchanges = 0;
    std::uint64_t stopAfter = 0; // 0: never
    std::vector<std::vector<std::uint8_t>> sent;
};

struct Bench {
    explicit Bench(const std::string& port, const std::string& trace = "")
        : transport(mmc::openTransport(port, trace)), session(*transport, screen)
    {
        session.FormCreate();
    }
    void press(const std::string& caption, const mmc::Boxes& boxes = {})
    {
        session.press(mmc::findButtonByCaption(caption)->id, boxes);
    }
    std::string shown() const
    {
        std::string text = "status: " + screen.status + "\n";
        for (const auto& line : screen.log)
            text += line + "\n";
        return text + "boxes: " + screen.boxes.Edit5 + " " + screen.boxes.Edit4 + " " + screen.boxes.Edit3;
    }
    std::unique_ptr<mmc::SpiTransport> transport;
    mmc::ScreenModel screen;
    mmc::Session session;
};

const char* const kFamilies[] = {"card=mmc", "card=sdv1", "card=sdsc", "card=sdhc", "card=sdxc,size=64G"};
const std::vector<std::string> kEveryButton = {
    "init MMC",       "read CSD",    "read CID",          "read OCR",         "read status", "read specific sector",
    "read next sector", "write a sector", "read status", "clear memo", "read specific sector"};

TEST(ByteTransport, EveryButtonShowsWhatTheLinesShow)
{
    mmc::Boxes boxes;
    boxes.Edit4 = "$01";
    for (const char* family : kFamilies) {
        for (const char* crc : {"", ",crc"}) {
            const std::string options = std::string("sim,") + family + crc;
            Bench lines(options + ",via=lines");
            Bench spi(options + ",via=spi");
            for (const auto& caption : kEveryButton) {
                lines.press(caption, boxes);
                spi.press(caption, boxes);
                ASSERT_EQ(spi.shown(), lines.shown()) << options << ", after " << caption;
            }
        }
    }
}

TEST(ByteTransport, ScanShowsWhatTheLinesShow)
{
    for (const char* options : {"size=64K", "card=sdhc,size=512K", "card=sdsc,size=64K,error-token=9"}) {
        Bench lines(std::string("sim,") + options);
        Bench spi(std::string("sim,") + options + ",via=spi");
        for (Bench* r : {&lines, &spi}) {
            r->session.setClock([] { return std::chrono::steady_clock::time_point{}; }); // "0.000 s" on both
            r->press("init MMC");
            r->press("read continuous");
        }
        EXPECT_EQ(spi.shown(), lines.shown()) << options;
    }
}

// Each wait ends at its bound: a count of bytes on the lines, the SD
// standard's time at the clock on a byte transport.
TEST(ByteTransport, WaitsEndAtTheTransportsBound)
{
    struct Case {
        const char* options;
        const char* button;
        std::function<std::string(Bench&)> expected; // a line the log or status must hold
    };
    const Case cases[] = {
        {"nac=1000", "read specific sector",
         [](Bench& r) {
             return "error received after " + std::to_string(r.session.card().limits().token) + " rcv loops";
         }},
        {"card=sdhc,nac=1000", "read CSD",
         [](Bench& r) {
             return "error received after " + std::to_string(r.session.card().limits().token) + " rcv loops";
         }},
        {"busy=100000000", "write a sector", [](Bench&) { return "status: Write delay of 1 Write success, card still busy"; }},
        {"card=sdhc,busy=100000000", "write a sector",
         [](Bench&) { return "status: Write delay of 1 Write success, card still busy"; }},
    };
    for (const Case& c : cases) {
        for (const char* via : {"lines", "spi"}) {
            Bench r(std::string("sim,") + c.options + ",via=" + via);
            r.press("init MMC");
            r.press(c.button);
            EXPECT_NE(r.shown().find(c.expected(r)), std::string::npos) << c.options << " via " << via << ":\n"
                                                                         << r.shown();
        }
    }
    // The bounds themselves: counts on the lines, times on a byte transport.
    Bench lines("sim,card=sdhc");
    lines.press("init MMC");
    EXPECT_EQ(lines.session.card().limits().token, 1000u);
    EXPECT_EQ(lines.session.card().limits().busy, 100000u);
    Bench spi("sim,card=sdhc,via=spi,speed=8000000");
    spi.press("init MMC");
    EXPECT_EQ(spi.transport->clockHz(), 8'000'000u) << "raised after start-up";
    EXPECT_EQ(spi.session.card().limits().r1, 9u) << "NCR's 8 fill bytes, then R1";
    EXPECT_EQ(spi.session.card().limits().token, 100'000u) << "100 ms at 8 MHz";
    EXPECT_EQ(spi.session.card().limits().busy, 500'000u) << "500 ms at 8 MHz on SDHC";
}

// R1 comes after 1 to 8 fill bytes (NCR): a byte transport reads up to 9
// bytes for it, on every backend; the lines wait 100.
TEST(ByteTransport, R1AfterUpToEightFillBytes)
{
    struct Case {
        unsigned ncr; // fill bytes before R1
        const char* byteLast;
    };
    for (const Case c : {Case{8, "MMC initialized, CRC on"}, Case{9, "MMC init failed: no answer"}}) {
        Bench lines("sim,ncr=" + std::to_string(c.ncr));
        lines.press("init MMC");
        EXPECT_EQ(lines.screen.log.back(), "MMC initialized, CRC on") << c.ncr;
        for (const char* via : {"spi", "spidev", "ft232h", "ch341a"}) {
            if (mmc::test::viaLeftOut(via))
                continue;
            Bench bytes("sim,ncr=" + std::to_string(c.ncr) + ",via=" + via);
            bytes.press("init MMC");
            EXPECT_EQ(bytes.screen.log.back(), c.byteLast) << c.ncr << " via " << via;
        }
    }
}

TEST(ByteTransport, StartUpRunsAt400kHzThenTheChosenClockCappedByTheCsd)
{
    struct Case {
        const char* options;
        std::uint32_t after;
    };
    const Case cases[] = {
        {"sim,card=sdhc,via=spi", 10'000'000},
        {"sim,card=sdhc,via=spi,speed=25M", 25'000'000},      // TRAN_SPEED 0x32: 25 MHz, no CMD6
        {"sim,card=sdhc,via=spi,speed=40000000", 40'000'000}, // high speed: TRAN_SPEED 0x5A, 50 MHz
        {"sim,card=sdhc,via=spi,speed=60M", 50'000'000},
        {"sim,card=sdv1,via=spi,speed=40M", 25'000'000},      // SD 1.0: CMD6 illegal
        {"sim,card=mmc,via=spi,speed=40000000", 20'000'000},  // TRAN_SPEED 0x2A: 20 MHz
        {"sim,nocard,via=spi", 400'000},                      // never started: stays slow
    };
    for (const Case& c : cases) {
        Bench r(c.options);
        EXPECT_EQ(r.transport->clockHz(), 400'000u) << c.options << ": before start-up";
        r.press("init MMC");
        EXPECT_EQ(r.transport->clockHz(), c.after) << c.options;
    }
}

// Asked above 25 MHz, init MMC switches an SD card to high speed and says
// what came of it; reads at the new clock then pass their CRC.
TEST(ByteTransport, HighSpeedSwitchIsSaidAndReadsStayWhole)
{
    struct Case {
        const char* options;
        const char* line; // the last log line of init MMC
        std::uint32_t after;
    };
    const Case cases[] = {
        {"sim,card=sdhc,via=spi,speed=30M", "High speed: switched by CMD6, clock 30 MHz", 30'000'000},
        {"sim,card=sdsc,via=spi,speed=50M", "High speed: switched by CMD6, clock 50 MHz", 50'000'000},
        {"sim,card=sdv1,via=spi,speed=50M", "High speed: no CMD6 (SD 1.0), clock stays 25 MHz", 25'000'000},
    };
    for (const Case& c : cases) {
        Bench r(c.options);
        r.press("init MMC");
        ASSERT_FALSE(r.screen.log.empty()) << c.options;
        EXPECT_EQ(r.screen.log.back(), c.line) << c.options;
        EXPECT_EQ(r.transport->clockHz(), c.after) << c.options;
        r.press("read specific sector", {"0", "0", "0"});
        EXPECT_EQ(r.shown().find("failed"), std::string::npos) << c.options << "\n" << r.shown();
    }
    // At or below 25 MHz nothing is switched: the log has no such line.
    Bench r("sim,card=sdhc,via=spi,speed=25M");
    r.press("init MMC");
    for (const auto& line : r.screen.log)
        EXPECT_EQ(line.find("High speed"), std::string::npos) << line;
}

// A wire that damages bits above its limit: reads at the high-speed clock
// fail their CRC, below it they pass.
TEST(ByteTransport, MaxClockDamagesBitsAboveIt)
{
    for (const char* speed : {"via=spi,speed=40M", "via=spi,speed=20M", "via=ft232h,speed=30M",
                              "via=ft232h,speed=15M"}) {
        if (mmc::test::portLeftOut(std::string("sim,") + speed))
            continue;
        Bench r(std::string("sim,card=sdhc,max-clock=20M,") + speed);
        r.press("init MMC");
        const bool fast = std::string(speed).ends_with("40M") || std::string(speed).ends_with("30M");
        int failed = 0;
        for (int i = 0; i < 8; ++i) {
            r.press("read specific sector", {"0", "0", std::to_string(i)});
            failed += r.shown().find("failed") != std::string::npos;
        }
        if (fast)
            EXPECT_GT(failed, 0) << speed;
        else
            EXPECT_EQ(failed, 0) << speed << "\n" << r.shown();
    }
}

// speed=auto: init MMC starts at the fastest clock the card and the
// adapter allow, halves it while a test block fails and says where it
// settled; reads then pass at that clock.
TEST(ByteTransport, SpeedAutoSettlesAtTheFastestCleanClock)
{
    struct Case {
        const char* options;
        const char* line; // init MMC's last log line, or its start when it ends in ", "
        std::uint32_t after;
    };
    const Case cases[] = {
        {"sim,card=sdhc,via=spi,speed=auto", "Clock: 50 MHz, 8 test blocks read clean", 50'000'000},
        {"sim,card=sdhc,via=spi,speed=auto,max-clock=30M",
         "Clock: settled at 25 MHz after test reads failed at 50 MHz (8 of 8, ", 25'000'000},
        {"sim,card=sdhc,via=spi,speed=auto,max-clock=10M",
         "Clock: settled at 6.25 MHz after test reads failed at 25 MHz (8 of 8, ", 6'250'000}, // CMD6 read failed
        // The FT232H's 30 MHz, then its divisor steps.
        {"sim,card=sdhc,via=ft232h,speed=auto", "Clock: 30 MHz, 8 test blocks read clean", 30'000'000},
        {"sim,card=sdhc,via=ft232h,speed=auto,max-clock=20M",
         "Clock: settled at 15 MHz after test reads failed at 30 MHz (8 of 8, ", 15'000'000},
        // No CMD6 on SD 1.0: its 25 MHz is where it starts.
        {"sim,card=sdv1,via=spi,speed=auto,max-clock=20M",
         "Clock: settled at 12.5 MHz after test reads failed at 25 MHz (8 of 8, ", 12'500'000},
        // An MMC: TRAN_SPEED's 20 MHz.
        {"sim,card=mmc,via=spi,speed=auto", "Clock: 20 MHz, 8 test blocks read clean", 20'000'000},
        // Check bytes that never match: two reads that agree vouch for a block.
        {"sim,card=sdhc,junk-crc,via=spi,speed=auto", "Clock: 50 MHz, 8 test blocks read clean", 50'000'000},
        {"sim,card=sdhc,junk-crc,via=spi,speed=auto,max-clock=30M",
         "Clock: settled at 25 MHz after test reads failed at 50 MHz (8 of 8, CRC error)", 25'000'000},
        {"sim,card=sdhc,via=spidev,speed=auto", "Clock: 50 MHz, 8 test blocks read clean", 50'000'000},
        // The CH341A's one stream clock.
        {"sim,card=sdhc,via=ch341a,speed=auto", "Clock: 1.5 MHz, 8 test blocks read clean", 1'500'000},
    };
    for (const Case& c : cases) {
        if (mmc::test::portLeftOut(c.options))
            continue;
        Bench r(c.options);
        r.press("init MMC");
        ASSERT_FALSE(r.screen.log.empty()) << c.options;
        const std::string line = c.line;
        if (line.ends_with(", "))
            EXPECT_TRUE(r.screen.log.back().starts_with(line)) << c.options << "\n" << r.shown();
        else
            EXPECT_EQ(r.screen.log.back(), line) << c.options << "\n" << r.shown();
        EXPECT_TRUE(r.session.started()) << c.options;
        EXPECT_EQ(r.transport->clockHz(), c.after) << c.options;
        r.press("read specific sector", {"0", "0", "$10"});
        EXPECT_EQ(r.shown().find("failed"), std::string::npos) << c.options << "\n" << r.shown();
    }
}

// A test block that fails down to the start-up clock: init MMC fails and
// says at which clocks; the card counts as not started.
TEST(ByteTransport, SpeedAutoWithNoCleanReadIsAFailedStartUp)
{
    struct Case {
        const char* options;
        const char* line;
        std::uint32_t after; // the start-up clock, or what stands for it
    };
    const Case cases[] = {
        // No CSD and no CMD6 status to read: an SD card's 25 MHz at most.
        {"sim,card=sdhc,via=spi,speed=auto,error-token=9",
         "Clock: no clean test read down to 400 kHz, failed at 25 MHz (8 of 8, error token), 12.5 MHz (8 of 8, error "
         "token), 6.25 MHz (8 of 8, error token), 3.125 MHz (8 of 8, error token), 1.5625 MHz (8 of 8, error token), "
         "781250 Hz (8 of 8, error token), 400 kHz (8 of 8, error token); init failed",
         400'000},
        {"sim,card=sdhc,via=ch341a,speed=auto,nac=1000",
         "Clock: no clean test read down to 6 kHz, failed at 1.5 MHz (8 of 8, no data token), 6 kHz (8 of 8, no data "
         "token); init failed",
         6'000}, // pin steps: the CH341A's only clock below its stream's
    };
    for (const Case& c : cases) {
        if (mmc::test::portLeftOut(c.options))
            continue;
        Bench r(c.options);
        r.press("init MMC");
        ASSERT_FALSE(r.screen.log.empty()) << c.options;
        EXPECT_EQ(r.screen.log.back(), c.line) << c.options << "\n" << r.shown();
        EXPECT_FALSE(r.session.started()) << c.options;
        EXPECT_EQ(r.transport->clockHz(), c.after) << c.options;
    }
}

// What one operation costs on a byte transport with the card's default delays.
TEST(ByteTransport, RoundTripsOfAReadAndAWrite)
{
    struct Case {
        const char* family;
        const char* button;
        std::uint64_t most;
    };
    const Case cases[] = {
        {"card=mmc", "read specific sector", 2}, {"card=sdhc", "read specific sector", 2},
        {"card=mmc", "write a sector", 4 + 2},   {"card=sdhc", "write a sector", 4 + 2}, // and its read back
        {"card=sdhc", "read CSD", 2},
    };
    for (const Case& c : cases) {
        Bench r(std::string("sim,") + c.family + ",via=spi");
        r.press("init MMC");
        const std::uint64_t before = r.transport->stats().roundTrips;
        r.press(c.button);
        EXPECT_LE(r.transport->stats().roundTrips - before, c.most) << c.family << " " << c.button;
    }
}

// A stop ends the operation at its next exchange; on a byte transport a
// written block goes out whole or not at all.
TEST(ByteTransport, StopNeverCutsAWrittenBlock)
{
    std::uint64_t exchangesOfAWrite = 0;
    {
        Bench r("sim,card=sdhc,via=spi");
        r.press("init MMC");
        Tap tap(*r.transport);
        mmc::ScreenModel screen;
        mmc::Session s(tap, screen);
        s.card().setKind(r.session.card().kind());
        s.press(mmc::ButtonId::Button15, {});
        exchangesOfAWrite = tap.exchanges;
    }
    ASSERT_GT(exchangesOfAWrite, 1u);
    for (std::uint64_t k = 1; k < exchangesOfAWrite; ++k) {
        Bench r("sim,card=sdhc,via=spi");
        r.press("init MMC");
        Tap tap(*r.transport);
        tap.stopAfter = k;
        mmc::ScreenModel screen;
        mmc::Session s(tap, screen);
        s.card().setKind(r.session.card().kind());
        EXPECT_THROW(s.press(mmc::ButtonId::Button15, {}), mmc::OperationStopped) << k;
        EXPECT_EQ(tap.exchanges, k) << "nothing after the stop";
        for (const auto& bytes : tap.sent) {
            // The data token and the block travel in one exchange.
            const auto token = std::find(bytes.begin(), bytes.end(), mmc::kTokenStart);
            if (token != bytes.end() && bytes.front() != 0x40 + 17) {
                EXPECT_GE(static_cast<std::size_t>(bytes.end() - token), 1u + mmc::kBlockWithCrc) << k;
            }
        }
    }
}

TEST(ByteTransport, StopEndsAScanAtItsNextExchange)
{
    for (const char* via : {"lines", "spi"}) {
        Bench r(std::string("sim,size=1M,via=") + via);
        r.press("init MMC");
        Tap tap(*r.transport);
        tap.stopAfter = 500;
        mmc::ScreenModel screen;
        mmc::Session s(tap, screen);
        s.card().setKind(r.session.card().kind()); // CRC7 on every frame, as the card now checks
        EXPECT_THROW(s.press(mmc::ButtonId::Button17, {}), mmc::OperationStopped) << via;
        EXPECT_EQ(tap.exchanges, 500u) << via;
    }
}

class ByteTransportTrace : public mmc::test::SigrokDecode {};

TEST_F(ByteTransportTrace, SigrokReadsAStartUpAndABlockRead)
{
    const std::string image = tempPath("spi.img");
    const std::vector<char> bytes = mmc::test::writeImage(image, 7);

    // Start-up alone: CMD0, then CMD1 until ready, then CMD9 for the clock.
    const std::string startup = tempPath("spi-startup.vcd");
    {
        Bench r("sim:" + image + ",via=spi", startup);
        r.press("init MMC");
    }
    const auto s = mmc::test::decode(startup);
    EXPECT_EQ(mmc::test::count(s.hostBytes, {0x40, 0, 0, 0, 0, 0x95}), 1u) << mmc::test::describe(s);
    EXPECT_EQ(mmc::test::count(s.hostBytes, {0x41, 0, 0, 0, 0, 0xFF}), 3u) << mmc::test::describe(s);

    // A block read on its own: the trace wraps the transport for one operation.
    Bench r("sim:" + image + ",via=spi");
    r.press("init MMC");
    const std::string read = tempPath("spi-read.vcd");
    {
        auto traced = mmc::openTracedTransport(std::make_unique<Tap>(*r.transport), read);
        mmc::ScreenModel screen;
        mmc::Session session(*traced, screen);
        session.card().setKind(r.session.card().kind());
        mmc::Boxes boxes;
        boxes.Edit3 = "$02";
        session.press(mmc::ButtonId::Button9, boxes);
    }
    const std::vector<unsigned> expected = mmc::test::blockOf(bytes, 1);
    mmc::test::expectOneBlockCommand(mmc::test::decode(read), 17, 0x200, expected);
}

} // namespace
