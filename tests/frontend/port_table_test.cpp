// The program's table of port backends: the README and --help name the same
// backends, and the --port texts are read through it.
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "built_rows.h"
#include "mmcbench/cli.h"
#include "mmcbench/port_choice.h"

namespace {

// Checks the program's table of port backends against what users read, the README and the usage
// text, and against the port texts they may type. tableForms supplies the built rows in table
// order, and readmeForms supplies those of the full build. Expectations are written for the full
// build and filtered with rowLeftOut or portLeftOut, so they also hold where some backends are not
// built. Port texts go through parsePort, which only reads them; the one result that is called to
// open a port is a simulated card, so no hardware is needed.
std::vector<std::string> tableForms()
{
    std::vector<std::string> forms;
    for (const auto& row : mmc::portBackends())
        forms.emplace_back(row.form);
    return forms;
}

// The first column of the README's table under "## Choosing the port",
// without its backticks and with Markdown's \| read as |: every row of the
// full build.
std::vector<std::string> readmeForms()
{
    std::ifstream readme(std::string(MMC_SOURCE_DIR) + "/README.md");
    std::vector<std::string> forms;
    bool inSection = false;
    for (std::string line; std::getline(readme, line);) {
        // Each second-level heading sets the flag anew, so tables in other sections are ignored.
        if (line.starts_with("## "))
            inSection = line == "## Choosing the port";
        else if (inSection && line.starts_with("| `")) {
            // The form starts at index 3, just after "| `", and ends at the next backtick; later
            // columns are not looked at.
            const auto end = line.find('`', 3);
            std::string form = line.substr(3, end - 3);
            // Erasing the backslash leaves at on the bar itself, so the search goes on from there:
            // "HZ\|auto" becomes "HZ|auto".
            for (auto at = form.find("\\|"); at != std::string::npos; at = form.find("\\|", at))
                form.erase(at, 1);
            forms.push_back(form);
        }
    }
    return forms;
}

TEST(PortBackends, ReadmeTableNamesTheSameBackends)
{
    const auto readme = readmeForms();
    // Stops here when the README cannot be read or its heading has changed, instead of comparing
    // an empty list with the table.
    ASSERT_FALSE(readme.empty()) << "no port table in " MMC_SOURCE_DIR "/README.md";
    std::vector<std::string> built;
    for (const std::string& form : readme)
        if (!mmc::test::rowLeftOut(mmc::test::schemeOf(form)))
            built.push_back(form);
    // Compares whole vectors, so the README rows must also be in the same order as the table.
    EXPECT_EQ(built, tableForms());
}

TEST(PortBackends, HelpListsEveryBackendInTableOrder)
{
    const std::string usage = mmc::usageText("mmc-bench");
    std::size_t at = 0;
    for (const auto& row : mmc::portBackends()) {
        SCOPED_TRACE(std::string(row.form));
        // The search starts where the last match was found and never goes back, which is what
        // makes the order count.
        at = usage.find(row.form, at);
        // Must be an ASSERT: the lines below use at as an index into usage, and npos would not be
        // one.
        ASSERT_NE(at, std::string::npos) << usage;
        at += row.form.size();
        // The form has to end here; otherwise a form that merely begins a longer one in the usage
        // text would pass.
        EXPECT_TRUE(usage[at] == ' ' || usage[at] == '\n') << usage;
        // Help may span several lines. Each is looked for with its line end but without what
        // stands before it, so the usage text is free to indent.
        std::istringstream help{std::string(row.help)};
        for (std::string line; std::getline(help, line);) {
            at = usage.find(line + '\n', at);
            ASSERT_NE(at, std::string::npos) << line << "\n" << usage;
        }
    }
}

TEST(PortBackends, AcceptedTextsGoToTheirBackend)
{
    struct Case {
        const char* text;
        const char* scheme;
    };
    // Includes texts whose tail holds the separators again, such as a second colon in a device
    // path or commas between line numbers, which must not change the row chosen.
    const Case cases[] = {
        {"ppdev", "ppdev"},
        {"ppdev:/dev/a:b", "ppdev"},
        {"io", "io"},
        {"io:0x278", "io"},
        {"gpio", "gpio"},
        {"gpio:4", "gpio"},
        {"gpio:/dev/gpiochip1:5,6,13,19", "gpio"},
        {"spidev", "spidev"},
        {"spidev:0.1,cs=8,speed=20000000", "spidev"},
        {"ch341a", "ch341a"},
        {"ch341a:1:7", "ch341a"},
        {"sim", "sim"},
        {"sim:card.img,size=64M,nocard", "sim"},
        {"sim,busy=3", "sim"},
        {"ftdi", "ftdi"},
        {"ftdi:i:0x0403:0x6010,interface=B,speed=10000000", "ftdi"},
    };
    for (const Case& c : cases) {
        if (mmc::test::portLeftOut(c.text))
            continue;
        SCOPED_TRACE(c.text);
        // Choosing the row and reading the rest of the text are checked apart: findBackend must
        // name the right scheme, then parsePort must accept the whole text.
        EXPECT_EQ(mmc::findBackend(mmc::portBackends(), c.text).backend->scheme, c.scheme);
        EXPECT_TRUE(mmc::parsePort(mmc::portBackends(), c.text)); // read, not opened
    }
}

TEST(PortBackends, RefusedTextsNameTheForms)
{
    struct Case {
        const char* text;
        const char* why;
    };
    // The first seven texts match no row: the scheme is case-sensitive, must be whole ("gpiochip0"
    // is not gpio) and must be followed by a separator that row allows. The others reach their row
    // and fail on its own rules; 0x379, for example, is 889, one more than a multiple of 4.
    const Case cases[] = {
        {"", "is not a port this program knows"},
        {"lpt1", "is not a port this program knows"},
        {"PPDEV", "is not a port this program knows"},
        {"simulator", "is not a port this program knows"},
        {"gpiochip0", "is not a port this program knows"},
        {"ppdev,/dev/parport0", "is not a port this program knows"},
        {"gpio,8,10,11,9", "is not a port this program knows"},
        {"ppdev:", "names no device after the colon"},
        {"io:", "has no number as its base"},
        {"io:378h", "has no number as its base"},
        {"io:0x379", "has a base that is not a multiple of 4 from 0x100 to 0xFFFC"},
        {"gpio:", "names no chip or lines after the colon"},
        {"gpio::8,10,11,9", "names no chip before its lines"},
        {"gpio:0:8,10,11", "does not give its lines as four line numbers CS,MOSI,CLK,MISO"},
        {"spidev:", "names no device after the colon"},
        {"ftdi:", "names its device in a form libftdi does not know"},
        {"ch341a:", "does not give the programmer as BUS:ADDR, two decimal numbers as lsusb shows them"},
        {"ch341a:1", "does not give the programmer as BUS:ADDR, two decimal numbers as lsusb shows them"},
        {"ch341a:1:256", "does not give the programmer as BUS:ADDR, two decimal numbers as lsusb shows them"},
    };
    // The forms of the full build's rows; the sentence names the built ones.
    const char* const forms[] = {"ppdev[:DEVICE]",
                                 "io[:BASE]",
                                 "gpio[:CHIP][:CS,MOSI,CLK,MISO]",
                                 "spidev[:DEVICE][,cs=[CHIP:]LINE][,speed=HZ|auto]",
                                 "ftdi[:DEVICE][,interface=A|B|C|D][,speed=HZ|auto]",
                                 "ch341a[:BUS:ADDR]",
                                 "sim[:IMAGE][,OPTION...]"};
    std::vector<std::string> built;
    for (const char* form : forms)
        if (!mmc::test::rowLeftOut(mmc::test::schemeOf(form)))
            built.emplace_back(form);
    std::string use = "; use ";
    // Joins the built forms as the message does: with ppdev, io and sim built, it reads "; use
    // ppdev[:DEVICE], io[:BASE] or sim[:IMAGE][,OPTION...]." A single form gets no separator.
    for (std::size_t i = 0; i < built.size(); ++i)
        use += (i == 0 ? "" : i + 1 == built.size() ? " or " : ", ") + built[i];
    use += ".";
    for (const Case& c : cases) {
        // Where its row is left out, the text names no port this build knows.
        if (std::string_view(c.why) != "is not a port this program knows" &&
            mmc::test::rowLeftOut(mmc::test::schemeOf(c.text)))
            continue;
        // Stays empty if the text is accepted, and then both checks below fail.
        std::string message;
        try {
            mmc::parsePort(mmc::portBackends(), c.text);
        } catch (const mmc::PortError& e) {
            message = e.what();
        }
        SCOPED_TRACE(std::string("'") + c.text + "' gave: " + message);
        // Position 0 means the message starts with this sentence. The end is checked separately,
        // so wording between the two is left free.
        EXPECT_EQ(message.find(std::string("Port '") + c.text + "' " + c.why), 0u);
        EXPECT_TRUE(message.ends_with(use)) << use;
    }
}

} // namespace

