// The one reader of NAME[:POSITIONAL][,key=value...]: splitting, the shared
// refusals, rates with K and M, and setting one option in a port text.
#include <gtest/gtest.h>

#include <string>

#include "mmcbench/port.h"
#include "mmcbench/port_options.h"

namespace {

// The second field is the value's form, and an empty one makes the option a flag: quiet=1 is
// refused, and so is speed without '='. The refusal for an unknown option lists the rows in this
// order.
constexpr mmc::PortOption kOptions[] = {
    {"speed", "HZ", "10M", "clock"},
    {"mode", "A|B", "", "a word"},
    {"quiet", "", "", "a flag"},
};

// "positional|key=value|key=value", or the refusal's sentence.
std::string parsed(std::string_view rest, std::span<const mmc::PortOption> options = kOptions)
{
    // Only a PortError becomes text, so another exception would escape and fail the test.
    try {
        const mmc::PortArgs args = mmc::parsePortArgs("demo", "demo[:X][,OPTION...]", rest, options);
        // A missing positional part prints as "-" and an empty one as "[]", which keeps "" and ":"
        // apart.
        std::string out = args.positional ? "[" + *args.positional + "]" : "-";
        // The '=' depends on the option's form, not on the value given, so ",speed=" prints as
        // "speed=" and a flag as its bare key.
        for (const auto& g : args.given)
            out += "|" + std::string(g.option->key) + (g.option->value.empty() ? "" : "=" + g.value);
        return out;
    } catch (const mmc::PortError& e) {
        return e.what();
    }
}

TEST(PortOptions, SplitsThePositionalPartAndTheOptionsInTheirOrder)
{
    // With options in the table, the first comma ends the positional part: ":dev,speed=1M" splits
    // into "dev" and one option. The order is the one written, not the table's, as the row that
    // starts with quiet shows.
    const std::pair<const char*, const char*> cases[] = {
        {"", "-"},
        {":", "[]"}, // the port itself says whether an empty part will do
        {":dev", "[dev]"},
        {":s:0403:6014:A1", "[s:0403:6014:A1]"}, // colons stay in the positional part
        {":dev,speed=1M", "[dev]|speed=1M"},
        {",quiet,mode=B,speed=5", "-|quiet|mode=B|speed=5"},
        {",speed=", "-|speed="}, // an empty value is the converter's to refuse
    };
    for (const auto& [rest, want] : cases)
        EXPECT_EQ(parsed(rest), want) << "rest '" << rest << "'";
}

TEST(PortOptions, APortWithoutOptionsKeepsCommasInItsPositionalPart)
{
    // An empty table means that a comma separates nothing, so a list of numbers survives whole. A
    // leading comma is then no valid start, and the refusal names only ':'.
    EXPECT_EQ(parsed(":0:8,10,11,9", {}), "[0:8,10,11,9]");
    EXPECT_EQ(parsed(",8", {}), "The demo port is written demo[:X][,OPTION...]; ',8' does not start with ':'.");
}

TEST(PortOptions, EveryPortRefusesWithTheSameSentences)
{
    // A repeat is refused even when it is not adjacent and gives the same value, as with mode=A.
    // Keys are matched with their case, and an unknown entry is quoted whole, value included. A
    // lone, doubled or trailing comma counts as an empty entry.
    const std::pair<const char*, const char*> cases[] = {
        {",speed=1,speed=2", "The demo option speed is given twice."},
        {",quiet,quiet", "The demo option quiet is given twice."},
        {",mode=A,speed=1,mode=A", "The demo option mode is given twice."},
        {",Speed=1", "Unknown demo option 'Speed=1'; the options are speed=HZ, mode=A|B, quiet."},
        {",bogus", "Unknown demo option 'bogus'; the options are speed=HZ, mode=A|B, quiet."},
        {",=1", "Unknown demo option '=1'; the options are speed=HZ, mode=A|B, quiet."},
        {",quiet=1", "The demo option quiet takes no value."},
        {",speed", "The demo option speed needs a value after '='."},
        {",", "The demo options have an empty entry; separate options by single commas."},
        {":dev,,quiet", "The demo options have an empty entry; separate options by single commas."},
        {",quiet,", "The demo options have an empty entry; separate options by single commas."},
        {"x", "The demo port is written demo[:X][,OPTION...]; 'x' does not start with ':' or ','."},
    };
    for (const auto& [rest, want] : cases)
        EXPECT_EQ(parsed(rest), want) << "rest '" << rest << "'";
}

TEST(PortOptions, RatesTakeKAndMAsSiUnits)
{
    struct Case {
        const char* text;
        std::optional<std::uint32_t> hz;
    };
    // The fraction is scaled exactly: 1.000001M is 1,000,001 Hz, while 1.0000001M would be
    // 1,000,000.1 and is refused rather than rounded. The range is checked after scaling: 4294967K
    // is 4,294,967,000 and fits under 4,294,967,295, but 4294968K does not. K may be in either
    // case, M may not.
    const Case cases[] = {
        {"400000", 400'000},
        {"400K", 400'000},
        {"400k", 400'000},
        {"30M", 30'000'000},
        {"12.5M", 12'500'000},
        {"1.000001M", 1'000'001},
        {"0.5K", 500},
        {"0", 0},
        {"4294967295", 4'294'967'295u},
        {"4294967K", 4'294'967'000u},
        {"4294968K", std::nullopt},   // past 32 bits
        {"4295M", std::nullopt},      // past 32 bits
        {"4294967296", std::nullopt}, // past 32 bits
        {"99999999999", std::nullopt},
        {"1.0000001M", std::nullopt}, // finer than a whole Hz
        {"1.5", std::nullopt},        // a point needs a unit
        {"1.M", std::nullopt},
        {".5M", std::nullopt},
        {"M", std::nullopt},
        {"", std::nullopt},
        {"10m", std::nullopt}, // milli is no clock
        {"10G", std::nullopt},
        {"10 M", std::nullopt},
        {"-1", std::nullopt},
        {"+5", std::nullopt},
        {"0x10", std::nullopt},
        {"1,5M", std::nullopt},
    };
    // A refusal is an empty optional, not an exception. Since "0" is accepted as the value 0, a
    // caller has to test for presence and not for a nonzero rate.
    for (const Case& c : cases)
        EXPECT_EQ(mmc::parseHertz(c.text), c.hz) << "'" << c.text << "'";
}

TEST(PortOptions, ABadRateIsRefusedWithTheFormsThatWork)
{
    try {
        mmc::hertzOption("demo", "speed", "fast");
        // Without this line a rate that is wrongly accepted would leave the test green, because
        // the check sits in the catch block.
        ADD_FAILURE() << "accepted";
    } catch (const mmc::PortError& e) {
        EXPECT_STREQ(e.what(), "The demo option speed needs a rate in Hz, plain or with K or M (400K, 12.5M, 30M), "
                               "not 'fast'.");
    }
}

// speed= takes a rate or the one word auto; anything else is refused with
// both forms named.
TEST(PortOptions, SpeedIsARateOrAuto)
{
    struct Case {
        const char* text;
        mmc::SpeedChoice want; // ignored when refused
        bool refused;
    };
    // The word auto gives a rate of 0 with the flag set, and a number gives the rate with the flag
    // clear. The comparison is with the whole text, so "auto," and "automatic" fail.
    const Case cases[] = {
        {"auto", {0, true}, false},
        {"30M", {30'000'000, false}, false},
        {"400K", {400'000, false}, false},
        {"Auto", {}, true}, // the word as written, no other case
        {"auto,", {}, true},
        {"automatic", {}, true},
        {"", {}, true},
    };
    for (const Case& c : cases) {
        // A row may end in either branch, and each branch checks the refused flag, so both a wrong
        // acceptance and a wrong refusal are reported.
        try {
            const mmc::SpeedChoice got = mmc::speedOption("demo", c.text);
            EXPECT_FALSE(c.refused) << "'" << c.text << "' accepted";
            EXPECT_EQ(got, c.want) << "'" << c.text << "'";
        } catch (const mmc::PortError& e) {
            EXPECT_TRUE(c.refused) << "'" << c.text << "': " << e.what();
            // The same sentence as for a plain rate, with ", or auto" put in before the quoted
            // text.
            EXPECT_EQ(std::string(e.what()), "The demo option speed needs a rate in Hz, plain or with K or M (400K, "
                                             "12.5M, 30M), or auto, not '" + std::string(c.text) + "'.");
        }
    }
}

TEST(PortOptions, WithOptionReplacesTheKeyOrAddsIt)
{
    // An existing key is replaced where it stands, so cs=8 stays behind speed; a new one goes to
    // the end. The key is compared whole, which leaves speeds=1 alone. The search starts after the
    // first comma, so "speed=1.img" in the positional part is not touched and the option is added.
    const std::pair<const char*, const char*> cases[] = {
        {"spidev", "spidev,speed=30M"},
        {"spidev:0.1", "spidev:0.1,speed=30M"},
        {"spidev:0.1,cs=8", "spidev:0.1,cs=8,speed=30M"},
        {"spidev:0.1,speed=1M,cs=8", "spidev:0.1,speed=30M,cs=8"},
        {"sim,via=spi,speeds=1,speed=2", "sim,via=spi,speeds=1,speed=30M"}, // another key that starts alike
        {"sim:speed=1.img,via=spi", "sim:speed=1.img,via=spi,speed=30M"},   // the positional part is no option
    };
    for (const auto& [text, want] : cases)
        EXPECT_EQ(mmc::withOption(text, "speed", "30M"), want) << text;
}

} // namespace
