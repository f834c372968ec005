// Script mode: the step parser, and a run against a card that answers
// whole commands.
#include <gtest/gtest.h>

#include <sstream>

#include "frame_card.h"
#include "mmcbench/cli.h"
#include "mmcbench/crc.h"
#include "mmcbench/mmc.h"
#include "mmcbench/script.h"
#include "mmcbench/text.h"

namespace {

using Kind = mmc::ScriptStep::Kind;

// The expected text is compared to the letter, so the wording of a refusal is part of what the
// parser promises.
TEST(ScriptLine, Parsing)
{
    // Only the fields that belong to the kind are compared. The defaults stand in for the rest, so
    // a skip row needs just two values.
    struct Case {
        std::string line;
        Kind kind;
        std::string text;        // set: box text; invalid: the reason
        mmc::Box box = mmc::Box::Edit2;
        const char* caption = nullptr;
    };
    // The pairs around "set" pin down the spaces: one space ends the box name and whatever follows
    // is the text, so two spaces leave " x" and a trailing one survives. Only a carriage return is
    // dropped from the end. Box names keep their letter case, while captions do not.
    const Case cases[] = {
        {"", Kind::skip, ""},
        {"# press halt", Kind::skip, ""},
        {"\r", Kind::skip, ""},
        {"set Edit4 $01", Kind::set, "$01", mmc::Box::Edit4},
        {"set Edit3 12 ", Kind::set, "12 ", mmc::Box::Edit3},   // trailing space kept
        {"set Edit2  x", Kind::set, " x", mmc::Box::Edit2},     // only one space taken
        {"set Edit5 ", Kind::set, "", mmc::Box::Edit5},
        {"set Edit5", Kind::set, "", mmc::Box::Edit5},
        {"set Edit4 $01\r", Kind::set, "$01", mmc::Box::Edit4},
        {"press read CSD", Kind::press, "", mmc::Box::Edit2, "read CSD"},
        {"press read specific sector", Kind::press, "", mmc::Box::Edit2, "read specific sector"},
        {"press halt", Kind::press, "", mmc::Box::Edit2, "halt"},
        // Captions in any letter case; an unknown one names the nearest, when one is near.
        {"press Read CSD", Kind::press, "", mmc::Box::Edit2, "read CSD"},
        {"press INIT mmc", Kind::press, "", mmc::Box::Edit2, "init MMC"},
        {"press Card Report", Kind::press, "", mmc::Box::Edit2, "card report"},
        {"press read CSD ", Kind::invalid, "unknown button 'read CSD '; did you mean 'read CSD'?"},
        {"press read CDS", Kind::invalid, "unknown button 'read CDS'; did you mean 'read CSD'?"},
        {"press read nxt sector", Kind::invalid, "unknown button 'read nxt sector'; did you mean 'read next sector'?"},
        {"press init", Kind::invalid, "unknown button 'init'"},
        // The Card menu's image items ask the window for a file; a script names it in the step.
        {"press save image...", Kind::invalid, "'save image...' needs a file: use the step 'save FILE'"},
        {"press verify against image...", Kind::invalid,
         "'verify against image...' needs a file: use the step 'verify FILE'"},
        {"press restore image...", Kind::invalid, "'restore image...' needs a file: use the step 'restore FILE'"},
        // The check items are steps of their own.
        {"press check card...", Kind::invalid, "'check card...' is the step 'check' in a script"},
        {"press check card fully...", Kind::invalid, "'check card fully...' is the step 'check full' in a script"},
        {"press card report", Kind::press, "", mmc::Box::Edit2, "card report"},
        {"press", Kind::invalid, "unknown step 'press'"},
        {"set Edit1 x", Kind::invalid, "unknown box 'Edit1'"},
        {"set edit4 x", Kind::invalid, "unknown box 'edit4'"},
        {"click init MMC", Kind::invalid, "unknown step 'click'"},
        {"   \t ", Kind::skip, ""},
        {" press init MMC", Kind::invalid, "a step starts at the beginning of its line"},
    };
    for (const auto& c : cases) {
        const auto step = mmc::parseScriptLine(c.line);
        EXPECT_EQ(step.kind, c.kind) << "'" << c.line << "'";
        if (c.kind == Kind::set) {
            EXPECT_EQ(step.text, c.text) << c.line;
            EXPECT_EQ(step.box, c.box) << c.line;
        }
        // For a refused line the text field carries the reason, which script mode prints after the
        // line number.
        if (c.kind == Kind::invalid) {
            EXPECT_EQ(step.text, c.text) << c.line;
        }
        // A press step points at the button itself, so the caption compared here is the window's
        // own spelling, not the script's.
        if (c.kind == Kind::press) {
            EXPECT_STREQ(step.button->caption, c.caption);
        }
    }
}

// The members are built in the order they are declared. The card needs the port, and the session
// keeps working with both port and screen, so session has to stay below them.
struct ScriptRun {
    // FormCreate runs here because a script starts from a window that already exists; no test
    // calls it again.
    explicit ScriptRun(mmc::test::FrameCard::Reply reply) : card(port, std::move(reply)) { session.FormCreate(); }
    // Output collects in out and err over the life of the object, so a second run would append to
    // the first one's text.
    int run(const std::string& script)
    {
        std::istringstream in(script);
        return mmc::runScript(session, screen, in, out, err);
    }
    mmc::test::ScriptedPort port;
    mmc::test::FrameCard card;
    mmc::ScreenModel screen;
    mmc::Session session{port, screen};
    std::ostringstream out, err;
};

// An MMC: CMD55 illegal; the CMD9 for its block length finds 512 bytes;
// every other command answered 0x00.
std::vector<std::uint8_t> anMmc(std::uint8_t index)
{
    // 0x04 is the illegal command bit of R1. Refusing CMD55 is how this card shows that it is no
    // SD card.
    if (index == mmc::cmd::APP_CMD)
        return {0x04};
    if (index != mmc::cmd::SEND_CSD)
        return {0x00};
    std::vector<std::uint8_t> csd(16, 0x00);
    // The field holds a power of two: 9 means 2^9 = 512 bytes.
    csd[5] = 9; // READ_BL_LEN
    // The register's last byte is the CRC7 of the 15 bytes before it, moved up one bit, with the
    // end bit set to 1. It has to be computed after csd[5] is set, or the checksum would not
    // match.
    csd[15] = static_cast<std::uint8_t>(mmc::crc7(csd.data(), 15) << 1 | 1);
    const std::uint16_t crc = mmc::crc16(csd.data(), 16);
    // A register read answers like a block read: R1 first, then the start token 0xFE, the 16
    // bytes, and the CRC16 with its high byte first.
    std::vector<std::uint8_t> out{0x00, 0xFE};
    out.insert(out.end(), csd.begin(), csd.end());
    out.insert(out.end(), {static_cast<std::uint8_t>(crc >> 8), static_cast<std::uint8_t>(crc)});
    return out;
}

TEST(Script, PrintsTheScreenAfterEachPress)
{
    ScriptRun r([](std::uint8_t index, std::uint32_t) { return anMmc(index); });
    // The comment line and the empty line print nothing, and neither do the set steps; only the
    // two presses show up in the output.
    EXPECT_EQ(r.run("# start the card\n\nset Edit4 $01\npress init MMC\npress clear memo\n"), 0);
    // The second screen has no log line because the press emptied the memo, while the boxes keep
    // their values.
    EXPECT_EQ(r.out.str(),
              "press: init MMC\n"
              "log: MMC initialized, CRC on\n"
              "status: Edit1\n"
              "Edit5: $00\nEdit4: $01\nEdit3: $00\nEdit2: $00\n"
              "press: clear memo\n"
              "status: Edit1\n"
              "Edit5: $00\nEdit4: $01\nEdit3: $00\nEdit2: $00\n");
    EXPECT_EQ(r.err.str(), "");
    // Edit4 supplies bits 16 to 23 of the address, so $01 gives 0x01 << 16 = 0x10000.
    EXPECT_EQ(r.session.cardAddress(), 0x10000u);
}

TEST(Script, ConversionErrorIsPrintedAndTheScriptGoesOn)
{
    ScriptRun r([](std::uint8_t index, std::uint32_t) { return anMmc(index); });
    // The space after Edit4 ends the box name, so the box is set to an empty text, which cannot be
    // converted to a number.
    EXPECT_EQ(r.run("set Edit4 \npress init MMC\npress clear memo\n"), 0);
    const std::string out = r.out.str();
    // The error comes before the log line, and the log line still follows: the failed conversion
    // does not stop the start-up, and the run's code stays 0.
    EXPECT_NE(out.find("press: init MMC\nerror: '' is not a valid integer value.\nlog: MMC initialized, CRC on\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("press: clear memo\n"), std::string::npos);
}

TEST(Script, StopsWithCode2OnABadLineAndNamesIt)
{
    ScriptRun r([](std::uint8_t, std::uint32_t) { return std::vector<std::uint8_t>{0x00}; });
    EXPECT_EQ(r.run("press clear memo\n\npress open door\npress clear memo\n"), 2);
    EXPECT_EQ(r.err.str(), "script line 3: unknown button 'open door'\n");
    EXPECT_EQ(r.out.str().find("press: clear memo"), r.out.str().rfind("press: clear memo")) << "nothing after the bad line ran";
}

TEST(Script, CardBytesReachTheTerminalAsControlPicturesOneCharacterEach)
{
    // Every byte its offset: 21..31 and 127 are dumped as characters.
    ScriptRun r([](std::uint8_t index, std::uint32_t) {
        // Command 17 is the single block read. Everything else, the CSD read included, goes to the
        // usual MMC so that start-up succeeds.
        return index == 17 ? mmc::test::goodBlock() : anMmc(index);
    });
    ASSERT_EQ(r.run("press init MMC\npress read specific sector\n"), 0);
    const std::string out = r.out.str();
    EXPECT_EQ(out.find('\x1B'), std::string::npos) << "no ESC reaches the terminal";
    EXPECT_EQ(out.find('\x7F'), std::string::npos);
    // Builds the first dump line as the terminal should get it. Each line covers 32 bytes: 0 to 20
    // come as two hex digits, 21 to 31 as a space and one character.
    std::string first = "log: ";
    for (unsigned b = 0; b < 21; ++b)
        first += mmc::IntToHex(b, 2);
    // A control picture is U+2400 plus the byte, and its last UTF-8 byte is 0x80 plus the byte.
    // For 21 that is 0x95, which makes E2 90 95, or U+2415.
    for (int b = 21; b < 32; ++b)
        first += " \xE2\x90" + std::string(1, static_cast<char>(0x80 + b)); // U+2415 .. U+241F
    EXPECT_NE(out.find(first + "\n"), std::string::npos) << out;
    // The fourth line holds bytes 96 to 127, so it closes with 126, a plain tilde, and then 127.
    EXPECT_NE(out.find(" ~ \xE2\x90\xA1\n"), std::string::npos) << "127 as U+2421 ends the fourth line";
    // The session's own line keeps the byte: only the printing changes it.
    EXPECT_EQ(r.screen.log[1].substr(42, 2), " \x15");
}

TEST(Script, TerminalSafeTable)
{
    struct Case {
        std::string in, out;
    };
    // The NUL row gives its length because a plain literal would end at the NUL and test an empty
    // string. DEL has a row of its own since its picture, U+2421, does not follow the U+2400 plus
    // byte rule.
    const Case cases[] = {
        {"plain text 0-9 ~", "plain text 0-9 ~"},
        {std::string("\0", 1), "\xE2\x90\x80"},              // U+2400
        {"a\x1B[2Jb", "a\xE2\x90\x9B[2Jb"},                 // ESC: U+241B
        {"\t\r\n", "\xE2\x90\x89\xE2\x90\x8D\xE2\x90\x8A"},
        {"\x7F", "\xE2\x90\xA1"},                          // DEL: U+2421
        {"caf\xC3\xA9", "caf\xC3\xA9"},                     // UTF-8 passes as it is
    };
    for (const auto& c : cases)
        EXPECT_EQ(mmc::terminalSafe(c.in), c.out) << c.in;
}

// Neither the halt nor the step after it leaves any output, and no command frame has reached the
// card.
TEST(Script, HaltEndsTheScriptWithCode0)
{
    ScriptRun r([](std::uint8_t, std::uint32_t) { return std::vector<std::uint8_t>{0x00}; });
    EXPECT_EQ(r.run("press halt\npress init MMC\n"), 0);
    EXPECT_EQ(r.out.str(), "");
    EXPECT_TRUE(r.card.frames.empty());
}

TEST(CommandLine, Options)
{
    // The second argument is the port named by the environment. The option on the command line
    // wins over it, so "io" must not show up. Both ways of giving a value, after a space and after
    // an equals sign, are used here.
    const auto o = mmc::parseCommandLine({"--port", "sim,nocard", "--script=-", "--trace", "t.vcd"}, "io");
    EXPECT_EQ(o.port, "sim,nocard");
    EXPECT_EQ(o.script, "-");
    EXPECT_EQ(o.trace, "t.vcd");
    EXPECT_EQ(mmc::parseCommandLine({}, "sim").port, "sim") << "the environment names the port";
    EXPECT_EQ(mmc::parseCommandLine({}, nullptr).port, "ppdev:/dev/parport0");
    // An empty environment value counts as none and falls back to the default port, just as a null
    // pointer does.
    EXPECT_EQ(mmc::parseCommandLine({}, "").port, "ppdev:/dev/parport0");
    EXPECT_TRUE(mmc::parseCommandLine({"--help"}, nullptr).help);
    EXPECT_TRUE(mmc::parseCommandLine({"--version"}, nullptr).version);
    for (const std::vector<std::string>& bad : {std::vector<std::string>{"--port"}, {"--bogus"}, {"--script"}, {"x"}})
        EXPECT_THROW(mmc::parseCommandLine(bad, nullptr), mmc::UsageError) << bad[0];
}

TEST(CommandLine, PressTakesCaptionsSeparatedBySemicolons)
{
    using Captions = std::vector<std::string>;
    struct Case {
        std::vector<std::string> args;
        Captions press; // empty with refused set: a UsageError naming it
        const char* refused = nullptr;
    };
    // Empty parts between semicolons are dropped, but spaces are not trimmed, so " halt" is
    // refused. One bad caption refuses the whole list, even when good ones stand before it.
    const Case cases[] = {
        {{"--press", "init MMC;read specific sector;halt"}, {"init MMC", "read specific sector", "halt"}},
        {{"--press=read continuous;stop"}, {"read continuous", "stop"}}, // the scan's caption while it runs
        {{"--press", ";write a sector;;"}, {"write a sector"}},
        {{"--press", ""}, {}},
        // Any letter case, handed on as the window spells it.
        {{"--press", "INIT mmc;Read Continuous;STOP;Halt"}, {"init MMC", "read continuous", "stop", "halt"}},
        {{"--press", "init MMC; halt"}, {}, "' halt', which no button has as its caption; did you mean 'halt'?"},
        {{"--press", "read CDS"}, {}, "did you mean 'read CSD'?"},
        {{"--press", "read CSD;read everything;halt"}, {}, "'read everything'"},
        {{"--press", "init MMC;save image..."}, {},
         "names 'save image...', which needs a file; use --save FILE, or the script step save FILE."},
        {{"--press", "verify against image..."}, {}, "use --verify FILE, or the script step verify FILE."},
        {{"--press", "init MMC;restore image...;halt"}, {}, "use --restore FILE, or the script step restore FILE."},
        {{"--press"}, {}, "needs a value"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.back());
        if (!c.refused) {
            EXPECT_EQ(mmc::parseCommandLine(c.args, nullptr).press, c.press);
            continue;
        }
        // A plain try block is used rather than EXPECT_THROW because the message has to be
        // searched as well.
        try {
            mmc::parseCommandLine(c.args, nullptr);
            ADD_FAILURE() << "accepted";
        } catch (const mmc::UsageError& e) {
            EXPECT_NE(std::string(e.what()).find(c.refused), std::string::npos) << e.what();
        }
    }
    EXPECT_TRUE(mmc::parseCommandLine({}, nullptr).press.empty());
}

TEST(CommandLine, HelpNamesPressAndTheLargestNac)
{
    const std::string help = mmc::usageText("mmc-bench");
    EXPECT_NE(help.find("--press \"CAPTION;CAPTION;...\""), std::string::npos) << help;
    const auto nac = help.find("nac=N ");
    ASSERT_NE(nac, std::string::npos) << help;
    // The search starts at the nac entry, so the same words earlier in the help would not satisfy
    // it.
    EXPECT_NE(help.find("1000 to 4294967295: never", nac), std::string::npos) << help;
    EXPECT_NO_THROW(mmc::openPort("sim,nac=4294967295", "")) << "the largest the help names is taken";
    // 4294967296 is 2^32, one more than 32 bits can hold. It has to be refused rather than wrap
    // round to 0.
    EXPECT_THROW(mmc::openPort("sim,nac=4294967296", ""), mmc::PortError);
}

} // namespace
