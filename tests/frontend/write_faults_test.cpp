// Writes as a strict card wants them, one fault each: the gap after a write
// command's R1, an MMC's block length, a card that stays busy inside CMD25,
// a block damaged on the wire, a Stop Tran token lost on it, the card's
// status after the writes, and an SD card that took CMD1.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include "mmcbench/cli.h"
#include "mmcbench/crc.h"
#include "mmcbench/image_ops.h"
#include "mmcbench/screen.h"
#include "mmcbench/session.h"

#include "image_files.h"
#include "session_rig.h"
#include "temp_dir.h"

namespace {

using namespace mmc::test::image_names;

std::string tempPath(const std::string& tag) { return mmc::test::tempFile("wfault", tag); }

struct Rig : mmc::test::SessionRig {
    using SessionRig::SessionRig;
    mmc::ImageReport restore(const std::string& path, std::uint64_t first, std::uint64_t count)
    {
        mmc::ImageRequest r;
        r.op = mmc::ImageOp::restore;
        r.path = path;
        r.first = first;
        r.count = count;
        return session.imageOperation(r, {});
    }
};

Bytes blocksOf(const Bytes& image, std::uint64_t first, std::uint64_t count)
{
    return Bytes(image.begin() + static_cast<std::ptrdiff_t>(first * mmc::kBlockSize),
                 image.begin() + static_cast<std::ptrdiff_t>((first + count) * mmc::kBlockSize));
}

// R1 in the last byte of a byte transport's R1 read (ncr=7): the token
// must still wait one byte, on the test write and on single-block writes.
TEST(WriteFaults, ALateR1StillGetsItsGapBeforeTheToken)
{
    for (const char* extra : {"", ",single-block"}) {
        const std::string file = tempPath("late.img");
        writeFile(file, pattern(16));
        Rig rig(std::string("sim,size=16M,ncr=7,via=spi") + extra);
        rig.session.Button15Click();
        EXPECT_TRUE(rig.screen.status.ends_with(" Write success")) << extra << ": " << rig.screen.status;
        EXPECT_TRUE(rig.has("read back: same")) << rig.log();
        const auto r = rig.restore(file, 0, 16);
        EXPECT_EQ(r.end, mmc::ImageEnd::done) << extra << "\n" << rig.log();
        EXPECT_EQ(r.done, 16u);
        EXPECT_EQ(r.differing, 0u);
        fs::remove(file);
    }
}

// A 2 GB MMC says READ_BL_LEN 1024: CMD16 with 512 after start-up, or
// every read would bring 1024 bytes.
TEST(WriteFaults, AnMmcWithLongerBlocksGetsCmd16)
{
    for (const char* via : {"lines", "spi"}) {
        const std::string file = tempPath("bl.img");
        writeFile(file, pattern(108));
        Rig rig(std::string("sim,size=2G,via=") + via);
        EXPECT_TRUE(rig.has("CMD16: 512-byte blocks (the CSD says 1024)")) << rig.log();
        const auto r = rig.restore(file, 100, 8);
        EXPECT_EQ(r.end, mmc::ImageEnd::done) << via << "\n" << rig.log();
        EXPECT_EQ(r.checked, 8u);
        EXPECT_EQ(r.failed, 0u) << "read back in 512-byte blocks";
        EXPECT_EQ(r.differing, 0u);
        fs::remove(file);
    }
}

// Busy past the bound inside CMD25: no Stop Tran into a busy card, only the
// blocks whose busy ended are counted, and the log names the block.
TEST(WriteFaults, ACardThatStaysBusyStopsTheRestoreAtThatBlock)
{
    for (const char* extra : {"", ",single-block"}) {
        const std::string file = tempPath("busy.img");
        writeFile(file, pattern(256));
        Rig rig(std::string("sim,busy=400000,via=spi") + extra);
        const auto r = rig.restore(file, 0, 256);
        EXPECT_EQ(r.end, mmc::ImageEnd::stayedBusy) << extra << "\n" << rig.log();
        EXPECT_EQ(r.done, 0u) << "block 0 never finished programming";
        EXPECT_EQ(r.busyBlock, 0u);
        EXPECT_EQ(r.checked, 0u) << "no read back to call the rest differing";
        EXPECT_TRUE(rig.has("Restore stopped: the card stayed busy after block 0")) << rig.log();
        EXPECT_EQ(mmc::imageExitCode(r), 1);
        fs::remove(file);
    }
}

// The CMD25 the card stayed busy in is still open after chip select rose:
// the next operation ends it with Stop Tran once the card lets go, so its
// commands are taken (a strict card ignores frames inside an open CMD25).
TEST(WriteFaults, AnOpenCmd25IsEndedBeforeTheNextCommand)
{
    const std::string file = tempPath("open.img");
    writeFile(file, pattern(4));
    Rig rig("sim,busy=400000,via=spi");
    ASSERT_EQ(rig.restore(file, 0, 4).end, mmc::ImageEnd::stayedBusy) << rig.log();
    for (int i = 0; i < 5 && !rig.session.card().waitReleased(); ++i) {
    }
    mmc::ImageRequest verify;
    verify.op = mmc::ImageOp::verify;
    verify.path = file;
    verify.first = 0;
    verify.count = 1;
    const auto v = rig.session.imageOperation(verify, {});
    EXPECT_EQ(v.end, mmc::ImageEnd::done) << rig.log();
    EXPECT_EQ(v.done, 1u);
    EXPECT_EQ(v.differing + v.failed, 0u) << "block 0 was programmed before the card let go";
    EXPECT_EQ(mmc::imageExitCode(v), 0);
    fs::remove(file);
}

// A CRC-error data response means the block was damaged on the way: the
// transfer ends and the block goes again, so a noisy wire still completes.
// A block damaged three times stops the restore, named.
TEST(WriteFaults, ADamagedBlockIsSentAgain)
{
    for (const char* via : {"lines", "spi"}) {
        const std::string cardPath = tempPath("noisy-card.img");
        const std::string file = tempPath("noisy.img");
        fs::remove(cardPath);
        writeFile(file, pattern(96));
        {
            Rig rig(std::string("sim:") + cardPath + ",size=1M,crc,noise=20000,via=" + via);
            const auto r = rig.restore(file, 0, 96);
            EXPECT_EQ(r.end, mmc::ImageEnd::done) << via << "\n" << rig.log();
            EXPECT_EQ(r.done, 96u);
            EXPECT_GT(r.resent, 0u) << "the noise hit at least one block";
            EXPECT_TRUE(rig.has("Sent again after damage on the wire: ")) << rig.log();
            EXPECT_EQ(r.differing + r.failed, 0u) << rig.log();
            EXPECT_EQ(mmc::imageExitCode(r), 0);
        }
        EXPECT_TRUE(blocksOf(readFile(cardPath), 0, 96) == pattern(96)) << via;
        fs::remove(cardPath);
        fs::remove(file);
    }
    for (const char* extra : {"", ",single-block"}) {
        const std::string file = tempPath("crc.img");
        writeFile(file, pattern(16));
        Rig rig(std::string("sim,write-response=crc,via=spi") + extra);
        const auto r = rig.restore(file, 4, 8);
        EXPECT_EQ(r.end, mmc::ImageEnd::writeRefused) << extra;
        EXPECT_EQ(r.refusedBlock, 4u);
        EXPECT_EQ(r.blockTries, mmc::kWriteTries);
        EXPECT_EQ(r.resent, mmc::kWriteTries - 1);
        EXPECT_TRUE(rig.has("Restore stopped at block 4: damaged on the wire in 3 tries (the card answered CRC error"))
            << rig.log();
        fs::remove(file);
    }
}

// Passes every exchange on, but the first `losses` Stop Tran tokens (0xFD
// after a fill byte) reach the card as fill bytes: damaged on the wire.
class LosesStopTran final : public mmc::SpiTransport {
public:
    LosesStopTran(std::unique_ptr<mmc::SpiTransport> inner, unsigned losses) : inner_(std::move(inner)), left_(losses) {}
    void select() override { inner_->select(); }
    void deselect() override { inner_->deselect(); }
    void exchange(const std::uint8_t* out, std::uint8_t* in, std::size_t n) override
    {
        Bytes sent(out, out + n);
        for (std::size_t i = 0; i < n; ++i) {
            const std::uint8_t before = i == 0 ? last_ : out[i - 1];
            if (left_ > 0 && sent[i] == mmc::kTokenStopTran && before == mmc::kFill) {
                sent[i] = mmc::kFill;
                --left_;
                ++lost;
            }
        }
        if (n != 0)
            last_ = out[n - 1];
        inner_->exchange(sent.data(), in, n);
    }
    void reset() override { inner_->reset(); }
    std::size_t readAhead() const override { return inner_->readAhead(); }
    std::uint32_t clockHz() const override { return inner_->clockHz(); }
    std::uint32_t targetClockHz() const override { return inner_->targetClockHz(); }
    std::uint32_t setClock(std::uint32_t hz) override { return inner_->setClock(hz); }
    std::string describe() const override { return inner_->describe(); }
    mmc::TransportStats stats() const override { return inner_->stats(); }
    unsigned lost = 0;

private:
    std::unique_ptr<mmc::SpiTransport> inner_;
    unsigned left_;
    std::uint8_t last_ = 0; // the last byte of the exchange before
};

// A Stop Tran token damaged on the wire leaves a card in its CMD25, taking
// nothing but tokens: no busy follows, so it goes again (up to 3 times). The
// old host went on as if the transfer had ended, and every command after it
// went unanswered: "8 blocks done, 8 read back, 8 failed".
TEST(WriteFaults, AStopTranLostOnTheWireGoesAgain)
{
    // Blocks without 0xFD, nor a CRC16 ending in FF FD: only Stop Tran is one.
    Bytes data(8 * mmc::kBlockSize);
    for (std::size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<std::uint8_t>(0x21 + i / mmc::kBlockSize);
    for (std::size_t b = 0; b < 8; ++b)
        ASSERT_NE(mmc::crc16(data.data() + b * mmc::kBlockSize, mmc::kBlockSize), 0xFFFD);
    for (const char* family : {"mmc", "sdhc"}) {
        for (const unsigned losses : {1u, 2u, 3u}) {
            const std::string what = std::string(family) + ", " + std::to_string(losses) + " lost";
            const std::string cardPath = tempPath("stoptran-card.img");
            const std::string file = tempPath("stoptran.img");
            fs::remove(cardPath);
            writeFile(file, data);
            mmc::ImageReport r;
            {
                auto lossy = std::make_unique<LosesStopTran>(
                    mmc::openTransport(std::string("sim:") + cardPath + ",card=" + family + ",size=1M,via=spi", ""),
                    losses);
                const LosesStopTran& wire = *lossy;
                Rig rig(std::move(lossy));
                ASSERT_TRUE(rig.session.started()) << what << "\n" << rig.log();
                r = rig.restore(file, 0, 8);
                EXPECT_EQ(wire.lost, losses) << what;
                if (losses < mmc::kStopTranTries) {
                    EXPECT_EQ(r.end, mmc::ImageEnd::done) << what << "\n" << rig.log();
                    EXPECT_EQ(r.failed + r.differing, 0u) << what << "\n" << rig.log();
                    EXPECT_EQ(mmc::imageExitCode(r), 0) << what;
                    EXPECT_FALSE(rig.has("no clean answer to CMD13")) << what << "\n" << rig.log();
                } else {
                    EXPECT_NE(mmc::imageExitCode(r), 0) << what << ": the card never ended its CMD25\n" << rig.log();
                }
            }
            if (losses < mmc::kStopTranTries) {
                EXPECT_TRUE(blocksOf(readFile(cardPath), 0, 8) == data) << what;
            }
            fs::remove(cardPath);
            fs::remove(file);
        }
    }
}

// CMD13 after the writes: asked at the end of a restore and of the test
// write; error bits are said.
TEST(WriteFaults, TheCardsStatusAfterTheWrites)
{
    const std::string file = tempPath("status.img");
    writeFile(file, pattern(8));
    Rig rig("sim,card=sdhc,size=1M,via=spi");
    const auto r = rig.restore(file, 0, 8);
    EXPECT_TRUE(r.status.asked);
    EXPECT_TRUE(r.status.read);
    EXPECT_FALSE(r.status.errors());
    EXPECT_FALSE(rig.has("Card status after the writes")) << "nothing to say without error bits";
    fs::remove(file);

    mmc::ImageReport report;
    report.op = mmc::ImageOp::restore;
    report.status = {true, true, 0x00, 0x80};
    const auto lines = mmc::imageLines(report);
    EXPECT_NE(std::find(lines.begin(), lines.end(), "Card status after the writes: R2: out of range"), lines.end());
    report.status = {true, false, 0xFF, 0};
    const auto unread = mmc::imageLines(report);
    EXPECT_NE(std::find(unread.begin(), unread.end(),
                        "Card status after the writes: unknown, no clean answer to CMD13 in 3 tries"),
              unread.end());

    Rig test("sim,size=16M,write-response=error");
    test.session.Button15Click();
    EXPECT_EQ(test.screen.status, "Write delay of 1Rejected: write error");
    EXPECT_TRUE(test.has("status after the write: R2: error")) << test.log();
}

// An SD card that takes CMD1 is told from an MMC by ACMD41 and started the
// SD way. An SDHC card that takes CMD1 stays idle under its argument 0 (no
// HCS), as under ACMD41 without HCS: it never runs started by CMD1, with
// byte addresses, but gets the SD start-up and block numbers.
TEST(WriteFaults, AnSdCardThatTakesCmd1IsStartedTheSdWay)
{
    for (const char* family : {"sdv1", "sdsc", "sdhc"}) {
        const std::string cardPath = tempPath("cmd1-card.img");
        const std::string file = tempPath("cmd1.img");
        fs::remove(cardPath);
        writeFile(file, pattern(1024));
        {
            Rig rig(std::string("sim:") + cardPath + ",card=" + family + ",size=1M,cmd1=accept,via=spi");
            const bool highCapacity = std::string(family) == "sdhc";
            EXPECT_EQ(rig.has("ACMD41 accepted: an SD card that takes CMD1 too, started the SD way"), !highCapacity)
                << rig.log();
            EXPECT_EQ(rig.has("CMD1: card still idle, trying SD"), highCapacity) << rig.log();
            if (highCapacity) {
                EXPECT_FALSE(rig.has("MMC initialized")) << "CMD1 without HCS started an SDHC card\n" << rig.log();
            }
            EXPECT_TRUE(rig.has("SD card initialized: ")) << rig.log();
            EXPECT_NE(rig.session.card().kind().family, mmc::CardFamily::mmc) << family;
            EXPECT_EQ(rig.session.card().kind().blockAddressed(), highCapacity) << family;
            const auto r = rig.restore(file, 1000, 3);
            EXPECT_EQ(r.end, mmc::ImageEnd::done) << family << "\n" << rig.log();
            EXPECT_EQ(r.differing, 0u);
        }
        const Bytes card = readFile(cardPath);
        ASSERT_EQ(card.size(), 1u << 20);
        EXPECT_TRUE(blocksOf(card, 1000, 3) == blocksOf(pattern(1024), 1000, 3)) << family;
        EXPECT_TRUE(blocksOf(card, 0, 1000) == Bytes(1000 * mmc::kBlockSize, 0)) << family << ": nothing elsewhere";
        fs::remove(cardPath);
        fs::remove(file);
    }
}

} // namespace
