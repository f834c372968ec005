// What follows "sim" in the port text: accepted forms and refused ones.
#include <gtest/gtest.h>

#include "mmcbench/sim_card.h"

namespace mmc::sim {
namespace {

TEST(SimOptionsParse, DefaultsWithNothingGiven)
{
    // Tests that give no options build on these values. With ncr and nac at 1, for example, a
    // block read begins with fill, R1, fill, token.
    const SimOptions o = parseSimOptions("");
    EXPECT_EQ(o.image, "");
    EXPECT_EQ(o.size, 32u << 20);
    // Tells the default size from one that was asked for: a size= has to match an existing image,
    // while the default gives way to the file's own size.
    EXPECT_FALSE(o.sizeGiven);
    EXPECT_FALSE(o.nocard);
    EXPECT_FALSE(o.stuckLow);
    EXPECT_EQ(o.initBusy, 2u);
    EXPECT_EQ(o.ncr, 1u);
    EXPECT_EQ(o.nac, 1u);
    // -1 lies outside the 0 to 253 that the option takes, so it can stand for no error token.
    EXPECT_EQ(o.errorToken, -1);
    EXPECT_EQ(o.writeResponse, WriteResponse::accept);
    EXPECT_EQ(o.busy, 8u);
    EXPECT_EQ(o.family, CardFamily::mmc);
    EXPECT_FALSE(o.crc);
    EXPECT_EQ(o.noise, 0u);
}

TEST(SimOptionsParse, AcceptedForms)
{
    // The lambdas capture nothing, so they convert to plain function pointers and the table stays
    // a simple array.
    struct Case {
        const char* text;
        void (*check)(const SimOptions&);
    };
    // In sizes K, M, G and T are powers of 1024: 2K is 2048. Without a letter the number is bytes;
    // 1536000 passes as 3000 whole blocks, though it is no power of two. Limits are included: 4G
    // for the default family and 32688M for sdhc are accepted. sdxc begins above 32 GiB, so 32769M
    // is its first whole M.
    const Case cases[] = {
        {":card.img", [](const SimOptions& o) { EXPECT_EQ(o.image, "card.img"); }},
        {":/tmp/a b.img,nocard",
         [](const SimOptions& o) {
             // The name runs up to the first comma, spaces included.
             EXPECT_EQ(o.image, "/tmp/a b.img");
             EXPECT_TRUE(o.nocard);
         }},
        {",stuck-low", [](const SimOptions& o) { EXPECT_TRUE(o.stuckLow); }},
        {",size=2K", [](const SimOptions& o) { EXPECT_EQ(o.size, 2048u); EXPECT_TRUE(o.sizeGiven); }},
        {",size=1536000", [](const SimOptions& o) { EXPECT_EQ(o.size, 1536000u); }},
        {",size=64M", [](const SimOptions& o) { EXPECT_EQ(o.size, 64u << 20); }},
        {",size=4G", [](const SimOptions& o) { EXPECT_EQ(o.size, 4ull << 30); }},
        {",init-busy=0,ncr=99,nac=1000,busy=0",
         [](const SimOptions& o) {
             // init-busy and busy may be 0, while ncr starts at 1.
             EXPECT_EQ(o.initBusy, 0u);
             EXPECT_EQ(o.ncr, 99u);
             EXPECT_EQ(o.nac, 1000u);
             EXPECT_EQ(o.busy, 0u);
         }},
        {",nac=0", [](const SimOptions& o) { EXPECT_EQ(o.nac, 0u); }},
        {",busy-max=20000", [](const SimOptions& o) { EXPECT_EQ(o.busyMax, 20000u); }},
        {",slow=100+28:4000",
         [](const SimOptions& o) {
             // FIRST, COUNT and N go to separate fields. The entry after this one shows that FIRST
             // and N may be 0; COUNT may not.
             EXPECT_EQ(o.slowFirst, 100u);
             EXPECT_EQ(o.slowCount, 28u);
             EXPECT_EQ(o.slowBytes, 4000u);
         }},
        {",slow=0+1:0", [](const SimOptions& o) { EXPECT_EQ(o.slowCount, 1u); }},
        {",nac=1001", [](const SimOptions& o) { EXPECT_EQ(o.nac, 1001u); }}, // never, as 1000
        {",nac=4294967295", [](const SimOptions& o) { EXPECT_EQ(o.nac, 4294967295u); }},
        {",error-token=0", [](const SimOptions& o) { EXPECT_EQ(o.errorToken, 0); }},
        {",error-token=253", [](const SimOptions& o) { EXPECT_EQ(o.errorToken, 253); }},
        {",busy=4294967295", [](const SimOptions& o) { EXPECT_EQ(o.busy, 4294967295u); }},
        {",write-response=crc", [](const SimOptions& o) { EXPECT_EQ(o.writeResponse, WriteResponse::crc); }},
        {",size=8M,fake=2M",
         [](const SimOptions& o) {
             // Without fake-mode the mode is wrap, which needs a power of two, as 2M is.
             EXPECT_EQ(o.fake, 2u << 20);
             EXPECT_EQ(o.fakeMode, FakeMode::wrap);
             EXPECT_EQ(o.cache, 0u);
         }},
        {",size=8M,fake=3000K,fake-mode=garbage,cache=64K",
         [](const SimOptions& o) {
             // 3000K is 3072000 bytes, 6000 whole blocks but no power of two: fine in garbage
             // mode, refused in wrap mode.
             EXPECT_EQ(o.fake, 3000u << 10);
             EXPECT_EQ(o.fakeMode, FakeMode::garbage);
             EXPECT_EQ(o.cache, 64u << 10);
         }},
        {",card=sdxc,fake=8G,fake-mode=drop", [](const SimOptions& o) { EXPECT_EQ(o.fake, 8ull << 30); }},
        {",write-response=error", [](const SimOptions& o) { EXPECT_EQ(o.writeResponse, WriteResponse::error); }},
        {",card=sdv1", [](const SimOptions& o) { EXPECT_EQ(o.family, CardFamily::sdv1); }},
        {",card=sdsc,size=4G", [](const SimOptions& o) { EXPECT_EQ(o.family, CardFamily::sdsc); }},
        {",card=sdhc,size=512K", [](const SimOptions& o) { EXPECT_EQ(o.size, 512u << 10); }},
        {",card=sdhc,size=32688M", [](const SimOptions& o) { EXPECT_EQ(o.size, 32688ull << 20); }},
        {",card=sdxc,size=32769M", [](const SimOptions& o) { EXPECT_EQ(o.size, 32769ull << 20); }},
        {",size=2T,card=sdxc", // the family may follow the size
         [](const SimOptions& o) {
             // 2T is far above the default family's 4 GiB, so a size can be judged only once the
             // whole text has been read. It is also the largest size sdxc takes.
             EXPECT_EQ(o.family, CardFamily::sdxc);
             EXPECT_EQ(o.size, 2ull << 40);
         }},
        {",card=mmc,crc,noise=7",
         [](const SimOptions& o) {
             EXPECT_EQ(o.family, CardFamily::mmc);
             EXPECT_TRUE(o.crc);
             EXPECT_EQ(o.noise, 7u);
         }},
        {",noise=0", [](const SimOptions& o) { EXPECT_EQ(o.noise, 0u); }},
        {",via=spi,speed=auto",
         [](const SimOptions& o) {
             EXPECT_TRUE(o.autoSpeed);
             EXPECT_EQ(o.speed, 0u); // each via takes its own fastest
         }},
        {",via=ft232h,max-clock=20M,speed=30M",
         [](const SimOptions& o) {
             // Clock rates use decimal units: 20M is 20000000, not 20 << 20 as in a size. speed
             // may be above max-clock; the parser keeps both as given and does not cut 30M down to
             // 20M.
             EXPECT_EQ(o.maxClock, 20'000'000u);
             EXPECT_EQ(o.speed, 30'000'000u);
             EXPECT_FALSE(o.autoSpeed);
         }},
        {":c.img,write-response=accept,size=1M",
         [](const SimOptions& o) {
             EXPECT_EQ(o.image, "c.img");
             EXPECT_EQ(o.writeResponse, WriteResponse::accept);
             EXPECT_EQ(o.size, 1u << 20);
         }},
    };
    for (const auto& c : cases) {
        // A check that fails inside a lambda does not say which entry it belongs to; the trace
        // adds the text.
        SCOPED_TRACE(c.text);
        c.check(parseSimOptions(c.text));
    }
}

// Some limits depend on the family. For sdhc 1000K is 1024000 bytes, not a multiple of 524288. 32G
// is refused for both large families: sdhc ends at 32688M and sdxc starts above 32G.
TEST(SimOptionsParse, RefusedForms)
{
    struct Case {
        const char* text;
        const char* says; // part of the one-sentence message
    };
    // Numbers must be plain digits: a sign, a leading space, a trailing letter or 0x is refused,
    // though C's conversion functions accept some of these. Limits are tried just past the edge:
    // 4294967296 is one too many for 32 bits, 18446744073709551616 one too many for 64, and
    // 4194305K is 4 GiB plus 1 KiB. In the slow entry with 18446744073709551615+2 the sum would
    // wrap to 1 in 64 bits, so comparing the plain sum with a limit would miss it.
    const Case cases[] = {
        {"x", "sim[:IMAGE][,OPTION...]"},
        {":", "image file name"},
        {":,nocard", "image file name"},
        {",", "empty entry"},
        {":a.img,", "empty entry"},
        {",nocard,,busy=1", "empty entry"},
        {",bogus", "Unknown sim option 'bogus'"},
        {",Nocard", "Unknown sim option"},
        {",nocard=1", "takes no value"},
        {",busy", "needs a value"},
        {",size=", "size"},
        {",size=K", "size"},
        {",size=12Q", "size"},
        {",size=64m", "size"},
        {",size=1000", "512-byte blocks"},
        {",size=1K", "smallest card"},
        {",size=5G", "4 GiB"},
        {",size=4194305K", "4 GiB"},
        {",size=99999999999999999999999K", "size"},
        {",ncr=0", "from 1 to"},
        {",ncr=-1", "ncr"},
        {",ncr=+1", "ncr"},
        {",ncr= 1", "ncr"},
        {",ncr=1x", "ncr"},
        {",ncr=0x10", "ncr"},
        {",init-busy=4294967296", "init-busy"},
        {",busy=18446744073709551616", "busy"},
        {",nac=4294967296", "from 0 to 4294967295"},
        {",error-token=254", "from 0 to 253"}, // the start token itself
        {",error-token=255", "from 0 to 253"}, // no answer at all
        {",write-response=maybe", "accept, crc or error"},
        {",write-response=", "accept, crc or error"},
        {",nocard,stuck-low", "exclude each other"},
        {",speed=auto", "speed is for a byte transport"}, // the lines have no clock to settle
        {",via=lines,speed=auto", "speed is for a byte transport"},
        {",via=spi,speed=Auto", "or auto, not 'Auto'"},
        {",via=spi,speed=0", "a rate of at least 1 Hz"},
        {",via=spidev,max-clock=20M", "max-clock is for via=spi or via=ft232h"},
        {",via=ch341a,max-clock=1M", "max-clock is for via=spi or via=ft232h"},
        {",fake=1M,size=1M", "below the size the card claims"},
        {",size=8M,fake=3M", "power of two"},             // wrap is the default mode
        {",size=8M,fake=1000", "whole 512-byte blocks"},
        {",size=8M,fake=0", "whole 512-byte blocks"},
        {",fake-mode=drop", "goes with fake=REAL"},
        {",size=8M,fake=2M,fake-mode=lose", "wrap, drop or garbage"},
        {",cache=100", "whole 512-byte blocks"},
        {",cache=2G", "at most 1G"},
        {",busy=1,busy=2", "given twice"},
        {",card=sd", "takes mmc, sdv1, sdsc, sdhc or sdxc, not 'sd'"},
        {",card=SDHC", "takes mmc, sdv1, sdsc, sdhc or sdxc"},
        {",card=", "takes mmc, sdv1, sdsc, sdhc or sdxc"},
        {",card", "needs a value"},
        {",card=sdhc,card=sdxc", "given twice"},
        {",crc=1", "takes no value"},
        {",noise", "needs a value"},
        {",noise=-1", "noise needs a whole number from 0 to 4294967295"},
        {",noise=4294967296", "noise"},
        {",size=1T", "4 GiB"},
        {",card=sdsc,size=8G", "whole 512-byte blocks from 2K to 4G for this card; '8G' is above 4 GiB"},
        {",card=sdhc,size=1000K", "whole 512 KiB units from 512K to 32688M for this card; '1000K' is not a whole number"},
        {",card=sdhc,size=64G", "above 32688M (C_SIZE 0xFF5F), the largest SDHC card; use card=sdxc"},
        {",card=sdhc,size=32G", "above 32688M (C_SIZE 0xFF5F), the largest SDHC card; use card=sdxc"},
        {",size=3T,card=sdxc", "above 2 TiB"},
        {",card=sdxc,size=0", "32 GiB or below, an SDHC card's size; use card=sdhc"},
        {",card=sdxc,size=32G", "32 GiB or below, an SDHC card's size; use card=sdhc"},
        {",card=sdxc,size=1M", "whole 512 KiB units above 32G up to 2T for this card; '1M' is 32 GiB or below"},
        {",card=sdxc,size=99999999999T", "above 2 TiB"},
        {",card=sdxc,size=2t", "is not such a number"},
        {",busy-max=0", "busy-max needs a whole number from 1 to"},
        {",busy-max=", "busy-max"},
        {",slow=10", "FIRST+COUNT:N"},
        {",slow=10+5", "is not of that form"},
        {",slow=10:5+3", "is not of that form"},
        {",slow=+5:3", "not a whole number"},
        {",slow=10+:3", "not a whole number"},
        {",slow=10+5:", "not a whole number"},
        {",slow=1K+5:3", "not a whole number"},
        {",slow=10+0:3", "COUNT of 0"},
        {",slow=10+5:4294967296", "N above 4294967295"},
        {",slow=18446744073709551615+2:3", "ends past every card"},
        {",slow=1+2:3,slow=4+5:6", "given twice"},
    };
    for (const auto& c : cases) {
        // Only a PortError counts as a refusal; another type of exception would leave the loop and
        // fail the test.
        try {
            parseSimOptions(c.text);
            ADD_FAILURE() << "accepted: " << c.text;
        } catch (const PortError& e) {
            // Matching a part leaves the other wording free, yet fixes which rule is reported:
            // 99999999999T for sdxc must be called above 2 TiB, not an unreadable number.
            EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos)
                << c.text << " -> " << e.what();
            EXPECT_EQ(std::string(e.what()).back(), '.') << "one sentence: " << e.what();
        }
    }
}

// The help comes from the option table: every option named, lines that
// fit a terminal.
TEST(SimOptionsParse, HelpListsEveryOption)
{
    const std::string help = optionsHelp();
    // A new option has to be added here too. The line count below is compared with the length of
    // this list, so an option left out fails the test even when each listed form is found.
    const char* const forms[] = {"card=mmc|sdv1|sdsc|sdhc|sdxc", "size=N[K|M|G|T]", "crc", "junk-crc", "single-block",
                                 "cmd1=illegal|accept", "noise=N", "nocard",
                                 "stuck-low", "init-busy=N", "ncr=N", "nac=N", "error-token=N",
                                 "write-response=accept|crc|error", "busy=N", "via=NAME", "speed=HZ|auto",
                                 "max-clock=HZ", "fake=REAL[K|M|G|T]", "fake-mode=wrap|drop|garbage",
                                 "cache=SIZE[K|M|G]", "busy-max=N", "slow=FIRST+COUNT:N"};
    // The spaces on both sides pin the form to a whole entry. Without them busy=N would be found
    // inside init-busy=N and crc inside junk-crc, and a missing line would go unseen.
    for (const char* form : forms)
        EXPECT_NE(help.find(std::string("  ") + form + " "), std::string::npos) << form;
    std::size_t lines = 0;
    // Goes from newline to newline: at is where a line starts and end is its newline, so end - at
    // is the length without it. Text after the last newline would be neither measured nor counted,
    // which is why the last character is checked below.
    for (std::size_t at = 0, end; (end = help.find('\n', at)) != std::string::npos; at = end + 1, ++lines)
        EXPECT_LE(end - at, 80u) << help.substr(at, end - at);
    EXPECT_EQ(lines, std::size(forms)); // one line an option
    EXPECT_EQ(help.back(), '\n');
}

} // namespace
} // namespace mmc::sim
