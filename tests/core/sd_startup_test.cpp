// The second start-up, for cards that answer CMD1 but do not start: each SD
// family and the MMC that wants CRC7, every way it can fail, and what the
// card kind it finds means for the commands after it.
#include <gtest/gtest.h>

#include <deque>
#include <optional>

#include "frame_card.h"
#include "mmcbench/crc.h"
#include "mmcbench/screen.h"
#include "mmcbench/session.h"

// The cases name only the fields that differ from a good card.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

using mmc::CardFamily;
using mmc::test::FrameCard;
using Bytes = std::vector<std::uint8_t>;
using Lines = std::vector<std::string>;

// A card answering whole commands as an SD card of some kind would; each
// field is one way a card can differ or fail.
struct SdModel {
    bool mmc = false;                    // no CMD8, no application commands
    bool v1 = false;                     // CMD8 illegal
    bool ccs = false;                    // SDHC/SDXC
    std::optional<std::uint8_t> cmd1;    // R1 to CMD1 (default: illegal while idle)
    std::optional<std::uint8_t> cmd0;    // R1 to CMD0 in the second start-up
    std::optional<std::uint8_t> cmd8R1;  // overrides R1 of CMD8
    std::uint32_t r7 = 0x000001AA;       // R7 after R1 0x01
    std::optional<std::uint8_t> cmd55;   // overrides R1 of CMD55
    std::deque<std::uint8_t> cmd55Seen;  // R1 of the first CMD55s, one each, as a noisy wire read them
    std::deque<std::uint8_t> acmd41Seen; // the same for ACMD41
    unsigned busyTries = 2;              // ACMD41 / CMD1 tries answered idle
    std::optional<std::uint8_t> acmd41;  // overrides the ready R1 of ACMD41
    std::optional<std::uint8_t> cmd58R1; // overrides R1 of CMD58
    std::uint32_t ocr = 0x80FF8000;      // OCR once ready (CCS added when ccs)
    std::uint8_t cmd16 = 0x00;
    std::uint8_t cmd59 = 0x00;
    unsigned readBlLen = 9;              // an MMC's CSD [83:80]
    bool checkCrc = true;                // refuse a frame whose CRC7 is wrong (0x09)

    unsigned tries = 0;
    bool started = false;

    Bytes answer(const FrameCard::Frame& f)
    {
        const std::uint8_t idle = started ? 0x00 : 0x01;
        const std::uint8_t illegal = static_cast<std::uint8_t>(0x04 | idle);
        if (f.index == 1 && !started && !checkedOnce) { // the CMD1 start-up with check byte 0xFF
            checkedOnce = true;
            cmd1Frames = 0;
        }
        if (f.index == 1 && f.check == 0xFF) {
            ++cmd1Frames;
            return {cmd1.value_or(mmc ? std::uint8_t(0x09) : illegal)};
        }
        if (checkCrc && f.check != crcOf(f))
            return {static_cast<std::uint8_t>(0x08 | idle)};
        switch (f.index) {
        case 0: started = false; tries = 0; return {cmd0.value_or(0x01)};
        case 8:
            if (cmd8R1 == 0xFF)
                return {};
            if (cmd8R1)
                return {*cmd8R1, std::uint8_t(r7 >> 24), std::uint8_t(r7 >> 16), std::uint8_t(r7 >> 8), std::uint8_t(r7)};
            if (mmc || v1)
                return {illegal};
            return {0x01, std::uint8_t(r7 >> 24), std::uint8_t(r7 >> 16), std::uint8_t(r7 >> 8), std::uint8_t(r7)};
        case 55: return {next(cmd55Seen).value_or(cmd55.value_or(mmc ? illegal : idle))};
        case 41: {
            if (const auto seen = next(acmd41Seen))
                return {*seen};
            if (mmc)
                return {illegal};
            hcsSeen = (f.argument & mmc::kHcs) != 0;
            if (++tries <= busyTries)
                return {0x01};
            started = true;
            return {acmd41.value_or(0x00)};
        }
        case 1:
            if (++tries <= busyTries)
                return {0x01};
            started = true;
            return {0x00};
        case 58: {
            const std::uint32_t o = ocr | (ccs ? mmc::ocr::kCcs : 0);
            return {cmd58R1.value_or(idle), std::uint8_t(o >> 24), std::uint8_t(o >> 16), std::uint8_t(o >> 8),
                    std::uint8_t(o)};
        }
        case 16: return {cmd16};
        case 59: return {cmd59};
        case 9: { // R1, start token, the CSD with its CRC7, its CRC16
            Bytes csd(16, 0x00);
            csd[5] = static_cast<std::uint8_t>(readBlLen);
            csd[15] = static_cast<std::uint8_t>(mmc::crc7(csd.data(), 15) << 1 | 1);
            const std::uint16_t crc = mmc::crc16(csd.data(), 16);
            Bytes out{0x00, 0xFE};
            out.insert(out.end(), csd.begin(), csd.end());
            out.push_back(static_cast<std::uint8_t>(crc >> 8));
            out.push_back(static_cast<std::uint8_t>(crc));
            return out;
        }
        case 17: return {0x00, 0xFE};
        default: return {illegal};
        }
    }