namespace {

// The shared parser under every port that has options: one wording.
TEST(PortBackends, EveryPortRefusesAnUnknownOrRepeatedOptionInTheSameWords)
{
    struct Case {
        const char* text;
        const char* sentence;
    };
    // A repeated option is refused even when both values are good. An unknown option is quoted
    // whole, as 'mode=3', while a bad value is quoted without its key. speed=0 is a readable
    // number and so gets the sentence about the minimum instead of the one about the form.
    const Case cases[] = {
        {"spidev,speed=1M,speed=2M", "The spidev option speed is given twice."},
        {"ftdi,speed=1M,speed=2M", "The ftdi option speed is given twice."},
        {"sim,via=spi,speed=1M,speed=2M", "The sim option speed is given twice."},
        {"spidev,mode=3", "Unknown spidev option 'mode=3'; the options are cs=[CHIP:]LINE, speed=HZ|auto."},
        {"ftdi,mode=3", "Unknown ftdi option 'mode=3'; the options are interface=A|B|C|D, speed=HZ|auto."},
        {"ftdi,interface=E", "The ftdi option interface needs A, B, C or D, not 'E'."},
        {"spidev,cs=x", "The spidev option cs needs a line number, optionally after CHIP:, not 'x'."},
        {"ftdi,speed=fast", "The ftdi option speed needs a rate in Hz, plain or with K or M (400K, 12.5M, 30M), "
                            "or auto, not 'fast'."},
        {"sim,via=spi,speed=fast", "The sim option speed needs a rate in Hz, plain or with K or M (400K, 12.5M, 30M), "
                                   "or auto, not 'fast'."},
        {"sim,via=spi,speed=0", "The sim option speed needs a rate of at least 1 Hz, not '0'."},
    };
    for (const Case& c : cases) {
        if (mmc::test::portLeftOut(c.text))
            continue;
        std::string message;
        try {
            mmc::parsePort(mmc::portBackends(), c.text);
        } catch (const mmc::PortError& e) {
            message = e.what();
        }
        EXPECT_EQ(message, c.sentence) << c.text;
    }
    // The unknown-option sentence of the sim lists its forms the same way.
    try {
        mmc::parsePort(mmc::portBackends(), "sim,mode=3");
        // Without this, an accepted text would skip the catch block and the test would pass with
        // nothing checked.
        ADD_FAILURE() << "sim,mode=3 accepted";
    } catch (const mmc::PortError& e) {
        // Only the start is compared, up to the first option, so options added later in the list
        // do not break the test.
        EXPECT_EQ(std::string(e.what()).find("Unknown sim option 'mode=3'; the options are card="), 0u) << e.what();
    }
}

TEST(PortBackends, SpeedsTakeUnitSuffixes)
{
    for (const char* text : {"spidev,speed=30M", "spidev,speed=400K", "ftdi,speed=12.5M", "sim,via=spi,speed=30M"})
        if (!mmc::test::portLeftOut(text)) {
            EXPECT_TRUE(mmc::parsePort(mmc::portBackends(), text)) << text;
        }
    // The second pair of parentheses calls what parsePort returned, and this opens the port. With
    // via=spi the result must carry a transport.
    const auto opened = mmc::parsePort(mmc::portBackends(), "sim,via=spi,speed=400K")();
    ASSERT_TRUE(opened.transport);
}

// Each row is whole: a form, help, a list call (io ports alone cannot be
// found) and options exactly where the text may go on with ','.
TEST(PortBackends, EveryRowIsComplete)
{
    std::set<std::string_view> schemes;
    for (const mmc::Backend& row : mmc::portBackends()) {
        SCOPED_TRACE(std::string(row.scheme));
        // insert reports false in second when the scheme is already in the set.
        EXPECT_TRUE(schemes.insert(row.scheme).second) << "scheme twice";
        EXPECT_FALSE(row.form.empty());
        EXPECT_FALSE(row.help.empty());
        EXPECT_TRUE(row.parse);
        // Comparing the two truth values checks both directions: io must have no list call, and
        // every other row must have one.
        EXPECT_EQ(row.list == nullptr, row.scheme == "io");
        const bool commas = row.after.find(',') != std::string_view::npos;
        // Also works both ways: options without a comma in after could not be typed, and a comma
        // without options would lead nowhere.
        EXPECT_EQ(row.options != nullptr, commas);
        if (row.options) {
            for (const mmc::PortOption& option : row.options()) {
                EXPECT_FALSE(option.key.empty());
                EXPECT_FALSE(option.help.empty()) << option.key;
            }
        }
    }
}

} // namespace
