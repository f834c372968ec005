// Damage on the wire, end to end: the simulated card's noise against "read
// specific sector", "read next sector", "read continuous" and "write a
// sector", on an MMC and an SDHC card, with and without the card's own CRC
// checks. WireWatch sees what the host sampled and knows which bits the card
// flipped, so what the operator is shown is checked against what really
// crossed the wire.
#include <gtest/gtest.h>

#include <regex>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <chrono>
#include <functional>

#include "mmcbench/cli.h"
#include "mmcbench/crc.h"
#include "mmcbench/screen.h"
#include "mmcbench/session.h"
#include "mmcbench/text.h"
#include "wire_watch.h"
#include "scan_summary.h"

namespace {

using mmc::test::summaryCounts;
using mmc::ButtonId;
using mmc::IntToHex;
using mmc::IntToStr;
using mmc::kBlockSize;
using mmc::test::WireWatch;
using Block = std::array<std::uint8_t, mmc::kBlockWithCrc>;
using Log = std::vector<std::string>;

// The table's card: its family and whether it checks CRCs itself.
struct CardRow {
    const char* family; // "mmc" or "sdhc"
    bool crc;
    bool sdhc() const { return std::string(family) == "sdhc"; }
    // The simulated card, MMC and SD alike, answers CMD59 with 0x00: the
    // host then checks every block's CRC16, and so does the card.
    bool hostChecks() const { return true; }
    bool cardChecks() const { return true; }
    std::uint64_t size() const { return sdhc() ? 512 * 1024 : 64 * 1024; }
    std::string options() const { return std::string(",card=") + family + (crc ? ",crc" : ""); }
    // The block a CMD17/CMD24 argument names; nullopt: the card refuses it.
    std::optional<std::uint64_t> block(std::uint32_t argument) const
    {
        if (sdhc())
            return argument;
        if (argument % kBlockSize != 0)
            return std::nullopt;
        return argument / kBlockSize;
    }
    std::uint32_t argument(std::uint64_t address) const
    {
        return static_cast<std::uint32_t>(sdhc() ? address / kBlockSize : address);
    }
};

const CardRow kCards[] = {{"mmc", false}, {"mmc", true}, {"sdhc", false}, {"sdhc", true}};

// Block n of the image file: no two blocks alike.
Block imageBlock(std::uint64_t n)
{
    Block b{};
    for (unsigned i = 0; i < kBlockSize; ++i)
        b[i] = static_cast<std::uint8_t>(n * 167 + (n >> 8) * 89 + i * 31 + (i >> 5) * 11);
    const std::uint16_t crc = mmc::crc16(b.data(), kBlockSize);
    b[kBlockSize] = static_cast<std::uint8_t>(crc >> 8);
    b[kBlockSize + 1] = static_cast<std::uint8_t>(crc);
    return b;
}

// An image file of the card's size filled with imageBlock, removed at the end.
class ImageFile {
public:
    ImageFile(const CardRow& card, const std::string& tag)
        : path_((std::filesystem::temp_directory_path() /
                 ("mmc-noise-" + std::to_string(::getpid()) + "-" + tag + ".img"))
                    .string())
    {
        std::ofstream f(path_, std::ios::binary | std::ios::trunc);
        for (std::uint64_t n = 0; n < card.size() / kBlockSize; ++n)
            f.write(reinterpret_cast<const char*>(imageBlock(n).data()), kBlockSize);
    }
    ~ImageFile() { std::filesystem::remove(path_); }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

std::string hex4(std::uint64_t v) { return IntToHex(v, 4); }

std::string mismatchText(const WireWatch::Served& s)
{
    return "Check bytes do not match the data: card sent " + hex4(s.crcSent()) + ", data gives " + hex4(s.crcData());
}

std::string crcErrorText(const WireWatch::Served& s)
{
    return "CRC error, card sent " + hex4(s.crcSent()) + ", data gives " + hex4(s.crcData());
}

// A started card behind the watch. port: "sim:IMAGE" or "sim" and its options.
struct Bench {
    Bench(const CardRow& row, const std::string& port, std::uint64_t noise)
        : card(row),
          sim(mmc::openPort(port + row.options() + (noise ? ",noise=" + std::to_string(noise) : ""), "")),
          watch(*sim, noise), session(watch, screen)
    {
        session.FormCreate();
        session.Button2Click(screen.boxes);
        started = screen.log;
    }

