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

// Filled from a run of the program as it was; see the file's head. Every row
// that reads the CSD took a new hash, accesses unchanged, when the simulated
// card's CSD gained the erase command class (and the MMC's erase group of one
// block). The rows whose accesses changed since say why.
const Row kRows[] = {
    // CMD59 after the MMC start-up
    {"card=mmc", &kAll, 89470, 0x1b5c8ae5a61f66b3ull},
    {"card=sdv1", &kAll, 117427, 0xdb412b73cf174c4cull},
    {"card=sdsc", &kAll, 117555, 0x3efe68a8b66bdcb4ull},
    {"card=sdhc", &kAll, 117265, 0xd634f6421cdb4c2bull},
    {"card=sdxc,size=64G", &kAll, 117265, 0x1b134ea25c0715abull},
    // CMD59 after the MMC start-up
    {"card=mmc,crc", &kAll, 116139, 0xde2c033ff3dd62eaull},
    {"card=sdv1,crc", &kAll, 117427, 0x2b52fc4d5f304b2cull},
    {"card=sdsc,crc", &kAll, 117555, 0x8973f28e348b5c14ull},
    {"card=sdhc,crc", &kAll, 117265, 0x4a7bb3711df88e8bull},
    // noise counted each way on its own; CMD59 after the MMC start-up, so the card refuses damaged frames; a damaged read back is read again
    {"card=mmc,noise=4431", &kAll, 123010, 0xcff5a014f3dcd5b3ull},
    // noise counted each way on its own; the card checks CRCs only after CMD59; a damaged read back is read again
    {"card=sdhc,noise=4431", &kAll, 252193, 0x0229b4fd42e32067ull},
    // noise counted each way on its own (an even N now flips card-to-host bits); CMD59 after the MMC start-up
    {"card=mmc,noise=17512", &kAll, 106368, 0xf6615d4899fcef6eull},
    // noise counted each way on its own
    {"card=sdsc,noise=97", &kAll, 32772, 0x739279f13a48758eull},
    // noise counted each way on its own
    {"card=sdhc,crc,noise=313", &kAll, 33063, 0xeace2e8c8c74f5b4ull},
    // CMD59 after the MMC start-up
    {"nac=50", &kAll, 98878, 0x7b4fcf29e7b777b3ull},
    {"card=sdhc,nac=1000", &kAll, 531540, 0x8a85ea481cb73358ull},
    // CMD59 after the MMC start-up
    {"card=mmc,busy=200", &kAll, 95614, 0x409710bd0d2022b3ull},
    // the next command waits for a card the write left busy
    {"card=sdhc,busy=200000", &kAll, 6500081, 0xbf70e1016c273bedull},
    {"nocard", &kAll, 400955, 0x4add74517fe12971ull},
    // the start-up sees no 1 bit and fails: no CMD59 after its frames; every
    // command after the write waits for the busy card
    {"stuck-low", &kAll, 9621757, 0xc7d4086298935d10ull},
    {"init-busy=5000", &kAll, 1192068, 0x49bac3c7a29cbc3cull},
    {"card=sdhc,crc,init-busy=5000", &kAll, 2351745, 0x70ba8f5ee3cb5781ull},
    {"card=sdsc,init-busy=200", &kAll, 232395, 0x54f55cfc03554f44ull},
    // CMD59 after the MMC start-up
    {"ncr=8", &kAll, 92606, 0x9894536b215ec8b3ull},
    {"card=sdhc,ncr=5", &kAll, 132625, 0x824869b722d47eabull},
    // CMD59 after the MMC start-up
    {"error-token=9", &kAll, 24705, 0x12b985883d86309cull},
    {"card=sdhc,write-response=crc", &kAll, 100111, 0x40279733528b2006ull},
    // CMD59 after the MMC start-up
    {"write-response=error", &kAll, 72316, 0x371dc02c62eb33a6ull},
    // CMD59 after the MMC start-up
    {"size=64K", &kScan, 2148716, 0x85df71d6cb28be56ull},
    {"card=sdhc,size=512K", &kScan, 17317119, 0xc6438c6ef6bc05c6ull},
    // noise counted each way on its own
    {"card=sdsc,size=64K,noise=4431", &kScan, 97319, 0xaaa598136e830130ull},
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
