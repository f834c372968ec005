// The --port text: the walk over a table of backends, and each hardware
// backend's reading of what follows its scheme.
#include <gtest/gtest.h>

#include <string>

#include "fake_device.h"
#include "mmcbench/gpio.h"
#include "mmcbench/parport.h"
#include "mmcbench/port.h"
#include "mmcbench/port_choice.h"

namespace {

// Shared by all the rows, and kept from the last parse that ran. A text whose scheme is refused
// leaves it as it was, so read it only after an accepted text.
std::string lastRest; // what the test rows' parse was given

// A plain function, since the rows of a constexpr table cannot carry a lambda that captures a
// test's variables.
mmc::PortOpener keepRest(std::string_view rest)
{
    lastRest = std::string(rest);
    // Only a fragment of a sentence: parsePort puts the port text before it and the known forms
    // after it.
    if (rest == ":bad")
        throw mmc::PortTextError{"has a bad value"};
    // A whole sentence, which must reach the caller unchanged.
    if (rest == ":own")
        throw mmc::PortError("A sentence of its own.");
    // Parsing only returns the opener; these tests never call it.
    return [] { return mmc::OpenedPort{}; };
}

// "ab" is a prefix of "abc", so a search that stops at the first matching start would pick the
// wrong row. The second field holds the characters that may follow the scheme: only z allows a
// comma.
constexpr mmc::Backend kTable[] = {
    {"ab", ":", "ab[:X]", "", keepRest, nullptr, nullptr},
    {"abc", ":", "abc[:Y]", "", keepRest, nullptr, nullptr},
    {"z", ":,", "z[:Z][,W]", "", keepRest, nullptr, nullptr},
};

// The message of the PortError, or "" when the text is accepted.
std::string refusal(std::string_view text)
{
    return fakes::refusal([&] { mmc::parsePort(kTable, text); });
}

TEST(PortTable, SchemeEndsAtTheEndOrAtAnAllowedSeparator)
{
    struct Case {
        const char* text;
        const char* scheme; // nullptr: refused
        const char* rest;
    };
    // The separator stays in the rest, so the row's parser can tell "ab" from "ab:". "ab,x" is
    // refused because that row allows only a colon, while "z,w" passes. Case and leading blanks
    // count.
    const Case cases[] = {
        {"ab", "ab", ""},       {"ab:", "ab", ":"},   {"ab:x:y", "ab", ":x:y"}, {"abc", "abc", ""},
        {"abc:1", "abc", ":1"}, {"z,w", "z", ",w"},   {"z:a,b", "z", ":a,b"},   {"ab,x", nullptr, ""},
        {"abd", nullptr, ""},   {"a", nullptr, ""},   {"", nullptr, ""},        {"AB", nullptr, ""},
        {"zz", nullptr, ""},    {" ab", nullptr, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("'") + c.text + "'");
        // The refused rows stop here, because the code below uses match.backend without a check.
        if (!c.scheme) {
            EXPECT_EQ(refusal(c.text), std::string("Port '") + c.text +
                                           "' is not a port this program knows; use ab[:X], abc[:Y] or z[:Z][,W].");
            continue;
        }
        const mmc::BackendMatch match = mmc::findBackend(kTable, c.text);
        EXPECT_EQ(match.backend->scheme, c.scheme);
        EXPECT_EQ(match.rest, c.rest);
        // This call also runs keepRest, which sets lastRest, so it has to come before the next
        // check.
        EXPECT_EQ(refusal(c.text), "");
        EXPECT_EQ(lastRest, c.rest);
    }
}

TEST(PortTable, RowRefusalsBecomeOneSentence)
{
    // Built from the text, the fragment " has a bad value" and the forms of the whole table, not
    // just of the row that refused.
    EXPECT_EQ(refusal("abc:bad"), "Port 'abc:bad' has a bad value; use ab[:X], abc[:Y] or z[:Z][,W].");
    EXPECT_EQ(refusal("z:own"), "A sentence of its own.");
}

TEST(PortTable, FormsAreListedInOrder)
{
    // One form stands alone, two are joined by "or", and from three on commas come before the last
    // "or".
    EXPECT_EQ(mmc::portForms(std::span(kTable).first(1)), "ab[:X]");
    EXPECT_EQ(mmc::portForms(std::span(kTable).first(2)), "ab[:X] or abc[:Y]");
    EXPECT_EQ(mmc::portForms(kTable), "ab[:X], abc[:Y] or z[:Z][,W]");
}

// The reason a parser gives, or "" when it accepts the text.
template <typename Parse>
std::string why(Parse parse)
{
    // A PortError is not caught here, so a parser that throws one instead of a fragment fails the
    // test.
    try {
        parse();
    } catch (const mmc::PortTextError& e) {
        return e.why;
    }
    return "";
}

TEST(PortText, PpdevDevice)
{
    // Nothing after the scheme means the default device. Only the first colon is a separator, so
    // "/dev/a:b" keeps its own, but a bare colon promises a name and is refused.
    EXPECT_EQ(mmc::parsePpdevDevice(""), "/dev/parport0");
    EXPECT_EQ(mmc::parsePpdevDevice(":/dev/parport1"), "/dev/parport1");
    EXPECT_EQ(mmc::parsePpdevDevice(":/dev/a:b"), "/dev/a:b");
    EXPECT_EQ(why([] { mmc::parsePpdevDevice(":"); }), "names no device after the colon");
}

TEST(PortText, IoBase)
{
    struct Case {
        const char* rest;
        unsigned base;
    };
    // Decimal and hexadecimal meet at the same value: 888 is 0x378. 256, or 0x100, and 0xFFFC are
    // the two ends of the range, and both are accepted.
    for (const Case c : {Case{"", 0x378}, Case{":0x278", 0x278}, Case{":0X3bc", 0x3BC}, Case{":888", 0x378},
                         Case{":0xFFFC", 0xFFFC}, Case{":256", 0x100}}) {
        EXPECT_EQ(mmc::parseIoBase(c.rest), c.base) << c.rest;
    }
    // The last text is all digits but too large to hold, and it is reported as no number rather
    // than as out of range.
    const char* const noNumber[] = {":", ":0x", ":378h", ":-888", ": 888", ":0x378,", ":99999999999999999999999"};
    for (const char* rest : noNumber)
        EXPECT_EQ(why([&] { mmc::parseIoBase(rest); }), "has no number as its base (0x-hexadecimal or decimal)") << rest;
    // One row for each way to miss: 0x379 is in range but not a multiple of 4, 0xFC is a multiple
    // but too low, and 0x10000 is one but too high.
    for (const char* rest : {":0x379", ":0xFC", ":0x10000"})
        EXPECT_EQ(why([&] { mmc::parseIoBase(rest); }), "has a base that is not a multiple of 4 from 0x100 to 0xFFFC")
            << rest;
}

TEST(PortText, GpioChipAndLines)
{
    using Lines = std::array<std::uint32_t, 4>;
    struct Case {
        const char* rest;
        const char* chip;
        Lines lines;
    };
    // The default lines in the order CS, MOSI, CLK, MISO, used when the text gives only a chip or
    // nothing.
    const Lines pi{8, 10, 11, 9};
    // Without a second colon, a comma decides what the part is: ":4" is a chip, ":5,6,13,19" is
    // four lines on the default chip. A chip number is read as a number, so 007 becomes gpiochip7.
    const Case cases[] = {
        {"", "/dev/gpiochip0", pi},
        {":0", "/dev/gpiochip0", pi},
        {":4", "/dev/gpiochip4", pi},
        {":007", "/dev/gpiochip7", pi},
        {":/dev/gpiochip1", "/dev/gpiochip1", pi},
        {":5,6,13,19", "/dev/gpiochip0", {5, 6, 13, 19}},
        {":1:5,6,13,19", "/dev/gpiochip1", {5, 6, 13, 19}},
        {":/dev/gpiochip2:0,1,2,4294967295", "/dev/gpiochip2", {0, 1, 2, 4294967295u}},
        {":8,8,8,8", "/dev/gpiochip0", {8, 8, 8, 8}}, // refused when opened, with its own sentence
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rest);
        const mmc::GpioChoice choice = mmc::parseGpioChoice(c.rest);
        EXPECT_EQ(choice.chip, c.chip);
        EXPECT_EQ(choice.lines, c.lines);
    }

    struct Refused {
        const char* rest;
        const char* why;
    };
    const char* const badLines = "does not give its lines as four line numbers CS,MOSI,CLK,MISO";
    // ":8,10,11" has commas, so it fails as a short list of lines and not as a chip name.
    // 4294967296 is one past the largest 32-bit line number, which the accepted rows include.
    // Blanks, signs and 0x are not allowed in a line number.
    const Refused refused[] = {
        {":", "names no chip or lines after the colon"},
        {"::8,10,11,9", "names no chip before its lines"},
        {":0:", badLines},
        {":8,10,11", badLines},
        {":8,10,11,9,7", badLines},
        {":8,10,,9", badLines},
        {":8,10,11,9,", badLines},
        {":8, 10,11,9", badLines},
        {":-8,10,11,9", badLines},
        {":0x8,10,11,9", badLines},
        {":8,10,11,4294967296", badLines},
        {":0:8,10,11:9", badLines},
    };
    for (const Refused& r : refused)
        EXPECT_EQ(why([&] { mmc::parseGpioChoice(r.rest); }), r.why) << r.rest;
}

} // namespace