    static std::optional<std::uint8_t> next(std::deque<std::uint8_t>& seen)
    {
        if (seen.empty())
            return std::nullopt;
        const std::uint8_t r1 = seen.front();
        seen.pop_front();
        return r1;
    }

    static std::uint8_t crcOf(const FrameCard::Frame& f)
    {
        const std::uint8_t b[5] = {std::uint8_t(0x40 | f.index), std::uint8_t(f.argument >> 24),
                                   std::uint8_t(f.argument >> 16), std::uint8_t(f.argument >> 8),
                                   std::uint8_t(f.argument)};
        return mmc::frameCrc(b);
    }

    bool checkedOnce = false;
    unsigned cmd1Frames = 0;
    bool hcsSeen = false;
};

struct Bench {
    // FrameCard's reply sees index and argument only; the model needs the
    // check byte too, from the frame just recorded.
    explicit Bench(SdModel m)
        : model(std::move(m)), card(port, [this](std::uint8_t, std::uint32_t) { return model.answer(card.frames.back()); })
    {
        session.FormCreate();
    }
    Lines init()
    {
        mmc::Boxes boxes;
        session.Button2Click(boxes);
        return screen.log;
    }
    std::vector<std::uint8_t> indexesAfterCmd1Startup() const
    {
        std::vector<std::uint8_t> out;
        bool sd = false;
        for (const auto& f : card.frames) {
            sd = sd || (f.index == 0 && out.empty() && &f != &card.frames.front());
            if (sd)
                out.push_back(f.index);
        }
        return out;
    }

    SdModel model;
    mmc::test::ScriptedPort port;
    FrameCard card;
    mmc::ScreenModel screen;
    mmc::Session session{port, screen};
};

const std::string kCmd1Illegal = "CMD1: not an MMC (illegal command), trying SD";