    // Presses a button with a fresh log and status; returns its transactions.
    std::vector<WireWatch::Transaction> press(ButtonId id)
    {
        screen.log.clear();
        screen.status = "Edit1";
        pressedAt = watch.exchanges.size();
        session.press(id, screen.boxes);
        return watch.transactions(pressedAt);
    }

    void setBlock(std::uint64_t n)
    {
        const std::uint64_t address = n * kBlockSize;
        screen.boxes.Edit5 = "$" + IntToHex(address >> 24, 2);
        screen.boxes.Edit4 = "$" + IntToHex(address >> 16 & 0xFF, 2);
        screen.boxes.Edit3 = "$" + IntToHex(address >> 8 & 0xFF, 2);
    }

    // A block the host takes: it arrived, and its check bytes agree or the host does not check them.
    bool accepted(const WireWatch::Served& s) const { return s.delivered && (s.crcAgrees() || !card.hostChecks()); }

    // A block the host shows as clean came from the card as it holds it.
    void expectTrueBlock(const WireWatch::Transaction& t, const WireWatch::Served& s) const
    {
        if (card.cardChecks()) { // the card refuses a damaged frame, so it read the block asked for
            EXPECT_EQ(t.taken, t.argument);
        }
        const auto n = card.block(t.taken);
        ASSERT_TRUE(n.has_value());
        EXPECT_EQ(s.bytes, imageBlock(*n)) << "block " << *n << " shown clean but damaged";
    }

    // Reads (and pads) until the card has counted at least `bits`.
    void padTo(std::uint64_t bits)
    {
        setBlock(0);
        while (watch.counted() < bits)
            press(ButtonId::Button9);
    }

