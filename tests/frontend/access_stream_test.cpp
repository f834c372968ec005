// The bit-banged wire, access for access: a hash of every port write and
// status read (kind, value, order) for a table of button sequences on
// simulated cards of every family and fault. The hashes were taken before
// the card protocol moved onto a byte transport; a change to them is a
// change of what the port sees, and needs a reason of its own. Changed
// since, each for its reason: every row that reads the CSD (its CCC lists
// erase, class 5; the MMC's erase group is one block), every noise row
// (each wire counts its own bits), and card=sdhc,noise=4431 (after CMD59
// the card refuses damaged frames and blocks it used to take).
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "mmcbench/screen.h"
#include "mmcbench/session.h"
#include "mmcbench/sim_card.h"

namespace {

// FNV-1a over (kind, value) of every access, and the count.
class HashingPort final : public mmc::Port {
public:
    explicit HashingPort(mmc::Port& inner) : inner_(inner) {}
    void writeData(std::uint8_t value) override
    {
        add(0x57, value);
        inner_.writeData(value);
    }
    std::uint8_t readStatus() override
    {
        const std::uint8_t s = inner_.readStatus();
        add(0x52, s);
        return s;
    }
    std::uint64_t hash = 14695981039346656037ull;
    std::uint64_t count = 0;

private:
    void add(std::uint8_t kind, std::uint8_t value)
    {
        ++count;
        for (const std::uint8_t b : {kind, value}) {
            hash ^= b;
            hash *= 1099511628211ull;
        }
    }
    mmc::Port& inner_;
};

// Every button but halt and clear memo; "sector" reads at Edit4 = $01.
const std::vector<std::string> kAll = {"init MMC",         "read CSD",         "read CID",   "read OCR",
                                       "read status",      "read specific sector", "read next sector",
                                       "write a sector",   "read status",      "read specific sector"};
const std::vector<std::string> kScan = {"init MMC", "read continuous"};

struct Row {
    const char* options; // after "sim,"
    const std::vector<std::string>* buttons;
    std::uint64_t accesses;
    std::uint64_t hash;
};

struct Wire {
    std::uint64_t accesses;
    std::uint64_t hash;
};

Wire run(const Row& row)
{
    mmc::sim::SimCard card(mmc::sim::parseSimOptions(std::string(",") + row.options));
    HashingPort port(card);
    mmc::ScreenModel screen;
    mmc::Session session(port, screen);
    session.FormCreate();
    mmc::Boxes boxes;
    boxes.Edit4 = "$01";
    for (const auto& caption : *row.buttons)
        session.press(mmc::findButtonByCaption(caption)->id, boxes);
    return {port.count, port.hash};
}

// Filled from a run of the program as it was; see the file's head.
const Row kRows[] = {
    {"card=mmc", &kAll, 89180, 0x9dd803a239ece692ull},
    {"card=sdv1", &kAll, 117427, 0xdb412b73cf174c4cull},
    {"card=sdsc", &kAll, 117555, 0x3efe68a8b66bdcb4ull},
    {"card=sdhc", &kAll, 117265, 0xd634f6421cdb4c2bull},
    {"card=sdxc,size=64G", &kAll, 117265, 0x1b134ea25c0715abull},
    {"card=mmc,crc", &kAll, 115849, 0xfea76076eb610cbdull},
    {"card=sdv1,crc", &kAll, 117427, 0x2b52fc4d5f304b2cull},
    {"card=sdsc,crc", &kAll, 117555, 0x8973f28e348b5c14ull},
    {"card=sdhc,crc", &kAll, 117265, 0x4a7bb3711df88e8bull},
    {"card=mmc,noise=4431", &kAll, 89180, 0x7093ce0e885f0632ull},
    {"card=sdhc,noise=4431", &kAll, 252193, 0x0229b4fd42e32067ull},
    {"card=mmc,noise=17512", &kAll, 89180, 0xcdf55e7687ae0a02ull},
    {"card=sdsc,noise=97", &kAll, 32772, 0x739279f13a48758eull},
    {"card=sdhc,crc,noise=313", &kAll, 33063, 0xeace2e8c8c74f5b4ull},
    {"nac=50", &kAll, 98588, 0xdc07bbe440b562d2ull},
    {"card=sdhc,nac=1000", &kAll, 531540, 0x8a85ea481cb73358ull},
    {"card=mmc,busy=200", &kAll, 95324, 0xebd803e2a913ea92ull},
    {"card=sdhc,busy=200000", &kAll, 3283406, 0x57fc1331199ec80cull},
    {"nocard", &kAll, 400955, 0x4add74517fe12971ull},
    {"stuck-low", &kAll, 3222236, 0x6de2cbdf51bc256aull},
    {"init-busy=5000", &kAll, 1192068, 0x49bac3c7a29cbc3cull},
    {"card=sdhc,crc,init-busy=5000", &kAll, 2351745, 0x70ba8f5ee3cb5781ull},
    {"card=sdsc,init-busy=200", &kAll, 232395, 0x54f55cfc03554f44ull},
    {"ncr=8", &kAll, 92092, 0x48828b050398fe02ull},
    {"card=sdhc,ncr=5", &kAll, 132625, 0x824869b722d47eabull},
    {"error-token=9", &kAll, 24415, 0x46e742d82f07e95dull},
    {"card=sdhc,write-response=crc", &kAll, 100111, 0x40279733528b2006ull},
    {"write-response=error", &kAll, 72026, 0x7d8416fc397c7697ull},
    {"size=64K", &kScan, 2148426, 0x84c35daca7b1d935ull},
    {"card=sdhc,size=512K", &kScan, 17317119, 0xc6438c6ef6bc05c6ull},
    {"card=sdsc,size=64K,noise=4431", &kScan, 97319, 0xaaa598136e830130ull},
    {"size=64K,nac=1000", &kScan, 130380, 0x1cb7cb44d0ffee2cull},
};

TEST(AccessStream, EveryButtonOnEveryCardKeepsItsPortAccesses)
{
    for (const Row& row : kRows) {
        const Wire w = run(row);
        EXPECT_EQ(w.accesses, row.accesses) << row.options;
        EXPECT_EQ(w.hash, row.hash) << row.options << " hash 0x" << std::hex << w.hash;
    }
}

} // namespace