TEST(SdStartup, EachFamilyStartsAndSaysHow)
{
    struct Case {
        const char* what;
        SdModel model;
        Lines log;
        CardFamily family;
        std::vector<std::uint8_t> sdCommands; // indexes from the second CMD0 on
    };
    const Case cases[] = {
        {"SDHC/SDXC",
         {.ccs = true},
         {kCmd1Illegal, "CMD0: card idle", "CMD8: SD 2.0 or later, 2.7-3.6 V accepted",
          "ACMD41: card ready after 3 tries", "CMD58: OCR C0FF8000, CCS 1", "CMD59: CRC checks on",
          "SD card initialized: SDHC or SDXC, block addresses, CRC on"},
         CardFamily::sdhc,
         {0, 8, 55, 41, 55, 41, 55, 41, 58, 59}},
        {"SDSC",
         {},
         {kCmd1Illegal, "CMD0: card idle", "CMD8: SD 2.0 or later, 2.7-3.6 V accepted",
          "ACMD41: card ready after 3 tries", "CMD58: OCR 80FF8000, CCS 0", "CMD16: block length 512",
          "CMD59: CRC checks on", "SD card initialized: SD 2.0 standard capacity (SDSC), byte addresses, CRC on"},
         CardFamily::sdsc,
         {0, 8, 55, 41, 55, 41, 55, 41, 58, 16, 59}},
        {"SD 1.x",
         {.v1 = true, .busyTries = 0},
         {kCmd1Illegal, "CMD0: card idle", "CMD8: illegal command, an SD 1.x card or an MMC",
          "ACMD41: card ready after 1 try", "CMD58: OCR 80FF8000, CCS 0", "CMD16: block length 512",
          "CMD59: CRC checks on", "SD card initialized: SD 1.x, byte addresses, CRC on"},
         CardFamily::sdv1,
         {0, 8, 55, 41, 58, 16, 59}},
        {"SD 1.x whose CCS bit is set: HCS was not offered, so bytes",
         {.v1 = true, .ccs = true, .busyTries = 0},
         {kCmd1Illegal, "CMD0: card idle", "CMD8: illegal command, an SD 1.x card or an MMC",
          "ACMD41: card ready after 1 try", "CMD58: OCR C0FF8000, CCS 1", "CMD16: block length 512",
          "CMD59: CRC checks on", "SD card initialized: SD 1.x, byte addresses, CRC on"},
         CardFamily::sdv1,
         {0, 8, 55, 41, 58, 16, 59}},
        {"MMC that checks CRC7",
         {.mmc = true, .busyTries = 1},
         {"MMC init failed: card answered 9", "CMD0: card idle", "CMD8: illegal command, an SD 1.x card or an MMC",
          "ACMD41: illegal command, an MMC: CMD1 with CRC7 follows", "CMD1: card ready after 2 tries",
          "CMD59: CRC checks on", "MMC initialized, CRC7 on every command, byte addresses"},
         CardFamily::mmc,
         {0, 8, 55, 1, 1, 59, 9}}, // CMD9: its CSD says 512-byte blocks, so no CMD16
    };
    for (const auto& c : cases) {
        Bench b(c.model);
        EXPECT_EQ(b.init(), c.log) << c.what;
        EXPECT_EQ(b.session.card().kind().family, c.family) << c.what;
        EXPECT_TRUE(b.session.card().kind().crcFrames) << c.what;
        EXPECT_EQ(b.indexesAfterCmd1Startup(), c.sdCommands) << c.what;
        EXPECT_EQ(b.model.hcsSeen, c.family == CardFamily::sdhc || c.family == CardFamily::sdsc) << c.what;
        for (const auto& f : b.card.frames) {
            if (f.index != 1 || f.check != 0xFF) { // the CMD1 start-up keeps its check byte
                EXPECT_EQ(f.check, SdModel::crcOf(f)) << c.what << ": CMD" << int(f.index);
            }
        }
        EXPECT_TRUE(b.session.link().lineState() & mmc::pins::kChipSelect) << c.what << ": deselected at the end";
    }
}

TEST(SdStartup, FailuresEndWithTheReason)
{
    struct Case {
        const char* what;
        SdModel model;
        std::string last;
    };
    const Case cases[] = {
        {"CMD0 never idle", {.cmd0 = 0x00}, "SD init failed: CMD0 answered 0"},
        {"no answer to CMD0", {.cmd0 = 0xFF}, "SD init failed: no answer to CMD0"},
        {"no answer to CMD8", {.cmd8R1 = 0xFF}, "SD init failed: no answer to CMD8"},
        {"CMD8 refused", {.cmd8R1 = 0x09}, "SD init failed: CMD8 answered 9"},
        {"wrong echo", {.r7 = 0x000001A5}, "SD init failed: wrong echo to CMD8, card sent A5 for AA"},
        {"voltage not accepted", {.r7 = 0x000000AA}, "SD init failed: voltage not accepted, CMD8 answered VHS 0"},
        {"CMD55 refused", {.cmd55 = 0x40}, "SD init failed: CMD55 answered 64"},
        {"no answer to CMD55", {.cmd55 = 0xFF}, "SD init failed: no answer to CMD55"},
        {"ACMD41 never ready", {.busyTries = 100000}, "SD init failed: ACMD41 never ready after 4000 tries, last answer 1"},
        {"ACMD41 refused", {.acmd41 = 0x40}, "SD init failed: ACMD41 answered 64"},
        {"CMD58 refused", {.cmd58R1 = 0x05}, "SD init failed: CMD58 answered 5"},
        {"power-up not finished", {.ocr = 0x00FF8000}, "SD init failed: OCR 00FF8000 says start-up has not finished"},
        {"no voltage in the window", {.ocr = 0x80000080}, "SD init failed: voltage not accepted, OCR 80000080"},
        {"CMD16 refused", {.cmd16 = 0x40}, "SD init failed: CMD16 answered 64"},
        {"MMC never ready", {.mmc = true, .busyTries = 100000}, "SD init failed: CMD1 never ready after 4000 tries, last answer 1"},
    };
    for (const auto& c : cases) {
        Bench b(c.model);
        const Lines log = b.init();
        ASSERT_FALSE(log.empty()) << c.what;
        EXPECT_EQ(log.back(), c.last) << c.what;
        EXPECT_TRUE(log.front() == "CMD1: not an MMC (illegal command), trying SD" ||
                    log.front().rfind("MMC init failed: card answered ", 0) == 0)
            << c.what << ": " << log.front();
        EXPECT_EQ(b.session.card().kind().family, CardFamily::mmc) << c.what << ": forgotten";
        EXPECT_FALSE(b.session.card().kind().crcFrames) << c.what << ": the Part's check bytes again";
    }
}

