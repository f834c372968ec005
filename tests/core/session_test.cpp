// The operator session: the address rule, the dump, and the button
// operations against a card that answers whole commands.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <tuple>
#include <set>

#include "frame_card.h"
#include "mmcbench/crc.h"
#include "mmcbench/screen.h"
#include "mmcbench/session.h"
#include "mmcbench/text.h"

namespace {

using mmc::Boxes;
using mmc::test::FrameCard;
using mmc::test::goodBlock;
using Bytes = std::vector<std::uint8_t>;

// Edit5 is shifted left by 24, Edit4 by 16 and Edit3 by 8, and the three are added, not OR-ed.
// With "$FFFF" in both Edit4 and Edit3 that is 0xFFFF0000 + 0xFFFF00 = 0x100FEFF00, a carry that
// OR would lose. The sum needs 64 bits, because Edit5 keeps all 32 bits of its converted value
// while the other two are cut to their low 16.
TEST(AddressRule, FromEdit5Edit4AndEdit3)
{
    struct Case {
        std::string edit5, edit4, edit3;
        std::uint64_t address;
    };
    const Case cases[] = {
        {"$00", "$00", "$00", 0},
        {"$00", "$01", "$02", 0x00010200},
        {"0", "1", "2", 0x00010200},
        {"+0", "+1", " 2", 0x00010200},
        {"$00", "$01", "$100", 0x20000},          // the parts add
        {"$00", "$100", "$00", 0x1000000},        // bit 24 from Edit4 ...
        {"$01", "$00", "$00", 0x1000000},         // ... or from Edit5
        {"$01", "$FF", "$FE", 0x01FFFE00},
        {"$FF", "$FF", "$FF", 0xFFFFFF00},
        {"$00", "$FFFF", "$FFFF", 0x100FEFF00},   // overlap in 16-23; the carry goes on past bit 31
        {"$1FF", "$00", "$00", 0x1FF000000},      // Edit5's bits above 7 reach past 4 GiB
        {"$FF", "$100", "$00", 0x100000000},
        {"$FFF", "$FF", "$FE", 0xFFFFFFE00},      // the last block of a 64 GiB card
        {"$1FFFF", "$FF", "$FE", 0x1FFFFFFFE00},  // the last block of a 2 TiB card
        {"$10000", "$00", "$00", 0x10000000000},  // Edit5 counts whole ...
        {"$00", "$10000", "$00", 0},              // ... Edit4 and Edit3 by their low 16 bits
        {"$00", "-1", "$00", 0xFFFF0000},
        {"-1", "$00", "$00", 0xFFFFFFFF000000},   // -1 is 0xFFFFFFFF: past any card, refused when read
        {"$00", "$E2", "$00", 0x00E20000},
    };
    for (const auto& c : cases) {
        Boxes boxes;
        boxes.Edit5 = c.edit5;
        boxes.Edit4 = c.edit4;
        boxes.Edit3 = c.edit3;
        // Text that StrToInt would refuse, so a conversion of Edit2 would throw and fail the row.
        boxes.Edit2 = "not read";
        EXPECT_EQ(mmc::addressFromBoxes(boxes), c.address) << c.edit5 << " " << c.edit4 << " " << c.edit3;
    }
}

// Each row makes one more box valid, so the message shows which conversion threw first. With all
// three bad, the empty Edit4 is named; once Edit4 is "$00" the complaint moves to Edit3, and only
// then to Edit5. The order matters because the operator sees just the first refusal.
TEST(AddressRule, Edit4IsConvertedFirstThenEdit3ThenEdit5)
{
    struct Case {
        const char *edit5, *edit4, *edit3, *message;
    };
    const Case cases[] = {
        {"five", "", "three", "'' is not a valid integer value"},
        {"five", "$00", "three", "'three' is not a valid integer value"},
        {"five", "$00", "$00", "'five' is not a valid integer value"},
    };
    for (const auto& c : cases) {
        Boxes boxes;
        boxes.Edit5 = c.edit5;
        boxes.Edit4 = c.edit4;
        boxes.Edit3 = c.edit3;
        try {
            // The result is dropped because only the exception counts. If nothing is thrown, the
            // next line records a failure and the loop still goes on to the remaining rows.
            mmc::addressFromBoxes(boxes);
            ADD_FAILURE() << "no error for " << c.message;
        } catch (const mmc::EConvertError& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
    }
}

// Every byte takes two columns, so 32 bytes give 64 characters. Codes 21 to 127 are shown as a
// space and the character itself, all others as two hex digits. The probe sits on both sides of
// each bound: 20 gives "14" but 21 gives a space and the raw character, and 127 is still raw while
// 128 gives "80".
TEST(DumpLine, CharacterBounds)
{
    std::uint8_t bytes[32] = {};
    const std::uint8_t probe[] = {20, 21, 127, 128, 10, 13, 32, 'A', 0xFF};
    std::copy(std::begin(probe), std::end(probe), bytes);
    const std::string line = mmc::dumpLine(bytes);
    EXPECT_EQ(line.size(), 64u);
    // Nine probe bytes make 18 columns. The literal is split after \x7F because a hex escape takes
    // in every hex digit that follows, and the "800A0D" would otherwise become part of it.
    EXPECT_EQ(line.substr(0, 18), std::string("14 \x15 \x7F" "800A0D   AFF"));
    // The probe holds a byte 10, which must come out as "0A"; a raw line feed would break one dump
    // line into two in the log.
    EXPECT_EQ(line.find('\n'), std::string::npos);
}

// A session on a card that answers whole commands.
// A stopwatch that moves one second on at every look.
mmc::Session::Clock secondPerLook()
{
    // The time lives inside the lambda, hence mutable, and counts from the clock's epoch. Two
    // looks are exactly one second apart, so a scan that looks once at its start and once at its
    // end takes 1.000 s. A further look in between would change the times and speeds that the scan
    // tests expect.
    return [t = std::chrono::steady_clock::time_point{}]() mutable { return t += std::chrono::seconds(1); };
}

// Wires a scripted port, a card that answers on it, a screen and a session, then runs FormCreate
// as a program start would. The reply function gets a command index and its argument and returns
// the bytes the card sends; an empty vector means silence.
struct SessionFixture {
    explicit SessionFixture(FrameCard::Reply reply) : card(port, std::move(reply))
    {
        session.FormCreate();
        session.setClock(secondPerLook());
    }

    // Picks the arguments of the CMD17 frames, which are single-block reads, in the order they
    // were sent. Repeated tries appear as repeated addresses, so the tests can count retries as
    // well as check where a read went.
    std::vector<std::uint32_t> readAddresses() const
    {
        std::vector<std::uint32_t> a;
        for (const auto& f : card.frames)
            if (f.index == 17)
                a.push_back(f.argument);
        return a;
    }

    // Members are built in this order and destroyed in reverse. The card is built on the port, and
    // the session on the port and the screen, so both of those have to be declared before their
    // users.
    mmc::test::ScriptedPort port;
    FrameCard card;
    mmc::ScreenModel screen;
    mmc::Session session{port, screen};
};

// R1 0x00 to every command, with no data behind it: a start-up command looks accepted, but a block
// read gets no data token.
std::vector<std::uint8_t> ready(std::uint8_t, std::uint32_t) { return {0x00}; }

TEST(Session, StartsAsTheWindowDoes)
{
    SessionFixture f(ready);
    EXPECT_EQ(f.session.cardAddress(), 0u);
    // ASSERT rather than EXPECT, so a dirty buffer gives one failure instead of one for each byte.
    for (auto b : f.session.sectorBuffer())
        ASSERT_EQ(b, 0);
    EXPECT_EQ(f.port.writes, Bytes{0x00}) << "the line reset writes 0 once";
    EXPECT_EQ(f.port.reads, 0u);
}

// Button2 tries CMD1 first and may then try the SD start-up. The address is taken from the boxes
// after the log is written, and it is taken whatever the card said: every row, including the one
// with no card, must end at 0x03000000 + 0x10000 + 0x200 = 0x03010200.
TEST(InitButton, LogsTheOutcomeThenTakesTheAddress)
{
    struct Case {
        const char* what;
        std::optional<std::uint8_t> cmd1Answer; // nullopt: no answer at all
        std::vector<std::string> log;
    };
    // A card that answers CMD1 but does not start gets the SD start-up;
    // this one answers nothing else, so it ends at CMD0.
    const Case cases[] = {
        // Started, but silent to CMD55: neither an SD card nor an MMC.
        {"card starts", 0x00,
         {"MMC initialized, CRC off (no answer to CMD59)",
          "MMC init failed: CMD55 answered 255, neither an SD card's answer nor an MMC's"}},
        {"no card", std::nullopt, {"MMC init failed: no answer"}},
        {"card stays idle", 0x01, {"CMD1: card still idle, trying SD", "SD init failed: no answer to CMD0"}},
        {"illegal command", 0x04, {"CMD1: not an MMC (illegal command), trying SD", "SD init failed: no answer to CMD0"}},
        {"SD card: idle, illegal", 0x05, {"CMD1: not an MMC (illegal command), trying SD", "SD init failed: no answer to CMD0"}},
        {"bit 7: no R1 at all", 0x85, {"MMC init failed: card answered 133", "SD init failed: no answer to CMD0"}},
    };
    for (const auto& c : cases) {
        // Only CMD1 can get an answer here; all other commands meet silence, which the session
        // reads as 255. That is why the row that starts with 0x00 still fails at CMD55, and why
        // the SD attempts end at CMD0. The lambda refers to the current row, so the fixture must
        // not outlive this pass of the loop.
        SessionFixture f([&](std::uint8_t index, std::uint32_t) -> Bytes {
            if (index == 1 && c.cmd1Answer)
                return {*c.cmd1Answer};
            return {};
        });
        Boxes boxes;
        boxes.Edit5 = "$03";
        boxes.Edit4 = "$01";
        boxes.Edit3 = "$02";
        boxes.Edit2 = "not a number"; // never read
        f.session.Button2Click(boxes);
        EXPECT_EQ(f.screen.log, c.log) << c.what;
        EXPECT_EQ(f.screen.status, "Edit1") << c.what;
        EXPECT_EQ(f.session.cardAddress(), 0x03010200u) << c.what;
    }
}

// The boxes are converted only after the start-up has been logged. An empty Edit4 therefore throws
// with all the log lines already on the screen, and since the address is stored only after a
// successful conversion, the old one stays.
TEST(InitButton, RefusedBoxAfterTheLogLineKeepsTheAddress)
{
    SessionFixture f(ready);
    // A value other than the starting 0, so that an address reset by the failed press would show.
    f.session.setCardAddress(0x4200);
    Boxes boxes;
    boxes.Edit4 = "";
    EXPECT_THROW(f.session.Button2Click(boxes), mmc::EConvertError);
    // A card that answers 0x00 to everything takes ACMD41 too, and CMD0 then fails.
    EXPECT_EQ(f.screen.log, (std::vector<std::string>{"MMC initialized, CRC on",
                                                      "ACMD41 accepted: an SD card that takes CMD1 too, started the SD way",
                                                      "SD init failed: CMD0 answered 0"}));
    EXPECT_EQ(f.session.cardAddress(), 0x4200u);
}

// The second press clears a log that is already empty, which must do no harm. The status line
// keeps its start text, and nothing goes out to the card.
TEST(ClearMemo, EmptiesTheLogOnly)
{
    SessionFixture f(ready);
    f.session.Button10Click();
    f.session.Button10Click();
    EXPECT_TRUE(f.screen.log.empty());
    EXPECT_EQ(f.screen.status, "Edit1");
    EXPECT_TRUE(f.port.sent.empty());
}

// The request line is made of the raw texts of Edit4, Edit3 and Edit2, unconverted and without
// Edit5, so "1", "2" and "x" give "12x". The address after it is the computed one: 0x10000 + 0x200
// = 0x10200. Edit2 is only printed, so an "x" there is no error.
TEST(ReadSpecificSector, DumpsTheBlockUnderTheRequestLine)
{
    SessionFixture f([](std::uint8_t, std::uint32_t) { return goodBlock(0x41); });
    Boxes boxes;
    boxes.Edit4 = "1";
    boxes.Edit3 = "2";
    boxes.Edit2 = "x";
    f.session.Button9Click(boxes);
    // One request line and 16 dump lines of 32 bytes, 512 bytes in all. This is an ASSERT because
    // the loop below indexes the log up to 16.
    ASSERT_EQ(f.screen.log.size(), 17u);
    EXPECT_EQ(f.screen.log[0], "read sector 12x address 10200");
    EXPECT_EQ(f.screen.status, f.screen.log[0]);
    EXPECT_EQ(f.readAddresses(), std::vector<std::uint32_t>{0x10200});
    for (std::size_t i = 1; i < 17; ++i)
        EXPECT_EQ(f.screen.log[i], mmc::dumpLine(f.session.sectorBuffer().data() + (i - 1) * 32));
    EXPECT_EQ(f.screen.log[1].substr(0, 4), " A B");
}

// Boxes start with texts that convert to 0, so pressing the button without typing anything reads
// block 0. The address is padded to four digits, hence "0000".
TEST(ReadSpecificSector, StartTextsReadBlockZero)
{
    SessionFixture f([](std::uint8_t, std::uint32_t) { return goodBlock(); });
    f.session.Button9Click(Boxes{});
    EXPECT_EQ(f.screen.status, "read sector $00$00$00 address 0000");
    EXPECT_EQ(f.readAddresses(), std::vector<std::uint32_t>{0});
}

// On failure the status line carries the reason, while the log keeps the request line and adds
// detail where there is some. An answer of 0x61, decimal 97, is 0x40 + 0x20 + 0x01 and is spelled
// out bit by bit, lowest first. The 255 of a silent card gets no such line, because it is no R1 at
// all. Once R1 is 0x00, the failure is about the data token instead.
TEST(ReadSpecificSector, FailureShowsNoDumpAndSaysWhy)
{
    struct Case {
        Bytes reply;
        std::string status;
        std::vector<std::string> log;
    };
    const std::string request = "read sector $00$00$00 address 0000";
    const Case cases[] = {
        {{0x04}, "Read failed: command refused, answer 4", {request, "R1 bits: illegal command"}},
        {{0x40}, "Read failed: command refused, answer 64", {request, "R1 bits: parameter error"}},
        {{0x61}, "Read failed: command refused, answer 97",
         {request, "R1 bits: in idle state, address error, parameter error"}},
        {{}, "Read failed: command refused, answer 255", {request}},
        {{0x00}, "Read failed: no data token", {request, "error received after 1000 rcv loops"}},
        {{0x00, 0x09}, "Read failed: error token 9", {request, "error received after 1 rcv loops"}},
    };
    for (const auto& c : cases) {
        SessionFixture f([&](std::uint8_t, std::uint32_t) { return c.reply; });
        f.session.Button9Click(Boxes{});
        EXPECT_EQ(f.screen.status, c.status);
        EXPECT_EQ(f.screen.log, c.log) << c.status;
    }
}

// The trailing space makes Edit3 invalid. By the time the conversion throws, the log is already
// empty, but the status line, the address and the card are untouched: no frame goes out for an
// address that could not be worked out.
TEST(ReadSpecificSector, RefusedBoxStopsBeforeTheCard)
{
    SessionFixture f(ready);
    f.session.setCardAddress(0x600);
    Boxes boxes;
    boxes.Edit3 = "12 ";
    EXPECT_THROW(f.session.Button9Click(boxes), mmc::EConvertError);
    EXPECT_TRUE(f.screen.log.empty()) << "the log was cleared first";
    EXPECT_EQ(f.screen.status, "Edit1");
    EXPECT_EQ(f.session.cardAddress(), 0x600u);
    EXPECT_TRUE(f.card.frames.empty());
}

// The step is one block of 512 bytes: 0xFFFE00 + 0x200 = 0x1000000. The carry runs through Edit3
// and Edit4 into Edit5, so all the address boxes have to be rewritten, not just the lowest one.
TEST(ReadNextSector, StepsAcross16MiBAndRewritesTheBoxes)
{
    SessionFixture f([](std::uint8_t, std::uint32_t) { return goodBlock(); });
    f.session.setCardAddress(0x00FFFE00);
    f.screen.setStatus("before");
    f.session.Button21Click();
    EXPECT_EQ(f.session.cardAddress(), 0x1000000u);
    EXPECT_EQ(f.screen.boxes.Edit5, "$01");
    EXPECT_EQ(f.screen.boxes.Edit4, "$00");
    EXPECT_EQ(f.screen.boxes.Edit3, "$00");
    EXPECT_EQ(f.screen.boxes.Edit2, "$00");
    EXPECT_EQ(f.screen.log, std::vector<std::string>{"Reading address 1000000"});
    EXPECT_EQ(f.readAddresses(), std::vector<std::uint32_t>{0x1000000}) << "the card gets the address named";
    EXPECT_EQ(f.screen.status, "before") << "a good read leaves the status line";

    // The boxes now name the block just read: "read specific sector" reads it again.
    f.session.Button9Click(f.screen.boxes);
    EXPECT_EQ(f.readAddresses(), (std::vector<std::uint32_t>{0x1000000, 0x1000000}));
}

// Records the box texts in the order they are written.
struct BoxRecorder : mmc::ScreenModel {
    void setBox(mmc::Box box, std::string_view text) override
    {
        // Indexed by the enum's number, so the order of these names has to follow the order of
        // mmc::Box.
        static const char* const kNames[] = {"Edit5", "Edit4", "Edit3", "Edit2"};
        written.push_back(std::string(kNames[static_cast<int>(box)]) + "=" + std::string(text));
    }
    std::vector<std::string> written;
};

// Edit3 gets bits 8 to 15, Edit4 bits 16 to 23, and Edit5 everything from bit 24 up, so 0xA5C3E100
// splits into $E1, $C3 and $A5. Each is padded to two digits, but Edit5 may grow: 0x100000000
// gives "$100". Bits 0 to 7 have no box here, which loses nothing for addresses that are multiples
// of 512.
TEST(ReadNextSector, BoxesGetEdit3ThenEdit4ThenEdit5AndReadBackTheSameAddress)
{
    struct Case {
        std::uint64_t address;
        std::vector<std::string> written;
    };
    const Case cases[] = {
        {0x00000200, {"Edit3=$02", "Edit4=$00", "Edit5=$00"}},
        {0x01000000, {"Edit3=$00", "Edit4=$00", "Edit5=$01"}},
        {0xFFFFFE00, {"Edit3=$FE", "Edit4=$FF", "Edit5=$FF"}},
        {0xA5C3E100, {"Edit3=$E1", "Edit4=$C3", "Edit5=$A5"}},
        {0x100000000, {"Edit3=$00", "Edit4=$00", "Edit5=$100"}},           // past 4 GiB: Edit5 grows
        {0x10000000000, {"Edit3=$00", "Edit4=$00", "Edit5=$10000"}},       // past 1 TiB
        {0x1FFFFFFFE00, {"Edit3=$FE", "Edit4=$FF", "Edit5=$1FFFF"}},       // the last block of 2 TiB
    };
    for (const auto& c : cases) {
        BoxRecorder out;
        mmc::showAddressInBoxes(out, c.address);
        EXPECT_EQ(out.written, c.written) << std::hex << c.address;
        Boxes boxes;
        // Cuts off the six characters of "Edit5=" and its like. The texts come from the expected
        // row, in the order Edit3, Edit4, Edit5, so a wrong recording cannot make these indexes
        // run past the end.
        boxes.Edit5 = c.written[2].substr(6);
        boxes.Edit4 = c.written[1].substr(6);
        boxes.Edit3 = c.written[0].substr(6);
        EXPECT_EQ(mmc::addressFromBoxes(boxes), c.address) << std::hex << c.address;
    }
}

// The address moves on once per press, before the first try, and stays there after the failure:
// 0x1200 becomes 0x1400 for all ten tries, and the next press goes to 0x1600. A bad block
// therefore cannot hold the operator in place.
TEST(ReadNextSector, GivesUpAfterTenTriesAndSaysSo)
{
    SessionFixture f([](std::uint8_t, std::uint32_t) { return Bytes{0x04}; });
    f.session.setCardAddress(0x1200);
    f.session.Button21Click();
    // Parentheses make ten copies of 0x1400; braces would make a list of the two values 10 and
    // 0x1400.
    EXPECT_EQ(f.readAddresses(), std::vector<std::uint32_t>(10, 0x1400));
    EXPECT_EQ(f.screen.boxes.Edit4, "$00");
    EXPECT_EQ(f.screen.boxes.Edit3, "$14");
    EXPECT_EQ(f.screen.status, "Read failed: command refused, answer 4");
    f.session.Button21Click();
    EXPECT_EQ(f.session.cardAddress(), 0x1600u) << "the next press goes on to the block after";
}

// A card of `blocks` blocks that refuses the tries listed in `bad` (block
// address -> how many tries fail), and answers past its end with R1 0x40.
struct ScanCard {
    std::uint32_t blocks;
    std::map<std::uint32_t, int> bad;
    // Addresses are in bytes, so four blocks end at 0x800. The end is checked first, and a listed
    // bad block uses up one refusal per read before it starts to answer well. The counts change as
    // the card is read, so each run needs its own copy of the card.
    Bytes operator()(std::uint8_t index, std::uint32_t address)
    {
        if (index != 17)
            return {0x00};
        if (address >= blocks * 512u)
            return {0x40};
        if (auto it = bad.find(address); it != bad.end() && it->second > 0) {
            --it->second;
            return {0x04};
        }
        return goodBlock();
    }
};

// Each block gets up to two tries, and the error limit is looked at only after both. With the
// count at 3, a block that fails twice is logged as "errs: 3" and "errs: 4", and the scan ends at
// 5. The number logged is the count before the failure it reports, so the first line says 0.
TEST(ReadContinuous, CountsErrorsAndStopsAboveThree)
{
    struct Case {
        const char* what;
        ScanCard card;
        std::vector<std::string> log;
        std::uint32_t endAddress;
    };
    // In the second row the card ends at 0x800. Blocks 0x200, 0x400 and 0x600 are read, 0x400 on
    // its second try, and then 0x800 and 0xA00 are refused twice each with R1 0x40. These four
    // refusals count toward the limit, but the summary lists them as reads past the end and leaves
    // one real failure. Three blocks in one second are 1.5 KiB/s.
    const std::vector<Case> cases = {
        {"first two blocks fail both tries", {100, {{0x200, 2}, {0x400, 2}}},
         {"Read 0200 errs: 0", "Read 0200 errs: 1", "Read 0400 errs: 2", "Read 0400 errs: 3",
          "Scan summary: last address 0400, 0 blocks read, 4 failed reads, 0 CRC disagreements, 1.000 s, 0.0 KiB/s, ended at the failed-read limit"},
         0x400},
        {"one failed try, then on to the card's end", {4, {{0x400, 1}}},
         {"Read 0400 errs: 0", "Read 0800 errs: 1", "Read 0800 errs: 2", "Read 0A00 errs: 3", "Read 0A00 errs: 4",
          "Scan summary: last address 0A00, 3 blocks read, 4 reads past the end, 1 failed reads, 0 CRC disagreements, "
          "1.000 s, 1.5 KiB/s, ended at the card's end"},
         0xA00},
        {"count at 3 then a bad block: ends at 5", {100, {{0x200, 1}, {0x400, 1}, {0x600, 1}, {0x800, 2}}},
         {"Read 0200 errs: 0", "Read 0400 errs: 1", "Read 0600 errs: 2", "Read 0800 errs: 3", "Read 0800 errs: 4",
          "Scan summary: last address 0800, 3 blocks read, 5 failed reads, 0 CRC disagreements, 1.000 s, 1.5 KiB/s, "
          "ended at the failed-read limit"},
         0x800},
    };
    for (const auto& c : cases) {
        SessionFixture f(c.card);
        // Texts planted before the scan: it must add its lines below what is in the log, and leave
        // the status line alone.
        f.screen.log = {"kept"};
        f.screen.setStatus("untouched");
        f.session.Button17Click();
        std::vector<std::string> expected = {"kept"};
        expected.insert(expected.end(), c.log.begin(), c.log.end());
        EXPECT_EQ(f.screen.log, expected) << c.what;
        EXPECT_EQ(f.session.cardAddress(), c.endAddress) << c.what;
        EXPECT_EQ(f.screen.status, "untouched") << c.what;
        EXPECT_EQ(f.readAddresses().front(), 0x200u) << c.what << ": the scan starts at 512";
    }
}

// Progress is reported before a block is read, with the blocks and errors so far. A stop asked at
// 0x600 takes effect only after that block, so the report says 2 blocks while the summary counts
// 3.
TEST(ReadContinuous, StopsWhenAsked)
{
    mmc::test::ScriptedPort port;
    struct StoppingScreen : mmc::ScreenModel {
        mmc::Session* session = nullptr;
        void scanProgress(std::uint64_t address, std::uint32_t blocks, std::uint32_t errors) override
        {
            progress.push_back({static_cast<std::uint32_t>(address), blocks, errors});
            if (address == 0x600)
                session->stopScan();
        }
        std::vector<std::array<std::uint32_t, 3>> progress;
    } screen;
    FrameCard card(port, [](std::uint8_t, std::uint32_t) { return goodBlock(); });
    mmc::Session session(port, screen);
    // The session needs the screen when it is built, and the screen needs the session to stop it,
    // so the pointer is filled in afterwards and before the scan can call scanProgress.
    screen.session = &session;
    session.setClock(secondPerLook());
    session.Button17Click();
    EXPECT_EQ(screen.log, (std::vector<std::string>{"Memo1", "Scan stopped at 0600",
                                                    "Scan summary: last address 0600, 3 blocks read, 0 failed reads, "
                                                    "0 CRC disagreements, 1.000 s, 1.5 KiB/s, stopped"}));
    EXPECT_EQ(screen.progress, (std::vector<std::array<std::uint32_t, 3>>{{0x200, 0, 0}, {0x400, 1, 0}, {0x600, 2, 0}}));
}

// The stop request is kept until a scan picks it up, so the first scan ends without sending a
// single CMD17. It is used up by that scan. The second one reads 0x200, fails twice each at 0x400
// and 0x600 on this card of two blocks, and ends with the count at 4.
TEST(ReadContinuous, AStopAskedBeforeTheScanStopsItAndIsForgottenAfter)
{
    SessionFixture f(ScanCard{2, {}});
    f.session.stopScan(); // asked between the click and the scan's start
    f.session.Button17Click();
    EXPECT_EQ(f.screen.log.back(), "Scan summary: last address 0000, 0 blocks read, 0 failed reads, "
                                   "0 CRC disagreements, 1.000 s, 0.0 KiB/s, stopped");
    EXPECT_EQ(f.screen.log.end()[-2], "Scan stopped at 0000");
    EXPECT_TRUE(f.readAddresses().empty());
    f.session.Button17Click();
    EXPECT_EQ(f.screen.log.end()[-2], "Read 0600 errs: 3") << "the next scan runs to its end";
}

} // namespace

namespace {

// goodBlock with its first check byte spoilt.
Bytes badCrcBlock()
{
    Bytes b = goodBlock();
    // Index 0 is R1, 1 the data token, 2 to 513 the data, and 514 and 515 the check bytes. Only
    // the sent CRC is changed, by 0x0100, so the data stay whole and the two values in the message
    // are sure to differ.
    b[2 + 512] ^= 0x01;
    return b;
}

} // namespace

// The same damaged block is treated in two ways. With CRC on, a mismatch is a failed read: no
// dump, and the buffer keeps its old bytes. With CRC off, the block is accepted and dumped, and a
// line after the dump reports the mismatch.
TEST(BlockCrc, FailsWithCrcOnAndIsFlaggedWithItOff)
{
    const Bytes bad = badCrcBlock();
    // The CRC arrives high byte first, and the shift binds tighter than the OR. The expected
    // message is built from the block itself, so it holds whatever data goodBlock carries.
    const std::uint16_t sent = static_cast<std::uint16_t>(bad[514] << 8 | bad[515]);
    const std::uint16_t data = mmc::crc16(bad.data() + 2, 512);
    const std::string pair = "card sent " + mmc::IntToHex(sent, 4) + ", data gives " + mmc::IntToHex(data, 4);
    for (const bool crcOn : {false, true}) {
        SCOPED_TRACE(crcOn ? "CRC on" : "CRC off");
        SessionFixture f([&](std::uint8_t index, std::uint32_t) { return index == 17 ? bad : Bytes{}; });
        // Sets the kind directly instead of running a start-up, which this card could not pass: it
        // answers nothing but CMD17.
        mmc::CardKind kind;
        kind.crcChecked = crcOn;
        f.session.card().setKind(kind);

        f.session.Button9Click(Boxes{});
        if (crcOn) {
            EXPECT_EQ(f.screen.status, "Read failed: CRC error, " + pair);
            EXPECT_EQ(f.screen.log.size(), 1u) << "no dump";
            for (auto b : f.session.sectorBuffer())
                ASSERT_EQ(b, 0) << "a damaged block never reaches the buffer";
        } else {
            EXPECT_EQ(f.screen.status, "read sector $00$00$00 address 0000");
            // One request line, 16 dump lines and the flag line make 18.
            ASSERT_EQ(f.screen.log.size(), 18u) << "request, dump, then the flag";
            EXPECT_EQ(f.screen.log.back(), "Check bytes do not match the data: " + pair);
        }

        // Forgets the frame of the Button9 read, so the count below covers only the reads of this
        // press.
        f.card.frames.clear();
        f.session.Button21Click();
        // The damage comes back on every try, so CRC on uses up all ten. With CRC off, the first
        // block is taken and there is nothing to retry.
        EXPECT_EQ(f.readAddresses().size(), crcOn ? 10u : 1u) << "retried like any failed read";
        EXPECT_EQ(f.screen.log.back(), crcOn ? "Reading address 0200" : "Check bytes do not match the data: " + pair);
    }
}

// With CRC on, the damaged tries at 0x200 and 0x600 raise the count to 2, and two silent tries at
// 0xA00 bring it to 4, which ends the scan. With CRC off those blocks are accepted at once, so it
// takes both 0xA00 and 0xC00 to reach 4. Either way four blocks are read and two disagreements are
// counted.
TEST(BlockCrc, ScanCountsDisagreementsBothWays)
{
    // Blocks 0x200 and 0x600 arrive damaged once, then whole; past 0x800 nothing answers.
    for (const bool crcOn : {false, true}) {
        SCOPED_TRACE(crcOn ? "CRC on" : "CRC off");
        std::map<std::uint32_t, int> served;
        SessionFixture f([&](std::uint8_t index, std::uint32_t address) -> Bytes {
            // Silence, not R1 0x40, so these tries count as failed reads and not as reads past the
            // end.
            if (index != 17 || address > 0x800)
                return {};
            // The count is raised only for these two addresses, and the test sees its value before
            // the raise: the first read is damaged, later ones are whole.
            const bool damaged = (address == 0x200 || address == 0x600) && served[address]++ == 0;
            return damaged ? badCrcBlock() : goodBlock();
        });
        mmc::CardKind kind;
        kind.crcChecked = crcOn;
        f.session.card().setKind(kind);
        f.session.Button17Click();
        const std::string summary = f.screen.log.back();
        if (crcOn) {
            // Two damaged tries count as failed reads too, so the scan ends a block sooner.
            EXPECT_EQ(summary, "Scan summary: last address 0A00, 4 blocks read, 4 failed reads, 2 CRC disagreements, "
                               "1.000 s, 2.0 KiB/s, ended at the failed-read limit");
            EXPECT_EQ(f.screen.log[1], "Read 0200 errs: 0");
        } else {
            EXPECT_EQ(summary, "Scan summary: last address 0C00, 4 blocks read, 4 failed reads, 2 CRC disagreements, "
                               "1.000 s, 2.0 KiB/s, ended at the failed-read limit");
            // rfind from position 0 can match only at the very start, so it serves as a "starts
            // with" test.
            EXPECT_EQ(f.screen.log[1].rfind("Read 0200: Check bytes do not match the data: ", 0), 0u) << f.screen.log[1];
        }
    }
}

// Speed is half a KiB for each block read, divided by the seconds: 65536 blocks are 32768 KiB, and
// over 2.5 s that is 13107.2 KiB/s. It uses the unrounded time, so 0.0004 s prints as 0.000 s and
// still gives 1.5 / 0.0004 = 3750.0. Zero or negative time has no speed, while no blocks in a real
// second is 0.0.
TEST(ScanSummary, Texts)
{
    using mmc::ScanEnd;
    struct Case {
        std::uint64_t address, read, failed, crc;
        double seconds;
        ScanEnd end;
        std::string text;
        std::uint64_t pastEnd = 0; // said only when there were any
    };
    const Case cases[] = {
        {0, 0, 0, 0, 0.0, ScanEnd::stopped,
         "Scan summary: last address 0000, 0 blocks read, 0 failed reads, 0 CRC disagreements, 0.000 s, speed not "
         "measurable, stopped"},
        {0xFFFFFFE00, 65536, 0, 1, 2.5, ScanEnd::cardEnd,
         "Scan summary: last address FFFFFFE00, 65536 blocks read, 4 reads past the end, 0 failed reads, "
         "1 CRC disagreements, 2.500 s, 13107.2 KiB/s, ended at the card's end", 4},
        {0x600, 2, 2, 0, 1.0, ScanEnd::cardEnd,
         "Scan summary: last address 0600, 2 blocks read, 1 read past the end, 2 failed reads, 0 CRC disagreements, "
         "1.000 s, 1.0 KiB/s, ended at the card's end", 1},
        {0x400, 3, 5, 0, 0.0004, ScanEnd::errorLimit,
         "Scan summary: last address 0400, 3 blocks read, 5 failed reads, 0 CRC disagreements, 0.000 s, 3750.0 KiB/s, "
         "ended at the failed-read limit"},
        // A clock that went backwards (an injected one) is no time at all, not a throw.
        {0x400, 3, 5, 0, -1.5, ScanEnd::errorLimit,
         "Scan summary: last address 0400, 3 blocks read, 5 failed reads, 0 CRC disagreements, 0.000 s, speed not "
         "measurable, ended at the failed-read limit"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(mmc::scanSummary({c.read, c.failed, c.crc, c.pastEnd}, c.address, c.seconds, c.end), c.text);
}

// The label up to the first colon is repeated on every fact, so each line can be read alone; a
// later colon, as after 0x5B5, belongs to the fact. In the long row the first line stops at 62
// characters, since adding " 15," would make 66, more than the 64 of a dump line.
TEST(ReportFacts, OneFactALineUnderItsLabelNoneWiderThanADumpLine)
{
    using Lines = std::vector<std::string>;
    struct Case {
        const char* line;
        Lines facts;
    };
    const Case cases[] = {
        {"CID: maker 0x5A, OEM 'MB', serial 0x00C0FFEE", {"CID: maker 0x5A", "CID: OEM 'MB'", "CID: serial 0x00C0FFEE"}},
        // A comma inside quotes (card data) or parentheses is no split.
        {"CID: product 'a, b', made 06/2024", {"CID: product 'a, b'", "CID: made 06/2024"}},
        {"SCR: SD unknown (SD_SPEC 15, SD_SPEC3 1), security none",
         {"SCR: SD unknown (SD_SPEC 15, SD_SPEC3 1)", "SCR: security none"}},
        {"CRC: checked", {"CRC: checked"}},
        {"no label, two facts", {"no label", "two facts"}},
        {"CSD: classes 0x5B5: 0 2 4 5 7 8 10", {"CSD: classes 0x5B5: 0 2 4 5 7 8 10"}},
        // Wider than a dump line: on at a space, indented.
        {"SCR: SD unknown (SD_SPEC 15, SD_SPEC3 1, SD_SPEC4 15, SD_SPECX 15, and more)",
         {"SCR: SD unknown (SD_SPEC 15, SD_SPEC3 1, SD_SPEC4 15, SD_SPECX", "  15, and more)"}},
    };
    for (const auto& c : cases) {
        const Lines facts = mmc::reportFacts(c.line);
        EXPECT_EQ(facts, c.facts) << c.line;
        // Checks the width apart from the expected texts, so a row added with too wide a line
        // fails even if its text matches.
        for (const auto& f : facts)
            EXPECT_LE(f.size(), mmc::kReportWidth) << f;
    }
}
