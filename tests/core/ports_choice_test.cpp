// The --port text: each accepted form and what it gives, and a clear
// sentence naming the forms for anything else.
#include <gtest/gtest.h>

#include <string>

#include "mmcbench/port.h"
#include "mmcbench/port_choice.h"

namespace {

using Kind = mmc::PortChoice::Kind;

// Every row compares all four fields, so a form must also leave the fields it does not use at
// their defaults: /dev/parport0, 0x378 and an empty simRest.
TEST(PortChoice, AcceptedForms)
{
    struct Case {
        const char* text;
        Kind kind;
        const char* device;
        unsigned base;
        // What follows "sim", kept with its leading colon or comma, so that an image name and a
        // bare option list stay distinguishable.
        const char* simRest;
    };
    // The device is everything after the first colon, so "/dev/a:b" stays whole. A base may be
    // hexadecimal with 0x or 0X, or decimal: 888 is 0x378. 256 and 0xFFFC are the two ends of the
    // accepted range.
    const Case cases[] = {
        {"ppdev", Kind::ppdev, "/dev/parport0", 0x378, ""},
        {"ppdev:/dev/parport1", Kind::ppdev, "/dev/parport1", 0x378, ""},
        {"ppdev:/dev/a:b", Kind::ppdev, "/dev/a:b", 0x378, ""},
        {"io", Kind::io, "/dev/parport0", 0x378, ""},
        {"io:0x278", Kind::io, "/dev/parport0", 0x278, ""},
        {"io:0X3bc", Kind::io, "/dev/parport0", 0x3BC, ""},
        {"io:888", Kind::io, "/dev/parport0", 0x378, ""},
        {"io:0xFFFC", Kind::io, "/dev/parport0", 0xFFFC, ""},
        {"io:256", Kind::io, "/dev/parport0", 0x100, ""},
        {"sim", Kind::sim, "/dev/parport0", 0x378, ""},
        {"sim:card.img", Kind::sim, "/dev/parport0", 0x378, ":card.img"},
        {"sim:card.img,size=64M,nocard", Kind::sim, "/dev/parport0", 0x378, ":card.img,size=64M,nocard"},
        {"sim,busy=3", Kind::sim, "/dev/parport0", 0x378, ",busy=3"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const mmc::PortChoice choice = mmc::parsePortChoice(c.text);
        EXPECT_EQ(choice.kind, c.kind);
        EXPECT_EQ(choice.device, c.device);
        EXPECT_EQ(choice.base, c.base);
        EXPECT_EQ(choice.simRest, c.simRest);
    }
}

TEST(PortChoice, RefusedTextsNameTheForms)
{
    struct Case {
        const char* text;
        const char* why;
    };
    // The last three rows each break one part of the base rule: 0x379 is in range but leaves 1
    // when divided by 4, 0xFC is a multiple of 4 but below 0x100, and 0x10000 is one step above
    // the top.
    const Case cases[] = {
        {"", "is not a port this program knows"},
        {"lpt1", "is not a port this program knows"},
        {"PPDEV", "is not a port this program knows"},
        {"simulator", "is not a port this program knows"},
        {"ppdev,/dev/parport0", "is not a port this program knows"},
        {"ppdev:", "names no device after the colon"},
        {"io:", "has no number as its base"},
        {"io:0x", "has no number as its base"},
        {"io:378h", "has no number as its base"},
        {"io:-888", "has no number as its base"},
        {"io: 888", "has no number as its base"},
        {"io:0x378,", "has no number as its base"},
        {"io:99999999999999999999999", "has no number as its base"},
        {"io:0x379", "is not a multiple of 4 from 0x100 to 0xFFFC"},
        {"io:0xFC", "is not a multiple of 4 from 0x100 to 0xFFFC"},
        {"io:0x10000", "is not a multiple of 4 from 0x100 to 0xFFFC"},
    };
    for (const Case& c : cases) {
        // Stays empty when nothing is thrown, and then all three searches below fail, so a text
        // accepted by mistake is caught.
        std::string message;
        try {
            mmc::parsePortChoice(c.text);
        } catch (const mmc::PortError& e) {
            message = e.what();
        }
        SCOPED_TRACE(std::string("'") + c.text + "' gave: " + message);
        // Position 0 means the message must begin with the quoted text, not merely contain it.
        EXPECT_EQ(message.find(std::string("Port '") + c.text + "' "), 0u);
        EXPECT_NE(message.find(c.why), std::string::npos);
        EXPECT_NE(message.find("use ppdev[:DEVICE], io[:BASE] or sim[:IMAGE][,OPTION...]."), std::string::npos);
    }
}

} // namespace