TEST(SdStartup, ACardThatRefusesCmd59StartsWithCrcOff)
{
    for (const std::uint8_t answer : {std::uint8_t(0x04), std::uint8_t(0xFF)}) {
        SdModel m;
        m.ccs = true;
        m.cmd59 = answer;
        Bench b(m);
        const Lines log = b.init();
        ASSERT_GE(log.size(), 2u);
        EXPECT_EQ(log[log.size() - 2], answer == 0xFF ? "CMD59: no answer 3 times, CRC checks stay off"
                                                      : "CMD59: refused 3 times (last answered 4), CRC checks stay off");
        EXPECT_EQ(log.back(), "SD card initialized: SDHC or SDXC, block addresses, CRC off");
        EXPECT_FALSE(b.session.card().kind().crcChecked);
        EXPECT_TRUE(b.session.card().kind().crcFrames) << "frames keep their CRC7";
    }
}

TEST(SdStartup, AnMmcThatStartsUnderCmd1NeverSeesTheSecondStartup)
{
    Bench b(SdModel{.mmc = true, .cmd1 = 0x00});
    EXPECT_EQ(b.init(), Lines{"MMC initialized, CRC on"});
    // CMD0, the CMD1 tries, CMD59 to turn CRC checks on, CMD55 twice
    // (illegal both times: an MMC) and CMD9 for the block length: no SD start-up.
    for (const auto& f : b.card.frames)
        EXPECT_TRUE(f.index == 0 || f.index == 1 || f.index == 59 || f.index == 55 || f.index == 9)
            << "CMD" << int(f.index);
    ASSERT_GE(b.card.frames.size(), 4u);
    EXPECT_EQ(b.card.frames[b.card.frames.size() - 4].index, 59);
    EXPECT_EQ(b.card.frames[b.card.frames.size() - 3].index, 55);
    EXPECT_EQ(b.card.frames[b.card.frames.size() - 2].index, 55);
    EXPECT_EQ(b.card.frames.back().index, 9);
    EXPECT_TRUE(b.session.card().kind().crcFrames) << "every frame after CMD59 carries its CRC7";
    EXPECT_TRUE(b.session.card().kind().crcChecked);
    EXPECT_EQ(b.session.card().kind().family, CardFamily::mmc);
}

// Many SD 1.x cards take CMD1: ACMD41 accepted after it tells such a card
// from an MMC, and it is started again the SD way.
TEST(SdStartup, AnSdCardThatTakesCmd1IsStartedTheSdWay)
{
    Bench b(SdModel{.ccs = true, .cmd1 = 0x00});
    const Lines log = b.init();
    ASSERT_GE(log.size(), 3u);
    EXPECT_EQ(log[0], "MMC initialized, CRC on");
    EXPECT_EQ(log[1], "ACMD41 accepted: an SD card that takes CMD1 too, started the SD way");
    EXPECT_EQ(log.back(), "SD card initialized: SDHC or SDXC, block addresses, CRC on");
    EXPECT_EQ(b.session.card().kind().family, CardFamily::sdhc);
    EXPECT_TRUE(b.model.hcsSeen);
}