    CardRow card;
    std::unique_ptr<mmc::Port> sim;
    WireWatch watch;
    mmc::ScreenModel screen;
    mmc::Session session;
    Log started;
    std::size_t pressedAt = 0; // the last press's first exchange
};

std::vector<WireWatch::Transaction> only(std::vector<WireWatch::Transaction> ts, std::uint8_t index)
{
    std::erase_if(ts, [&](const auto& t) { return t.index != index; });
    return ts;
}

// What each check saw, so a noisy row can show it was not spared.
struct Tally {
    unsigned damaged = 0;  // blocks that arrived with disagreeing check bytes
    unsigned failed = 0;   // reads that failed
};

// "read specific sector" of block n.
void checkReadSpecific(Bench& b, std::uint64_t n, Tally& tally)
{
    b.setBlock(n);
    const auto ts = b.press(ButtonId::Button9);
    const std::string request = "read sector " + b.screen.boxes.Edit4 + b.screen.boxes.Edit3 + b.screen.boxes.Edit2 +
                                " address " + hex4(n * kBlockSize);
    ASSERT_EQ(ts.size(), 1u) << "one frame, no retry";
    ASSERT_EQ(ts[0].index, mmc::cmd::READ_SINGLE_BLOCK);
    EXPECT_EQ(ts[0].argument, b.card.argument(n * kBlockSize));
    const auto s = WireWatch::served(ts[0]);
    ASSERT_FALSE(b.screen.log.empty());
    EXPECT_EQ(b.screen.log[0], request);
    tally.damaged += s.delivered && !s.crcAgrees();
    if (b.accepted(s)) {
        EXPECT_EQ(b.screen.status, request);
        Log dump{request};
        for (unsigned line = 0; line < 16; ++line)
            dump.push_back(mmc::dumpLine(s.bytes.data() + line * 32));
        if (!s.crcAgrees())
            dump.push_back(mismatchText(s));
        EXPECT_EQ(b.screen.log, dump);
        EXPECT_EQ(b.session.sectorBuffer(), s.bytes);
        if (s.crcAgrees())
            b.expectTrueBlock(ts[0], s);
        return;
    }
    ++tally.failed;
    EXPECT_TRUE(b.screen.status.starts_with("Read failed: ")) << b.screen.status;
    if (s.delivered) {
        EXPECT_EQ(b.screen.status, "Read failed: " + crcErrorText(s));
    }
    for (const auto& line : b.screen.log)
        EXPECT_NE(line.size(), 64u) << "no dump of a failed read: " << line;
}

// "read next sector": up to ten tries of the next block, the first good one kept.
void checkReadNext(Bench& b, Tally& tally)
{
    const std::uint64_t address = b.session.cardAddress() + kBlockSize;
    const auto ts = b.press(ButtonId::Button21);
    ASSERT_GE(ts.size(), 1u);
    ASSERT_LE(ts.size(), 10u) << "retries are bounded";
    ASSERT_FALSE(b.screen.log.empty());
    EXPECT_EQ(b.screen.log[0], "Reading address " + hex4(address));
    for (std::size_t i = 0; i < ts.size(); ++i) {
        SCOPED_TRACE("try " + std::to_string(i + 1));
        EXPECT_EQ(ts[i].index, mmc::cmd::READ_SINGLE_BLOCK);
        EXPECT_EQ(ts[i].argument, b.card.argument(address)) << "every try reads the same block";
        const auto s = WireWatch::served(ts[i]);
        tally.damaged += s.delivered && !s.crcAgrees();
        if (i + 1 < ts.size()) {
            EXPECT_FALSE(b.accepted(s)) << "a good read is not tried again";
            ++tally.failed;
            continue;
        }
        if (!b.accepted(s)) {
            ++tally.failed;
            EXPECT_EQ(ts.size(), 10u);
            EXPECT_TRUE(b.screen.status.starts_with("Read failed: ")) << b.screen.status;
            if (s.delivered) {
                EXPECT_EQ(b.screen.status, "Read failed: " + crcErrorText(s));
            }
            continue;
        }
        EXPECT_FALSE(b.screen.status.starts_with("Read failed")) << b.screen.status;
        EXPECT_EQ(b.session.sectorBuffer(), s.bytes);
        if (s.crcAgrees()) {
            EXPECT_NE(b.screen.log.back().rfind("Check bytes", 0), 0u);
            b.expectTrueBlock(ts[i], s);
        } else {
            EXPECT_EQ(b.screen.log.back(), mismatchText(s));
        }
    }
}

// "read continuous" from block 1 to the card's end: every try against its
// log line, the summary against the tries.
void checkScan(Bench& b, Tally& tally)
{
    const auto ts = only(b.press(ButtonId::Button17), mmc::cmd::READ_SINGLE_BLOCK);
    Log lines;
    for (const auto& line : b.screen.log)
        if (!line.starts_with("error received after ")) // the start-token wait's own line
            lines.push_back(line);
    ASSERT_FALSE(ts.empty());
    std::size_t next = 0;
    auto line = [&]() -> std::string { return next < lines.size() ? lines[next++] : "(no line)"; };
    std::uint64_t address = 0, read = 0, failed = 0, disagreements = 0;
    unsigned triesHere = 0;
    for (const auto& t : ts) {
        const bool again = address != 0 && t.argument == b.card.argument(address);
        if (!again) {
            EXPECT_LE(failed, 3u) << "the scan goes on only while the errors are 3 or fewer";
            address += kBlockSize;
            triesHere = 0;
        }
        ASSERT_EQ(t.argument, b.card.argument(address)) << "blocks in order";
        ASSERT_LT(++triesHere, 3u) << "two tries a block";
        const auto s = WireWatch::served(t);
        if (s.delivered && !s.crcAgrees()) {
            ++disagreements;
            ++tally.damaged;
        }
        const std::string at = "Read " + hex4(address);
        if (b.accepted(s)) {
            ++read;
            if (s.crcAgrees())
                b.expectTrueBlock(t, s);
            else
                EXPECT_EQ(line(), at + ": " + mismatchText(s));
        } else {
            EXPECT_EQ(line(), at + " errs: " + IntToStr(static_cast<std::int64_t>(failed)));
            ++failed;
            ++tally.failed;
        }
    }
    EXPECT_GE(failed, 4u) << "the scan stops only above 3 errors";
    ASSERT_EQ(next + 1, lines.size()) << "one line after the blocks' lines";
    EXPECT_TRUE(lines.back().starts_with("Scan summary: last address " + hex4(address) + ", " + IntToStr(read) +
                                          " blocks read, "))
        << lines.back();
    // A damaged R1 with the address or parameter bit reads as past the end:
    // the host cannot tell it from the card's own, so the two counts together
    // are what the lines above show.
    const auto counts = summaryCounts(lines.back());
    ASSERT_TRUE(counts) << lines.back();
    EXPECT_EQ(counts->tries(), failed) << lines.back();
    EXPECT_NE(lines.back().find(" failed reads, " + IntToStr(disagreements) + " CRC disagreements, "), std::string::npos)
        << lines.back();
}

// About a handful of flips in 64 blocks, each on both wires.
constexpr std::uint64_t kNoise = 60001;

TEST(WireNoise, ReadsAndScanReportEveryDamagedBlock)
{
    for (const auto& card : kCards) {
        for (const std::uint64_t noise : {std::uint64_t{0}, kNoise}) {
            SCOPED_TRACE(card.options() + ",noise=" + std::to_string(noise));
            const ImageFile image(card, "table");
            Bench b(card, "sim:" + image.path(), noise);
            ASSERT_FALSE(b.started.empty());
            EXPECT_EQ(b.started.back(), card.sdhc() ? "SD card initialized: SDHC or SDXC, block addresses, CRC on"
                                        : card.crc  ? "MMC initialized, CRC7 on every command, byte addresses"
                                                    : "MMC initialized, CRC on");
            Tally tally;
            for (std::uint64_t n = 1; n <= 12; ++n)
                checkReadSpecific(b, n * 5, tally);
            b.setBlock(7); // "read next sector" goes on from here
            b.press(ButtonId::Button9);
            for (int i = 0; i < 12; ++i)
                checkReadNext(b, tally);
            Tally scan;
            checkScan(b, scan);
            if (noise == 0) {
                EXPECT_EQ(tally.damaged + tally.failed + scan.damaged, 0u);
                EXPECT_EQ(scan.failed, 4u) << "two blocks past the end, two tries each";
            } else {
                EXPECT_GT(tally.damaged + scan.damaged, 0u) << "the noise damaged no block: pick another rate";
            }
        }
    }
}

// One flipped wire bit, placed: the steps run on a quiet card to find the
// exchange, then again with noise set to that bit's own count, so nothing
// before it is hit; the second flip must come after the run's end.
struct Spot {
    std::size_t exchange; // among the exchanges with chip select low
    unsigned bit;
    bool miso;
    // The count of that bit; the other wire's bit of the same period flips too.
    std::uint64_t noise() const { return 8 * exchange + 8 - bit; }
};

using Steps = std::function<void(Bench&)>;
using Find = std::function<Spot(const Bench&)>;

Spot findSpot(const CardRow& card, const std::string& port, const Steps& steps, const Find& find)
{
    Bench quiet(card, port, 0);
    steps(quiet);
    return find(quiet);
}

void expectOneFlip(const Bench& b, const Spot& spot)
{
    ASSERT_LT(spot.exchange, b.watch.exchanges.size());
    const auto& e = b.watch.exchanges[spot.exchange];
    EXPECT_EQ(spot.miso ? e.misoFlip : e.mosiFlip, 1u << spot.bit) << "the flip landed where placed";
    EXPECT_LT(b.watch.counted(), 2 * spot.noise()) << "and no second one came";
}

// Byte k of the block a CMD17 transaction served, as an exchange.
Spot inRead(const WireWatch::Transaction& t, unsigned k, unsigned bit)
{
    const auto s = WireWatch::served(t);
    EXPECT_TRUE(s.delivered);
    return {t.at + 6 + s.first + k, bit, true};
}

// The first CMD17 of the last press, or of the one for `address`.
WireWatch::Transaction firstRead(const Bench& b, std::optional<std::uint64_t> address = {})
{
    for (const auto& t : only(b.watch.transactions(b.pressedAt), mmc::cmd::READ_SINGLE_BLOCK))
        if (!address || t.argument == b.card.argument(*address))
            return t;
    ADD_FAILURE() << "no such read";
    return {};
}

constexpr std::uint64_t kPadding = 16 * 4000; // bits counted before the placed operation

Block flipped(Block block, unsigned k, unsigned bit)
{
    block[k] ^= static_cast<std::uint8_t>(1u << bit);
    return block;
}

std::string pairText(const Block& sent, const Block& data)
{
    return "card sent " + hex4(static_cast<std::uint16_t>(sent[kBlockSize] << 8 | sent[kBlockSize + 1])) +
           ", data gives " + hex4(mmc::crc16(data.data(), kBlockSize));
}

Log dumpOf(const std::string& request, const Block& block)
{
    Log log{request};
    for (unsigned line = 0; line < 16; ++line)
        log.push_back(mmc::dumpLine(block.data() + line * 32));
    return log;
}

// Where a read's block is hit: byte 200, bit 5, on MISO.
constexpr unsigned kByte = 200, kBit = 5;

Spot firstReadSpot(const Bench& b) { return inRead(firstRead(b), kByte, kBit); }

// One MISO flip in a block's data: refused and retried where the host
// checks CRCs, shown and flagged where it does not.
TEST(WireNoise, PlacedFlipInABlockRead)
{
    for (const auto& card : kCards) {
        SCOPED_TRACE(card.options());
        const ImageFile image(card, "placed");
        const std::string port = "sim:" + image.path();
        {
            SCOPED_TRACE("read specific sector");
            const Steps steps = [](Bench& b) {
                b.padTo(kPadding);
                b.setBlock(3);
                b.press(ButtonId::Button9);
            };
            const Spot spot = findSpot(card, port, steps, firstReadSpot);
            Bench b(card, port, spot.noise());
            steps(b);
            expectOneFlip(b, spot);
            const Block damaged = flipped(imageBlock(3), kByte, kBit);
            const std::string request = "read sector $00$06$00 address 0600";
            if (card.hostChecks()) {
                EXPECT_EQ(b.screen.status, "Read failed: CRC error, " + pairText(imageBlock(3), damaged));
                EXPECT_EQ(b.screen.log, Log{request});
                EXPECT_EQ(b.session.sectorBuffer(), imageBlock(0)) << "the block read before stays";
            } else {
                Log log = dumpOf(request, damaged);
                log.push_back("Check bytes do not match the data: " + pairText(imageBlock(3), damaged));
                EXPECT_EQ(b.screen.status, request);
                EXPECT_EQ(b.screen.log, log);
                EXPECT_EQ(b.session.sectorBuffer(), damaged);
            }
        }
        {
            SCOPED_TRACE("read next sector");
            const Steps steps = [](Bench& b) {
                b.padTo(kPadding);
                b.press(ButtonId::Button21);
            };
            const Spot spot = findSpot(card, port, steps, firstReadSpot);
            Bench b(card, port, spot.noise());
            steps(b);
            expectOneFlip(b, spot);
            const Block damaged = flipped(imageBlock(1), kByte, kBit);
            const auto tries = only(b.watch.transactions(b.pressedAt), mmc::cmd::READ_SINGLE_BLOCK);
            EXPECT_EQ(b.screen.status, "Edit1");
            if (card.hostChecks()) {
                EXPECT_EQ(tries.size(), 2u) << "tried again";
                EXPECT_EQ(b.screen.log, Log{"Reading address 0200"});
                EXPECT_EQ(b.session.sectorBuffer(), imageBlock(1));
            } else {
                EXPECT_EQ(tries.size(), 1u);
                EXPECT_EQ(b.screen.log, (Log{"Reading address 0200", "Check bytes do not match the data: " +
                                                                         pairText(imageBlock(1), damaged)}));
                EXPECT_EQ(b.session.sectorBuffer(), damaged);
            }
        }
        {
            SCOPED_TRACE("read continuous");
            // Near the card's end, so the second flip would come after the scan.
            const std::uint64_t block = card.sdhc() ? 0x3F0 : 0x78;
            const Steps steps = [](Bench& b) {
                b.session.setClock([t = std::chrono::steady_clock::time_point{}]() mutable {
                    return t += std::chrono::seconds(1);
                });
                b.press(ButtonId::Button17);
            };
            const Spot spot = findSpot(card, port, steps, [&](const Bench& b) {
                return inRead(firstRead(b, block * kBlockSize), kByte, kBit);
            });
            Bench b(card, port, spot.noise());
            steps(b);
            expectOneFlip(b, spot);
            const Block damaged = flipped(imageBlock(block), kByte, kBit);
            const std::string at = "Read " + hex4(block * kBlockSize);
            if (card.hostChecks()) {
                // The damaged try fails; the scan runs on to the card's end.
                const std::string end = "Read " + hex4(card.size()), past = "Read " + hex4(card.size() + 0x200);
                const std::uint64_t read = card.size() / kBlockSize - 1;
                EXPECT_EQ(b.screen.log,
                          (Log{at + " errs: 0", end + " errs: 1", end + " errs: 2", past + " errs: 3", past + " errs: 4",
                               "Scan summary: last address " + hex4(card.size() + 0x200) + ", " +
                                   std::to_string(read) + " blocks read, 4 reads past the end, 1 failed reads, 1 CRC disagreements, 1.000 s, " +
                                   std::to_string(read / 2) + (read % 2 ? ".5" : ".0") +
                                   " KiB/s, ended at the card's end"}));
            } else {
                EXPECT_EQ(b.screen.log, (Log{at + ": Check bytes do not match the data: " +
                                                 pairText(imageBlock(block), damaged),
                                             "Read 10000 errs: 0", "Read 10000 errs: 1", "Read 10200 errs: 2",
                                             "Read 10200 errs: 3",
                                             "Scan summary: last address 10200, 127 blocks read, 4 reads past the end, 0 failed reads, "
                                             "1 CRC disagreements, 1.000 s, 63.5 KiB/s"}));
            }
        }
    }
}

// "write a sector" with one flip: in the written block or its check bytes
// (MOSI), or in the block read back (MISO).
TEST(WireNoise, PlacedFlipInTheTestWrite)
{
    enum class Where { nowhere, writtenData, writtenCrc, readBack };
    constexpr unsigned kWrittenByte = 300, kWrittenBit = 2; // 'I' 49 becomes 4D
    constexpr unsigned kReadByte = 77, kReadBit = 6;        // 'J' 4A becomes 0A
    const std::string request = "write sector 00 E2 00 00";
    Block testBlock{};
    std::copy(mmc::Card::testBlock().begin(), mmc::Card::testBlock().end(), testBlock.begin());
    const std::uint16_t crc = mmc::crc16(testBlock.data(), kBlockSize);
    testBlock[kBlockSize] = static_cast<std::uint8_t>(crc >> 8);
    testBlock[kBlockSize + 1] = static_cast<std::uint8_t>(crc);

    const Steps steps = [](Bench& b) {
        b.padTo(kPadding);
        b.press(ButtonId::Button15);
    };
    // The written block's byte k, as an exchange of the last press.
    const auto inWrite = [](const Bench& b, unsigned k) {
        const auto ts = b.watch.transactions(b.pressedAt);
        EXPECT_EQ(ts.at(0).index, mmc::cmd::WRITE_BLOCK);
        std::size_t token = ts.at(0).at + 6;
        while (b.watch.exchanges.at(token).sent != mmc::kTokenStart)
            ++token;
        return token + 1 + k;
    };
    const std::pair<Where, const char*> cases[] = {{Where::nowhere, "no flip"},
                                                   {Where::writtenData, "written data"},
                                                   {Where::writtenCrc, "written check bytes"},
                                                   {Where::readBack, "block read back"}};
    for (const auto& card : kCards) {
        for (const auto& [where, what] : cases) {
            SCOPED_TRACE(card.options() + ", flip in the " + what);
            const std::string port = "sim,size=16M";
            std::optional<Spot> spot;
            if (where != Where::nowhere)
                spot = findSpot(card, port, steps, [&](const Bench& b) -> Spot {
                    switch (where) {
                    case Where::writtenCrc: return {inWrite(b, kBlockSize + 1), 0, false};
                    case Where::readBack: return inRead(firstRead(b), kReadByte, kReadBit);
                    default: return {inWrite(b, kWrittenByte), kWrittenBit, false};
                    }
                });
            Bench b(card, port, spot ? spot->noise() : 0);
            steps(b);
            if (spot)
                expectOneFlip(b, *spot);

            // The card takes a damaged block unless it checks CRCs itself.
            const bool rejected = card.cardChecks() && (where == Where::writtenData || where == Where::writtenCrc);
            const auto reads = only(b.watch.transactions(b.pressedAt), mmc::cmd::READ_SINGLE_BLOCK);
            // A read back with bad check bytes is read again: the card holds the right block.
            EXPECT_EQ(reads.size(), rejected ? 0u : where == Where::readBack ? 2u : 1u)
                << "read back, again only when damaged, and only an accepted block";
            EXPECT_EQ(b.screen.status,
                      rejected ? "Write delay of 1Rejected: CRC error" : "Write delay of 1 Write success");
            Log log{request};
            if (!rejected) {
                switch (where) {
                case Where::writtenData:
                    log.push_back("read back: first difference at byte 300, wrote 49, read 4D");
                    break;
                case Where::readBack: log.push_back("read back: same"); break; // read again, then clean
                default: log.push_back("read back: same"); break;
                }
            }
            EXPECT_EQ(b.screen.log, log);
        }
    }
}

} // namespace
