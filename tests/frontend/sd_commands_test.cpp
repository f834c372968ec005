// The SD commands beyond start-up and the card report on the simulated
// card, every family, on the port lines and through the byte front
// (via=spi): what the card layer gets back, what the report says, and how
// script mode and --press reach it.
#include <gtest/gtest.h>

#include <sstream>

#include "mmcbench/cli.h"
#include "mmcbench/registers.h"
#include "mmcbench/screen.h"
#include "mmcbench/script.h"
#include "mmcbench/session.h"

namespace mmc {
namespace {

// A session on the port text, started as "init MMC" starts it.
struct Started {
    // With init false the window exists but the card has had no start-up, which the failed-read
    // test needs.
    explicit Started(const std::string& port, bool init = true) : transport(openTransport(port, "")), session(*transport, screen)
    {
        session.FormCreate();
        if (init)
            session.press(ButtonId::Button2, {});
    }
    Card& card() { return session.card(); }
    // Declared before the session because the session is built on *transport and must be destroyed
    // before it.
    std::unique_ptr<SpiTransport> transport;
    ScreenModel screen;
    Session session;
};

// Each suffix is appended to the port text: the empty one drives the port lines, the other goes
// through the byte front. Both must give the same results.
const char* const kVias[] = {"", ",via=spi"};

// What one family is expected to report. The version and class columns apply to SD rows only,
// because the test leaves an MMC row before reading them.
struct FamilyRow {
    const char* card;        // sim,card=...
    bool sd;
    const char* version;     // SCR
    unsigned speedClass;     // SD status, as the class number
    std::uint64_t auBytes;   // 0: not defined
    bool cmd6;               // CMD6 known (CSD class 10)
};

// The erase units are written as MiB shifted into bytes: 4u << 20 is 4 MiB, or 4194304. Only sdv1
// is an SD card without CMD6, which makes it the row that separates "no switch" from "not SD".
const FamilyRow kFamilies[] = {
    {"mmc", false, "", 0, 0, false},
    {"sdv1", true, "1.0-1.01", 0, 0, false},
    {"sdsc", true, "2.00", 4, 1u << 20, true},
    {"sdhc", true, "2.00", 10, 4u << 20, true},
    {"sdxc", true, "3.0x", 10, 8u << 20, true},
};

std::string portOf(const FamilyRow& f, const char* via) { return std::string("sim,card=") + f.card + via; }

SdCsdFields csdOf(Card& card)
{
    const RegisterRead csd = card.readRegister(cmd::SEND_CSD, 16);
    // A failed read is recorded but does not stop the helper, so the decode below still runs and
    // the caller's checks may then fail as well.
    EXPECT_TRUE(csd);
    return decodeSdCSD(Register16(csd.bytes.data(), 16));
}

TEST(SdCommands, ScrAndSdStatusAgreeWithTheCsdOnEveryFamily)
{
    for (const auto& f : kFamilies)
        for (const char* via : kVias) {
            SCOPED_TRACE(portOf(f, via));
            Started s(portOf(f, via));
            const SdCsdFields csd = csdOf(s.card());
            // The command classes are a bit mask with one bit for each class. 0x535 has bits 0, 2,
            // 4, 5, 8 and 10 set; the older SD card's 0x135 lacks bit 10, and the MMC's 0x035
            // lacks bit 8 too.
            EXPECT_EQ((csd.ccc >> 8 & 1u) != 0, f.sd) << "class 8: application commands";
            EXPECT_EQ((csd.ccc >> 10 & 1u) != 0, f.cmd6) << "class 10: switch";
            EXPECT_TRUE(csd.ccc >> 5 & 1u) << "class 5: erase";
            const SdRead scr = s.card().readScr();
            const SdRead status = s.card().readSdStatus();
            // SCR and SD status are application commands, so each needs CMD55 first. An MMC
            // refuses that one, and the result must say so instead of blaming the command that
            // would have followed.
            if (!f.sd) {
                for (const SdRead* r : {&scr, &status}) {
                    EXPECT_EQ(r->result, SdReadResult::appRefused);
                    EXPECT_TRUE(r->r1 & r1::kIllegalCommand) << "CMD55 answered " << int(r->r1);
                }
                continue;
            }
            // These two assert rather than expect because the decoders below take fixed spans of 8
            // and 64 bytes from the data.
            ASSERT_TRUE(scr);
            ASSERT_TRUE(status);
            EXPECT_FALSE(scr.crcMismatch());
            EXPECT_FALSE(status.crcMismatch());
            EXPECT_EQ(status.r2, 0x00);
            const ScrFields scrFields = decodeSCR(std::span<const std::uint8_t, 8>(scr.bytes.data(), 8));
            EXPECT_EQ(scrFields.version(), f.version);
            // Bit 0 stands for a 1-bit bus and bit 2 for a 4-bit bus, so both together are 1 + 4 =
            // 5.
            EXPECT_EQ(scrFields.busWidths, 5u) << "1 and 4 bits, as every SD card";
            const SdStatusFields st = decodeSdStatus(std::span<const std::uint8_t, 64>(status.bytes.data(), 64));
            EXPECT_EQ(st.speedClassNumber(), f.speedClass);
            // An undefined size comes back as an empty optional, which is turned into 0 to match
            // the table.
            EXPECT_EQ(st.auBytes().value_or(0), f.auBytes);
            EXPECT_EQ(st.datBusWidth, 0u) << "SPI mode: 1 bit";
            EXPECT_EQ(st.eraseSize != 0, f.cmd6) << "erase timing from SD 2.0 on";
        }
}

TEST(SdCommands, SwitchCheckAndSwitchOnEveryFamily)
{
    for (const auto& f : kFamilies)
        for (const char* via : kVias) {
            SCOPED_TRACE(portOf(f, via));
            Started s(portOf(f, via));
            // Check mode only asks what a switch would do. It runs before highSpeed() so that the
            // CSD can be read in between and shown unchanged.
            const SdRead check = s.card().switchFunction(kSwitchCheckHighSpeed);
            if (!f.cmd6) {
                EXPECT_EQ(check.result, SdReadResult::commandRefused);
                EXPECT_TRUE(check.r1 & r1::kIllegalCommand);
                // Both old families refuse CMD6 with the same illegal command bit, but highSpeed()
                // tells them apart: an SD 1.0 card has no switch, an MMC is not an SD card at all.
                EXPECT_EQ(s.card().highSpeed().result, f.sd ? HighSpeedResult::noSwitch : HighSpeedResult::notSd);
                continue;
            }
            ASSERT_TRUE(check);
            const SwitchStatus offered = decodeSwitchStatus(std::span<const std::uint8_t, 64>(check.bytes.data(), 64));
            // The arguments are the function group and the function: group 1 is the access mode,
            // and its function 1 is high speed.
            EXPECT_TRUE(offered.offers(1, 1));
            EXPECT_TRUE(offered.takes(1, 1));
            // 0x32 is the code for 25 MHz, the default speed of an SD card.
            EXPECT_EQ(csdOf(s.card()).tranSpeed, 0x32u) << "the check switches nothing";
            const HighSpeedOutcome h = s.card().highSpeed();
            EXPECT_EQ(h.result, HighSpeedResult::switched);
            EXPECT_EQ(csdOf(s.card()).tranSpeed, 0x5Au) << "50 MHz after the switch";
        }
}

TEST(SdCommands, HighSpeedRaisesTheClockUpTo50MHz)
{
    // The clock is checked twice, after start-up and after the explicit switch, since start-up may
    // already have raised it.
    struct Row {
        const char* port;
        std::uint32_t afterStartUp;
        HighSpeedResult result;
        std::uint32_t after;
    };
    // The clock is the smaller of what speed= asks for and what the card allows. 80 MHz is cut to
    // 50 on a switched card, 40 MHz to 25 on an SD 1.x card and to 20 on an MMC, while 10 MHz
    // stays as asked. The port lines have no set clock and report 0.
    const Row rows[] = {
        // init MMC switched these already (speed= above 25 MHz); CMD6 again keeps the clock.
        {"sim,card=sdhc,via=spi,speed=40000000", 40'000'000, HighSpeedResult::switched, 40'000'000},
        {"sim,card=sdxc,via=spi,speed=80000000", 50'000'000, HighSpeedResult::switched, 50'000'000},
        {"sim,card=sdsc,via=spi,speed=10000000", 10'000'000, HighSpeedResult::switched, 10'000'000},
        {"sim,card=sdv1,via=spi,speed=40000000", 25'000'000, HighSpeedResult::noSwitch, 25'000'000},
        {"sim,card=mmc,via=spi,speed=40000000", 20'000'000, HighSpeedResult::notSd, 20'000'000},
        {"sim,card=sdhc", 0, HighSpeedResult::switched, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.port);
        Started s(row.port);
        EXPECT_EQ(s.transport->clockHz(), row.afterStartUp);
        const HighSpeedOutcome h = s.card().highSpeed();
        EXPECT_EQ(h.result, row.result);
        EXPECT_EQ(h.clockHz, row.after);
        EXPECT_EQ(s.transport->clockHz(), row.after);
        // Blocks still read at the new clock.
        SectorBuffer block{};
        // Block 0 has the argument 0 with byte and with block addressing, so no conversion is
        // needed.
        EXPECT_EQ(s.card().readSector(0, block).result, ReadResult::ok);
    }
}

TEST(SdCommands, EraseOfARangeThenReads)
{
    for (const auto& f : kFamilies) {
        if (!f.sd)
            continue; // CMD32/CMD33 are SD commands; an MMC erases by groups
        for (const char* via : kVias) {
            SCOPED_TRACE(portOf(f, via));
            Started s(portOf(f, via));
            Card& card = s.card();
            const std::uint64_t at = Card::kTestBlockAddress;
            // Takes a byte address for every family. commandArgument() turns it into what the card
            // expects, the block number on sdhc and sdxc. The buffer starts zeroed, so whole
            // buffers can be compared later.
            auto read = [&](std::uint64_t address) {
                SectorBuffer b{};
                EXPECT_EQ(card.readSector(*card.commandArgument(address), b).result, ReadResult::ok);
                return b;
            };
            // Only the masked bits of the data response carry the verdict; the others are not
            // defined and must not be compared.
            ASSERT_EQ(card.writeSector().response & kDataResponseMask, kDataAccepted);
            // The range will cover two blocks, at and at + 512, so the nearest neighbours are at -
            // 512 and at + 1024. They are read before the erase to have something to compare with.
            const SectorBuffer before = read(at - kBlockSize);
            const SectorBuffer after = read(at + 2 * kBlockSize);
            // Shows that the test block really is there; otherwise the erase could pass on a block
            // that had been blank all along.
            ASSERT_EQ(read(at)[0], Card::testBlock()[0]);

            // The second address names the last block to erase and is itself included, so this
            // clears two blocks.
            const EraseOutcome e = card.erase(at, at + kBlockSize);
            EXPECT_EQ(e.result, EraseResult::ok);
            EXPECT_GE(e.busy, 1u);
            // The span points into the temporary that readScr() returns. It lives until the end of
            // this statement, which is long enough because the fields are decoded within it.
            const ScrFields scr = decodeSCR(std::span<const std::uint8_t, 8>(card.readScr().bytes.data(), 8));
            // The card declares in its SCR whether erased bits read as ones or zeros, so the
            // expected byte is taken from there.
            const std::uint8_t erased = scr.dataStatAfterErase ? 0xFF : 0x00;
            for (const std::uint64_t a : {at, at + kBlockSize}) {
                const SectorBuffer b = read(a);
                EXPECT_EQ(std::count(b.begin(), b.begin() + kBlockSize, erased), kBlockSize) << std::hex << a;
            }
            EXPECT_EQ(read(at - kBlockSize), before) << "the block before the range keeps its data";
            EXPECT_EQ(read(at + 2 * kBlockSize), after) << "the block after it too";

            EXPECT_EQ(card.erase(at + kBlockSize, at).result, EraseResult::eraseRefused) << "end before start";
            // Start and end are equal here, which is a valid range of one block. It also shows
            // that the refusal left no half-finished erase sequence behind.
            EXPECT_EQ(card.erase(at, at).result, EraseResult::ok) << "a new sequence after the refused one";
        }
    }
}

using Lines = std::vector<std::string>;

// Shared by the three 32 MiB SD rows. The 64 GiB card has another product name and spells out its
// own line.
const std::string kSdCid = "CID: maker 0x5A, OEM 'MB', product 'SD32M', revision 1.0, serial 0x00C0FFEE, made 06/2024";
const std::string kCsdBlocks = "CSD: read block 512 bytes, write block 512 bytes";
const std::string kCsdProtect =
    "CSD: group write protection off, permanent write protection off, temporary write protection off";
const std::string kCsdErase = "CSD: erase sector 128 blocks, single blocks erasable";
// Bit 31 says that power-up has finished and bit 30 is CCS. 0x80 in the top byte is therefore
// powered up with byte addresses, and 0xC0 in the next constant adds block addresses.
const std::string kOcrSdsc = "OCR: 0x80FF8000, voltage window 2.7-3.6 V, card powered up, CCS 0: byte addresses (SDSC)";
const std::string kOcrSdhc =
    "OCR: 0xC0FF8000, voltage window 2.7-3.6 V, card powered up, CCS 1: block addresses (SDHC/SDXC)";
const std::string kScrErase = "SCR: erased blocks read 0x00, bus widths 1 and 4 bits, security none";
const std::string kScrCmds = "SCR: CMD23 no, CMD20 no";
const std::string kStatusBus = "SD status: bus width 1 bit, not secured, protected area 0";
const std::string kOffered = "High speed: offered, 200 mA at most";
const std::string kCrc = "CRC: checked, CMD59 taken";

struct ReportRow {
    const char* options; // after "sim,"
    Lines lines;         // as worded; the log has them one fact a line (reportFacts)
};

// Splits the expected lines with the program's own reportFacts(), so the tables can keep related
// facts together. What the split looks like in print is pinned down by the script test further
// down.
Lines factLines(const Lines& lines)
{
    Lines facts;
    for (const auto& line : lines)
        for (auto& fact : mmc::reportFacts(line))
            facts.push_back(std::move(fact));
    return facts;
}

// The capacities follow from 512-byte blocks: 65536 of them are 32 MiB and 134217728 are 64 GiB.
// The order of the lines matters, as the log is compared as a whole.
const ReportRow kReports[] = {
    {"card=mmc",
     {"Card: MMC, byte addresses", "Capacity: 32 MiB (65536 blocks)",
      "CID: maker 0x5A, OEM 0x4D42, product 'SIMMMC', revision 1.0, serial 0x00C0FFEE, made 06/2005",
      "CSD: version 1.2, classes 0x035: 0 2 4 5", "CSD: max rate 20 Mbit/s, TAAC 0x26, NSAC 0", kCsdBlocks,
      kCsdProtect, "CSD: erase group 1 blocks", "OCR: 0x80FF8000, voltage window 2.7-3.6 V, card powered up",
      "SCR: not an SD card", "SD status: not an SD card", "High speed: not an SD card", kCrc}},
    {"card=sdv1",
     {"Card: SD 1.x, byte addresses", "Capacity: 32 MiB (65536 blocks)", kSdCid, "CSD: version 1.0, classes 0x135: 0 2 4 5 8",
      "CSD: max rate 25 Mbit/s, TAAC 0x26, NSAC 0", kCsdBlocks, kCsdProtect, kCsdErase, kOcrSdsc,
      "SCR: SD 1.0-1.01", kScrErase, kScrCmds, "SD status: speed class 0, move not given",
      "SD status: AU not defined, erase timing not given", kStatusBus, "High speed: no CMD6 (SD 1.0)", kCrc}},
    {"card=sdsc",
     {"Card: SDSC, byte addresses", "Capacity: 32 MiB (65536 blocks)", kSdCid, "CSD: version 1.0, classes 0x535: 0 2 4 5 8 10",
      "CSD: max rate 25 Mbit/s, TAAC 0x26, NSAC 0", kCsdBlocks, kCsdProtect, kCsdErase, kOcrSdsc, "SCR: SD 2.00",
      kScrErase, kScrCmds, "SD status: speed class 4, move 4 MB/s",
      "SD status: AU 1 MiB, erase 1 AU in 1 s (offset 1 s)", kStatusBus, kOffered, kCrc}},
    {"card=sdhc",
     {"Card: SDHC, block addresses", "Capacity: 32 MiB (65536 blocks)", kSdCid, "CSD: version 2.0, classes 0x535: 0 2 4 5 8 10",
      "CSD: max rate 25 Mbit/s, TAAC 0x0E, NSAC 0", kCsdBlocks, kCsdProtect, kCsdErase, kOcrSdhc, "SCR: SD 2.00",
      kScrErase, kScrCmds, "SD status: speed class 10, move 10 MB/s",
      "SD status: AU 4 MiB, erase 1 AU in 1 s (offset 1 s)", kStatusBus, kOffered, kCrc}},
    {"card=sdxc",
     {"Card: SDXC, block addresses", "Capacity: 64 GiB (134217728 blocks)",
      "CID: maker 0x5A, OEM 'MB', product 'SD64G', revision 1.0, serial 0x00C0FFEE, made 06/2024",
      "CSD: version 2.0, classes 0x535: 0 2 4 5 8 10", "CSD: max rate 25 Mbit/s, TAAC 0x0E, NSAC 0", kCsdBlocks,
      kCsdProtect, kCsdErase, kOcrSdhc, "SCR: SD 3.0x", kScrErase, kScrCmds,
      "SD status: speed class 10, move 10 MB/s", "SD status: AU 8 MiB, erase 1 AU in 1 s (offset 1 s)", kStatusBus,
      kOffered, kCrc}},
};

TEST(CardReport, LinesForEveryFamilyOnTheLinesAndOverSpi)
{
    for (const auto& row : kReports)
        for (const char* via : kVias) {
            const std::string port = std::string("sim,") + row.options + via;
            SCOPED_TRACE(port);
            Started s(port);
            s.session.press(ButtonId::CardReport, {});
            // Compares the entire log, so a leftover start-up line would fail the row as much as a
            // missing fact.
            EXPECT_EQ(s.screen.log, factLines(row.lines));
            EXPECT_EQ(s.screen.status, "Card report");
        }
}

TEST(CardReport, ReadsOnlyAndLeavesTheClock)
{
    Started s("sim,card=sdhc,via=spi,speed=25000000"); // at 25 MHz init MMC switches nothing either
    s.session.press(ButtonId::CardReport, {});
    EXPECT_EQ(s.transport->clockHz(), 25'000'000u) << "no switch to high speed";
    // The clock alone would not show a switch made in the card, so the CSD's rate is read as well
    // and must still be the 25 MHz code.
    EXPECT_EQ(csdOf(s.card()).tranSpeed, 0x32u);
}

TEST(CardReport, FailedReadsSayWhyAndTheStatusSaysItEnded)
{
    // Never started: the card is still in native mode and answers nothing.
    Started s("sim,card=sdhc", false);
    s.session.press(ButtonId::CardReport, {});
    // Without start-up the card's kind is still the initial one, MMC with byte addresses. The SD
    // reads are therefore skipped as "not an SD card" instead of failing.
    EXPECT_EQ(s.screen.log, factLines({"Card: MMC, byte addresses", "CID: read failed: no answer",
                                   "CSD: read failed: no answer", "OCR: read failed: no answer",
                                   "SCR: not an SD card", "SD status: not an SD card", "High speed: not an SD card",
                                   "CRC: not checked"}));
    // The status names the first read that failed, although the CSD and OCR reads failed too.
    EXPECT_EQ(s.screen.status, "Card report incomplete: CID read failed");

    // Started, then every data block answered with an error token.
    Started t("sim,card=sdsc,error-token=8");
    t.session.press(ButtonId::CardReport, {});
    EXPECT_EQ(t.screen.log, factLines({"Card: SDSC, byte addresses", "CID: read failed: error token 08",
                                   "CSD: read failed: error token 08", kOcrSdsc, "SCR: read failed: error token 08",
                                   "SD status: read failed: error token 08",
                                   "High speed: read failed: error token 08", kCrc}));
    EXPECT_EQ(t.screen.status, "Card report incomplete: CID read failed");
}

TEST(CardReport, ScriptPressesItByCaption)
{
    const ScriptStep step = parseScriptLine("press card report");
    ASSERT_EQ(step.kind, ScriptStep::Kind::press);
    EXPECT_EQ(step.button->id, ButtonId::CardReport);

    auto transport = openTransport("sim,card=sdhc", "");
    ScreenModel screen;
    Session session(*transport, screen);
    // This test builds the session by hand instead of using Started, because here the script
    // itself has to press "init MMC".
    session.FormCreate();
    std::istringstream in("press init MMC\npress card report\n");
    std::ostringstream out, err;
    EXPECT_EQ(runScript(session, screen, in, out, err), 0) << err.str();
    const std::string text = out.str();
    // One worded line, "Card: SDHC, block addresses", is printed as two, and each repeats the
    // "Card:" label so that it can be read alone.
    EXPECT_NE(text.find("press: card report\nlog: Card: SDHC\nlog: Card: block addresses"), std::string::npos) << text;
    EXPECT_NE(text.find("log: High speed: offered\nlog: High speed: 200 mA at most\n"), std::string::npos) << text;
    EXPECT_NE(text.find("status: Card report\n"), std::string::npos);
}

TEST(CardReport, PressOptionTakesTheMenuCaption)
{
    // The menu item has no file to ask for, so --press accepts it like any button and keeps the
    // order given.
    const Options o = parseCommandLine({"--port", "sim", "--press", "init MMC;card report"}, nullptr);
    EXPECT_EQ(o.press, (std::vector<std::string>{"init MMC", "card report"}));
}

} // namespace
} // namespace mmc