// R1 has no CRC: one flipped bit (0x01 read as 0x05) must not make an SD
// card that took CMD1 an MMC, nor the reverse. The family is decided when two
// answers in a row agree; an unclear answer (none, a CRC error, an R1 with
// more bits than an illegal command's) is passed over.
TEST(SdStartup, TheFamilyAfterCmd1IsDecidedByTwoAnswersInARow)
{
    struct Case {
        const char* what;
        SdModel model;
        std::optional<CardFamily> family; // nullopt: no start
        unsigned checks;                  // CMD55s of the family check
        Lines log;
    };
    const std::string sdWay = "ACMD41 accepted: an SD card that takes CMD1 too, started the SD way";
    const Case cases[] = {
        {"SD card, CMD55 read as illegal once", {.ccs = true, .cmd1 = 0x00, .cmd55Seen = {0x05}},
         CardFamily::sdhc, 3, {"MMC initialized, CRC on", sdWay}},
        {"SD card, ACMD41 read as illegal once", {.v1 = true, .cmd1 = 0x00, .acmd41Seen = {0x05}},
         CardFamily::sdv1, 3, {"MMC initialized, CRC on", sdWay}},
        {"MMC whose CMD55 and ACMD41 read as an SD card's once",
         {.mmc = true, .cmd1 = 0x00, .cmd55Seen = {0x01}, .acmd41Seen = {0x01}}, CardFamily::mmc, 3,
         {"MMC initialized, CRC on"}},
        {"SD card, unclear answers between two alike", {.cmd1 = 0x00, .cmd55Seen = {0xFF, 0x01, 0x08, 0x7F, 0x01}},
         CardFamily::sdsc, 5, {"MMC initialized, CRC on", sdWay}},
        {"MMC, an unclear answer between two alike", {.mmc = true, .cmd1 = 0x00, .cmd55Seen = {0x05, 0x0C}},
         CardFamily::mmc, 3, {"MMC initialized, CRC on"}},
        {"answers that never agree twice in a row", {.cmd1 = 0x00, .cmd55Seen = {0x05, 0x01, 0x05, 0x01, 0x05, 0x01}},
         std::nullopt, 6,
         {"MMC initialized, CRC on", "MMC init failed: no two answers in a row agree on the family in 6 tries "
                                     "(3 as an SD card, 3 as an MMC), last CMD55 answered 1, ACMD41 0"}},
    };
    for (const auto& c : cases) {
        Bench b(c.model);
        Lines log = b.init();
        if (c.family && *c.family != CardFamily::mmc) {
            ASSERT_GE(log.size(), 2u) << c.what;
            EXPECT_EQ(log.back().rfind("SD card initialized: ", 0), 0u) << c.what << ": " << log.back();
            log.resize(2);
        }
        EXPECT_EQ(log, c.log) << c.what;
        EXPECT_EQ(b.session.started(), c.family.has_value()) << c.what;
        if (c.family) {
            EXPECT_EQ(b.session.card().kind().family, *c.family) << c.what;
        }
        // The check's CMD55s: after CMD59, before the SD start-up's CMD0 or the MMC's CMD9.
        unsigned checks = 0;
        bool after59 = false;
        for (const auto& f : b.card.frames) {
            if (after59 && (f.index == 0 || f.index == 9))
                break;
            after59 = after59 || f.index == 59;
            checks += after59 && f.index == 55;
        }
        EXPECT_EQ(checks, c.checks) << c.what;
    }
}

