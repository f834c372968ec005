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
//
// Writes and the start-up after CMD1, all at once: every row whose "write a
// sector" gets its command accepted gained one fill byte between R1 and the
// start token (N_WR), and CMD13 after the block unless the card was left
// busy. Every row whose card starts under CMD1 (card=mmc and the MMC that
// wants CRC7) gained CMD55, illegal on an MMC, and CMD9 for the block
// length; where that CSD cannot be read (error-token=9, nac=1000) it is read
// three times and CMD16 with 512 follows. stuck-low sees no 1 bit at
// start-up, so nothing follows its frames; its write gained N_WR. Noisy rows moved wholesale behind the first new
// byte. Unchanged: nocard and the init-busy=5000 rows (no card starts), the
// SD scans (no write, no CMD1 start-up), and sdsc,noise=97 and
// sdhc,crc,noise=313, where the noise keeps the write from reaching its data.
//
// The family check after a CMD1 start-up asks until two answers in a row
// agree: every row whose card starts under CMD1 gained a second CMD55
// (illegal on an MMC) in "init MMC", 290 accesses (514 at ncr=8, where the
// R1 comes later). card=mmc,crc is unchanged: it starts inside the SD
// start-up. In card=mmc,noise=4431 the noise then falls elsewhere: the card
// now answers "write a sector"'s CMD24 with a CRC error (its frame was
// damaged) and no block follows (18,532 to 257 accesses).
const Row kRows[] = {
    // CMD59 after the MMC start-up
    {"card=mmc", &kAll, 91398, 0xf6626e02538610c7ull},
    {"card=sdv1", &kAll, 117781, 0x15189a3d8d01c5b9ull},
    {"card=sdsc", &kAll, 117909, 0x2282307caf997a01ull},
    {"card=sdhc", &kAll, 117619, 0x126042776901408aull},
    {"card=sdxc,size=64G", &kAll, 117619, 0x55901c8cbb98e20aull},
    // CMD59 after the MMC start-up
    {"card=mmc,crc", &kAll, 117487, 0xa569cb81ae6a9116ull},
    {"card=sdv1,crc", &kAll, 117781, 0x27a1fb7d5be89819ull},
    {"card=sdsc,crc", &kAll, 117909, 0x8d850589c4bda4e1ull},
    {"card=sdhc,crc", &kAll, 117619, 0xbcc31c0489b29b6aull},
    // noise counted each way on its own; CMD59 after the MMC start-up, so the card refuses damaged frames; a damaged read back is read again
    // and a frame sent inside CMD24 after a damaged R1 is no command to the card
    {"card=mmc,noise=4431", &kAll, 124809, 0xbe7e7eb48dd2aa0bull},
    // noise counted each way on its own; the card checks CRCs only after CMD59; a damaged read back is read again
    {"card=sdhc,noise=4431", &kAll, 252547, 0xfeb925f2db0afb26ull},
    // noise counted each way on its own (an even N now flips card-to-host bits); CMD59 after the MMC start-up
    {"card=mmc,noise=17512", &kAll, 108296, 0xdf50fdbc494d72a2ull},
    // noise counted each way on its own
    {"card=sdsc,noise=97", &kAll, 32772, 0x739279f13a48758eull},
    // noise counted each way on its own
    {"card=sdhc,crc,noise=313", &kAll, 33063, 0xeace2e8c8c74f5b4ull},
    // CMD59 after the MMC start-up
    {"nac=50", &kAll, 102374, 0x86750b7160368777ull},
    {"card=sdhc,nac=1000", &kAll, 531894, 0x60499603f0faddedull},
    // CMD59 after the MMC start-up
    {"card=mmc,busy=200", &kAll, 97542, 0x389b0eebf91b54c7ull},
    // the next command waits for a card the write left busy
    {"card=sdhc,busy=200000", &kAll, 6500113, 0x64b0e7612fd8a91dull},
    {"nocard", &kAll, 400955, 0x4add74517fe12971ull},
    // the start-up sees no 1 bit and fails: no CMD59 after its frames; one
    // N_WR byte before the write's token; every command after the write
    // waits for the busy card
    {"stuck-low", &kAll, 9621789, 0x7389ade7d3cab820ull},
    {"init-busy=5000", &kAll, 1192068, 0x49bac3c7a29cbc3cull},
    {"card=sdhc,crc,init-busy=5000", &kAll, 2351745, 0x70ba8f5ee3cb5781ull},
    {"card=sdsc,init-busy=200", &kAll, 232749, 0x9ae37e4493547811ull},
    // CMD59 after the MMC start-up
    {"ncr=8", &kAll, 95430, 0xdfb86c498e347707ull},
    {"card=sdhc,ncr=5", &kAll, 133107, 0xb80bf067d5996ccaull},
    // CMD59 after the MMC start-up
    {"error-token=9", &kAll, 26892, 0x9a6a2ae59b825a15ull},
    {"card=sdhc,write-response=crc", &kAll, 100465, 0x976f72e97f19d457ull},
    // CMD59 after the MMC start-up
    {"write-response=error", &kAll, 74244, 0xc9f6830c87e7331aull},
    // CMD59 after the MMC start-up
    {"size=64K", &kScan, 2150290, 0x1690f683b18ab5b3ull},
    {"card=sdhc,size=512K", &kScan, 17317119, 0xc6438c6ef6bc05c6ull},
    // noise counted each way on its own
    {"card=sdsc,size=64K,noise=4431", &kScan, 97319, 0xaaa598136e830130ull},
    // CMD59 after the MMC start-up
    {"size=64K,nac=1000", &kScan, 228311, 0x31286451ea8468f3ull},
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
