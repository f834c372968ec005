// What follows "sim" in the port text: accepted forms and refused ones.
#include <gtest/gtest.h>

#include "mmcbench/sim_card.h"

namespace mmc::sim {
namespace {

TEST(SimOptionsParse, DefaultsWithNothingGiven)
{
    const SimOptions o = parseSimOptions("");
    EXPECT_EQ(o.image, "");
    EXPECT_EQ(o.size, 32u << 20);
    EXPECT_FALSE(o.sizeGiven);
    EXPECT_FALSE(o.nocard);
    EXPECT_FALSE(o.stuckLow);
    EXPECT_EQ(o.initBusy, 2u);
    EXPECT_EQ(o.ncr, 1u);
    EXPECT_EQ(o.nac, 1u);
    EXPECT_EQ(o.errorToken, -1);
    EXPECT_EQ(o.writeResponse, WriteResponse::accept);
    EXPECT_EQ(o.busy, 8u);
}

TEST(SimOptionsParse, AcceptedForms)
{
    struct Case {
        const char* text;
        void (*check)(const SimOptions&);
    };
    const Case cases[] = {
        {":card.img", [](const SimOptions& o) { EXPECT_EQ(o.image, "card.img"); }},
        {":/tmp/a b.img,nocard",
         [](const SimOptions& o) {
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
             EXPECT_EQ(o.initBusy, 0u);
             EXPECT_EQ(o.ncr, 99u);
             EXPECT_EQ(o.nac, 1000u);
             EXPECT_EQ(o.busy, 0u);
         }},
        {",nac=0", [](const SimOptions& o) { EXPECT_EQ(o.nac, 0u); }},
        {",nac=1001", [](const SimOptions& o) { EXPECT_EQ(o.nac, 1001u); }}, // never, as 1000
        {",nac=4294967295", [](const SimOptions& o) { EXPECT_EQ(o.nac, 4294967295u); }},
        {",error-token=0", [](const SimOptions& o) { EXPECT_EQ(o.errorToken, 0); }},
        {",error-token=253", [](const SimOptions& o) { EXPECT_EQ(o.errorToken, 253); }},
        {",busy=4294967295", [](const SimOptions& o) { EXPECT_EQ(o.busy, 4294967295u); }},
        {",write-response=crc", [](const SimOptions& o) { EXPECT_EQ(o.writeResponse, WriteResponse::crc); }},
        {",write-response=error", [](const SimOptions& o) { EXPECT_EQ(o.writeResponse, WriteResponse::error); }},
        {":c.img,write-response=accept,size=1M",
         [](const SimOptions& o) {
             EXPECT_EQ(o.image, "c.img");
             EXPECT_EQ(o.writeResponse, WriteResponse::accept);
             EXPECT_EQ(o.size, 1u << 20);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        c.check(parseSimOptions(c.text));
    }
}

TEST(SimOptionsParse, RefusedForms)
{
    struct Case {
        const char* text;
        const char* says; // part of the one-sentence message
    };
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
        {",busy=1,busy=2", "given twice"},
    };
    for (const auto& c : cases) {
        try {
            parseSimOptions(c.text);
            ADD_FAILURE() << "accepted: " << c.text;
        } catch (const PortError& e) {
            EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos)
                << c.text << " -> " << e.what();
            EXPECT_EQ(std::string(e.what()).back(), '.') << "one sentence: " << e.what();
        }
    }
}

} // namespace
} // namespace mmc::sim
