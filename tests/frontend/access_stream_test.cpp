// The bit-banged wire, access for access: a hash of every port write and
// status read (kind, value, order) for a table of button sequences on
// simulated cards of every family and fault. The hashes were taken before
// the card protocol moved onto a byte transport; a change to them is a
// change of what the port sees, and needs a reason of its own.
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
    // CMD59 after the MMC start-up
    {"card=mmc", &kAll, 89470, 0x06235440c7a21c33ull},
    {"card=sdv1", &kAll, 117427, 0xff4c187c5d16390cull},
    {"card=sdsc", &kAll, 117555, 0x0fe2e03da2e06f14ull},
    {"card=sdhc", &kAll, 117265, 0xb305eab632befd8bull},
    {"card=sdxc,size=64G", &kAll, 117265, 0xf168f21ed70b720bull},
    // CMD59 after the MMC start-up (its CMD1 with CRC7)
    {"card=mmc,crc", &kAll, 116139, 0xcc10bf8b60d9068aull},
    {"card=sdv1,crc", &kAll, 117427, 0xf321522b51128eecull},
    {"card=sdsc,crc", &kAll, 117555, 0x8c7416dd9d90d974ull},
    {"card=sdhc,crc", &kAll, 117265, 0x716116402c2f26ebull},
    // CMD59 after the MMC start-up; a damaged read back is read again
    {"card=mmc,noise=4431", &kAll, 275348, 0xe2b876a6c663d0aeull},
    // a damaged read back is read again
    {"card=sdhc,noise=4431", &kAll, 320041, 0xb3ad39d22bec9657ull},
    // CMD59 after the MMC start-up
    {"card=mmc,noise=17512", &kAll, 89470, 0x06235440c7a21c33ull},
    {"card=sdsc,noise=97", &kAll, 32162, 0xd4b6f2c121d61fe7ull},
    {"card=sdhc,crc,noise=313", &kAll, 33003, 0x96ad2506f66e78ceull},
    // CMD59 after the MMC start-up
    {"nac=50", &kAll, 98878, 0x38e6cd8336d33d33ull},
    {"card=sdhc,nac=1000", &kAll, 531540, 0x8a85ea481cb73358ull},
    // CMD59 after the MMC start-up
    {"card=mmc,busy=200", &kAll, 95614, 0xc1e33075bec2d833ull},
    // the next command waits for a card the write left busy
    {"card=sdhc,busy=200000", &kAll, 6500081, 0x1343560d359e694dull},
    {"nocard", &kAll, 400955, 0x4add74517fe12971ull},
    // CMD59 after the MMC start-up; every command after the write waits for the busy card
    {"stuck-low", &kAll, 9622015, 0xeaacbdfb50ae9badull},
    {"init-busy=5000", &kAll, 1192068, 0x49bac3c7a29cbc3cull},
    {"card=sdhc,crc,init-busy=5000", &kAll, 2351745, 0x70ba8f5ee3cb5781ull},
    {"card=sdsc,init-busy=200", &kAll, 232395, 0x6671cdd5f1b79664ull},
    // CMD59 after the MMC start-up
    {"ncr=8", &kAll, 92606, 0x24588424e5f88133ull},
    {"card=sdhc,ncr=5", &kAll, 132625, 0xb3f171924638290bull},
    // CMD59 after the MMC start-up
    {"error-token=9", &kAll, 24705, 0x12b985883d86309cull},
    {"card=sdhc,write-response=crc", &kAll, 100111, 0xdddcc655cac7ade6ull},
    // CMD59 after the MMC start-up
    {"write-response=error", &kAll, 72316, 0x4dbd56bea3ef5126ull},
    // CMD59 after the MMC start-up
    {"size=64K", &kScan, 2148716, 0x85df71d6cb28be56ull},
    {"card=sdhc,size=512K", &kScan, 17317119, 0xc6438c6ef6bc05c6ull},
    {"card=sdsc,size=64K,noise=4431", &kScan, 114217, 0xecab1a06740c7e81ull},
    // CMD59 after the MMC start-up
    {"size=64K,nac=1000", &kScan, 130670, 0x9e6a0dca305540e7ull},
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