// An MMC's default block length is its READ_BL_LEN: CMD16 with 512 when
// the CSD says otherwise, and a start-up that fails when the card refuses it.
TEST(SdStartup, AnMmcWithLongerBlocksGetsCmd16)
{
    struct Case {
        unsigned readBlLen;
        std::uint8_t cmd16;
        Lines log;
        bool cmd16Sent;
    };
    const Case cases[] = {
        {9, 0x00, {"MMC initialized, CRC on"}, false},
        {10, 0x00, {"MMC initialized, CRC on", "CMD16: 512-byte blocks (the CSD says 1024)"}, true},
        {11, 0x00, {"MMC initialized, CRC on", "CMD16: 512-byte blocks (the CSD says 2048)"}, true},
        {10, 0x40, {"MMC initialized, CRC on", "MMC init failed: CMD16 answered 64, blocks stay 1024 bytes"}, true},
    };
    for (const auto& c : cases) {
        Bench b(SdModel{.mmc = true, .cmd1 = 0x00, .cmd16 = c.cmd16, .readBlLen = c.readBlLen});
        EXPECT_EQ(b.init(), c.log) << c.readBlLen;
        bool sent = false;
        for (const auto& f : b.card.frames)
            sent = sent || (f.index == 16 && f.argument == 512);
        EXPECT_EQ(sent, c.cmd16Sent) << c.readBlLen;
    }
}

TEST(SdStartup, ANewStartUpForgetsTheFamily)
{
    Bench b(SdModel{.ccs = true});
    b.init();
    ASSERT_EQ(b.session.card().kind().family, CardFamily::sdhc);
    b.model.cmd1 = 0x00; // now an MMC answers
    b.model.mmc = true;
    b.model.cmd59 = 0x04; // and refuses CMD59
    b.init();
    EXPECT_EQ(b.session.card().kind().family, CardFamily::mmc);
    EXPECT_FALSE(b.session.card().kind().crcChecked) << "nothing kept from the SD start-up";
}

TEST(CommandArgument, BytesOrBlocksWithinWhatTheArgumentReaches)
{
    struct Case {
        CardFamily family;
        std::uint64_t address;
        std::optional<std::uint32_t> argument;
    };
    const Case cases[] = {
        {CardFamily::mmc, 0x00E20000, 0x00E20000},
        {CardFamily::sdsc, 0xFFFFFE00, 0xFFFFFE00},
        {CardFamily::sdv1, 0x100000000, std::nullopt},
        {CardFamily::sdhc, 0x00E20000, 0x7100},
        {CardFamily::sdhc, 0xFFFFFFE00, 0x7FFFFFF},   // last block of 64 GiB
        {CardFamily::sdhc, 0x1FFFFFFFE00, 0xFFFFFFFF}, // last block of 2 TiB
        {CardFamily::sdhc, 0x20000000000, std::nullopt},
    };
    for (const auto& c : cases) {
        mmc::test::ScriptedPort port;
        mmc::Link link(port);
        mmc::ScreenModel screen;
        mmc::Card card(link);
        card.setKind({c.family, c.family != CardFamily::mmc});
        EXPECT_EQ(card.commandArgument(c.address), c.argument) << std::hex << c.address;
    }
}

TEST(WriteSector, SdCardGetsTheBlockNumberAndTheBlocksCrc16)
{
    for (const bool sd : {false, true}) {
        mmc::test::ScriptedPort port;
        std::vector<FrameCard::Frame> frames;
        FrameCard card(port, [](std::uint8_t index, std::uint32_t) {
            return index == 24 ? Bytes{0x00} : Bytes{};
        });
        mmc::Link link(port);
        mmc::ScreenModel screen;
        mmc::Card protocol(link);
        link.lineReset();
        if (sd)
            protocol.setKind({CardFamily::sdhc, true});
        protocol.writeSector();
        ASSERT_FALSE(card.frames.empty());
        EXPECT_EQ(card.frames[0].argument, sd ? 0x7100u : 0x00E20000u);
        // The block follows the frame, the R1 wait (Ncr 1 + R1), one fill byte (N_WR) and the start token.
        const std::size_t data = 6 + 2 + 1 + 1;
        ASSERT_GE(port.sent.size(), data + 514);
        Bytes block(port.sent.begin() + data, port.sent.begin() + data + 512);
        const std::uint16_t crc = mmc::crc16(block.data(), block.size());
        const Bytes check(port.sent.begin() + data + 512, port.sent.begin() + data + 514);
        const Bytes expected = sd ? Bytes{std::uint8_t(crc >> 8), std::uint8_t(crc)} : Bytes{0xFF, 0xFF};
        EXPECT_EQ(check, expected) << sd;
    }
}

} // namespace
