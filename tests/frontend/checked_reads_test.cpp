// Never a false success on the read side: each fault is placed on the wire
// by a forwarding transport, exactly where noise cannot be aimed, and the
// soak runs save and verify over every family, transport, noise rate and
// fault option: a run that exits 0 has only the card's blocks in its file,
// and verify never exits 0 on a difference.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <random>
#include <sstream>

#include "mmcbench/cli.h"
#include "mmcbench/crc.h"
#include "mmcbench/image_files.h"
#include "mmcbench/screen.h"
#include "mmcbench/script.h"
#include "mmcbench/session.h"

#include "built_rows.h"
#include "image_files.h"
#include "temp_dir.h"

namespace {

using namespace mmc::test::image_names;

std::string tempPath(const std::string& name) { return mmc::test::tempFile("checked", name); }

Bytes randomBlocks(std::uint64_t blocks, unsigned seed)
{
    std::mt19937 gen(seed);
    Bytes b(blocks * mmc::kBlockSize);
    for (auto& x : b)
        x = static_cast<std::uint8_t>(gen());
    return b;
}

// Written data the fault's frame watcher cannot take for a frame: bit 6 clear.
Bytes noFrameBytes(Bytes b)
{
    for (auto& x : b)
        x &= 0xBF;
    return b;
}

// One fault on the card's answer to the n-th frame of a command (counted
// once armed): which byte after the frame, and what it becomes.
struct Aim {
    std::uint8_t command;
    unsigned occurrence;  // 1: the first frame after arming; 0: every one
    enum What { r1, afterR1, afterToken, fillBeforeR1, deadStream, afterFrame } what;
    unsigned offset = 0;  // afterR1: 1 the first byte after R1; afterToken: 0 the first data byte; deadStream: the block;
                          // afterFrame: 1 the first byte after the frame
    std::uint8_t value = 0; // r1, fillBeforeR1: the byte put there; afterR1, afterToken: XORed
    Bytes replacement = {}; // deadStream: the block and check bytes put in place of the card's
};

// Watches the host's bytes for frames and changes the card's answer as aimed.
class AimedFault : public mmc::ForwardingTransport {
public:
    AimedFault(mmc::SpiTransport* inner, std::vector<Aim> aims) : ForwardingTransport(inner), aims_(std::move(aims)) {}
    void exchange(const std::uint8_t* out, std::uint8_t* in, std::size_t n) override
    {
        ForwardingTransport::exchange(out, in, n);
        for (std::size_t i = 0; i < n; ++i)
            step(out[i], in ? &in[i] : nullptr);
    }
    bool armed = true;
    unsigned hits = 0; // faults placed
    std::map<std::uint8_t, unsigned> frames; // every frame the host sent, by command

private:
    void step(std::uint8_t out, std::uint8_t* in)
    {
        if (frameAt_ == 0 && (out & 0xC0) == 0x40 && (tracking_ == nullptr || tracking_->what != Aim::deadStream ||
                                                      (out & 0x3F) == mmc::cmd::STOP_TRANSMISSION)) {
            index_ = out & 0x3F;
            frameAt_ = 1;
            return;
        }
        if (frameAt_ != 0 && frameAt_ < 6) {
            if (++frameAt_ == 6)
                frameDone();
            return;
        }
        frameAt_ = 0;
        if (tracking_ == nullptr || in == nullptr)
            return;
        const Aim& a = *tracking_;
        ++after_;
        if (a.what == Aim::fillBeforeR1 || a.what == Aim::afterFrame) {
            if (after_ == (a.what == Aim::fillBeforeR1 ? 1 : a.offset)) {
                *in = a.value;
                done();
            }
            return;
        }
        if (!sawR1_) {
            if (*in == 0xFF)
                return;
            sawR1_ = true;
            if (a.what == Aim::r1) {
                *in = a.value;
                done();
            }
            sinceR1_ = 0;
            return;
        }
        ++sinceR1_;
        if (a.what == Aim::afterR1) {
            if (sinceR1_ == a.offset) {
                *in ^= a.value;
                done();
            }
            return;
        }
        // afterToken, deadStream: count start tokens after R1, skipping the blocks between.
        if (skip_ != 0) {
            --skip_;
            return;
        }
        if (dataAt_ < 0) {
            if (*in != mmc::kTokenStart)
                return;
            if (++tokens_ == (a.what == Aim::deadStream ? a.offset + 1 : 1))
                dataAt_ = 0;
            else
                skip_ = mmc::kBlockWithCrc;
            return;
        }
        if (a.what == Aim::afterToken) {
            if (static_cast<unsigned>(dataAt_++) == a.offset) {
                *in ^= a.value;
                done();
            }
            return;
        }
        if (static_cast<std::size_t>(dataAt_) < a.replacement.size())
            *in = a.replacement[static_cast<std::size_t>(dataAt_)];
        else
            *in = 0xFF; // the stream is dead until the host's CMD12
        ++dataAt_;
        if (static_cast<std::size_t>(dataAt_) == a.replacement.size())
            ++hits;
    }
    void frameDone()
    {
        ++frames[index_];
        tracking_ = nullptr; // CMD12 ends a dead stream, and may be aimed at itself
        if (!armed)
            return;
        for (Aim& a : aims_) {
            if (a.command != index_)
                continue;
            const unsigned seen = ++seen_[a.command];
            if (a.occurrence == 0 || seen == a.occurrence) {
                tracking_ = &a;
                after_ = sinceR1_ = tokens_ = skip_ = 0;
                dataAt_ = -1;
                sawR1_ = false;
                return;
            }
        }
    }
    void done()
    {
        ++hits;
        tracking_ = nullptr;
    }

    std::vector<Aim> aims_;
    std::map<std::uint8_t, unsigned> seen_;
    const Aim* tracking_ = nullptr;
    unsigned frameAt_ = 0, after_ = 0, sinceR1_ = 0, tokens_ = 0, skip_ = 0;
    std::uint8_t index_ = 0;
    long dataAt_ = -1;
    bool sawR1_ = false;
};

struct Rig {
    Rig(const std::string& port, std::vector<Aim> aims, bool armedAtStart = true)
        : inner(mmc::openTransport(port, "")), fault(inner.get(), std::move(aims)), session(fault, screen)
    {
        fault.armed = armedAtStart;
        session.FormCreate();
        session.Button2Click({});
        fault.armed = true;
    }
    mmc::ImageReport run(mmc::ImageOp op, const std::string& path, std::uint64_t first = 0,
                         std::optional<std::uint64_t> count = {})
    {
        mmc::ImageRequest r;
        r.op = op;
        r.path = path;
        r.first = first;
        r.count = count;
        return mmc::runImageFiles(session, r);
    }
    std::string log() const
    {
        std::string text;
        for (const auto& line : screen.log)
            text += line + "\n";
        return text;
    }
    std::unique_ptr<mmc::SpiTransport> inner;
    AimedFault fault;
    mmc::ScreenModel screen;
    mmc::Session session;
};

Bytes blocksOf(const Bytes& image, std::uint64_t first, std::uint64_t count)
{
    return Bytes(image.begin() + static_cast<long>(first * mmc::kBlockSize),
                 image.begin() + static_cast<long>((first + count) * mmc::kBlockSize));
}

// A save of blocks 5..44 (the file: holes before them) is the card's, or it does not exit 0.
bool savedIsCards(const std::string& saved, const Bytes& card, std::uint64_t first, std::uint64_t count)
{
    const Bytes file = readFile(saved);
    return file.size() == (first + count) * mmc::kBlockSize &&
           blocksOf(file, first, count) == blocksOf(card, first, count);
}

const char* const kByteVias[] = {"lines", "spi"};

// Fault 1: CMD59's answer damaged once, and a block damaged once. CMD59 is
// tried again; and even with CRC left off, a card whose check bytes have
// matched fails a mismatching block, which is then read again.
TEST(CheckedReads, Cmd59AnsweredWrongStillChecksEveryBlock)
{
    const Bytes card = randomBlocks(2048, 1);
    const std::string image = tempPath("cmd59.img"), saved = tempPath("cmd59-out.img");
    writeFile(image, card);
    struct Case {
        const char* what;
        unsigned cmd59Damaged; // 1: the first answer; 0: every one
        const char* startLine;
    };
    for (const Case& c : {Case{"first CMD59 answer damaged", 1, "CMD59: CRC checks on"},
                          Case{"every CMD59 answer damaged", 0,
                               "CMD59: refused 3 times (last answered 4), CRC checks stay off"}}) {
        for (const char* via : kByteVias) {
            fs::remove(saved);
            Rig rig("sim:" + image + ",card=sdhc,via=" + via,
                    {{mmc::cmd::CRC_ON_OFF, c.cmd59Damaged, Aim::r1, 0, 0x04},
                     {mmc::cmd::READ_MULTIPLE_BLOCK, 1, Aim::afterToken, 700, 0x01}});
            EXPECT_NE(rig.log().find(c.startLine), std::string::npos) << c.what << " via " << via << "\n" << rig.log();
            const auto save = rig.run(mmc::ImageOp::save, saved, 5, 40);
            EXPECT_GE(rig.fault.hits, 2u) << c.what << " via " << via;
            EXPECT_EQ(mmc::imageExitCode(save), 0) << c.what << " via " << via << "\n" << rig.log();
            EXPECT_TRUE(savedIsCards(saved, card, 5, 40)) << c.what << " via " << via;
        }
    }
    fs::remove(image);
    fs::remove(saved);
}

// Fault 2: the CSD's block damaged on its first read: the capacity comes
// from a read whose check bytes match, so the image is whole.
TEST(CheckedReads, DamagedCsdIsReadAgainBeforeItSizesTheImage)
{
    const std::string saved = tempPath("csd-out.img");
    for (const char* via : kByteVias) {
        fs::remove(saved);
        // CSD byte 5: READ_BL_LEN in its low nibble.
        Rig rig(std::string("sim,card=sdsc,size=16K,via=") + via, {{mmc::cmd::SEND_CSD, 1, Aim::afterToken, 5, 0x01}},
                false);
        const auto save = rig.run(mmc::ImageOp::save, saved);
        EXPECT_EQ(rig.fault.hits, 1u) << via;
        EXPECT_EQ(save.capacity, 16384u) << via;
        EXPECT_EQ(save.done, 32u) << via;
        EXPECT_EQ(fs::file_size(saved), 16384u) << via;
    }
    fs::remove(saved);
}

// Fault 3: CCS flipped in the start-up's OCR. The CSD (version 1.0) says
// byte addresses: the OCR is read again and the restore lands on block 512;
// when the OCR keeps saying so, nothing is written and it exits 2.
TEST(CheckedReads, CcsAgainstCsdVersionDecidesTheAddressing)
{
    const std::string image = tempPath("ccs.img"), source = tempPath("ccs-src.img");
    struct Case {
        const char* what;
        unsigned damaged; // CMD58 answers damaged: 1 the start-up's, 0 every one
        int exitCode;
    };
    for (const Case& c : {Case{"start-up OCR damaged", 1, 0}, Case{"every OCR damaged", 0, 2}}) {
        for (const char* via : kByteVias) {
            const Bytes card(1024 * mmc::kBlockSize, 0x11);
            writeFile(image, card);
            writeFile(source, randomBlocks(1024, 3));
            Rig rig("sim:" + image + ",card=sdsc,size=512K,via=" + via,
                    {{mmc::cmd::READ_OCR, c.damaged, Aim::afterR1, 1, 0x40}});
            const auto restore = rig.run(mmc::ImageOp::restore, source, 512, 1);
            EXPECT_EQ(mmc::imageExitCode(restore), c.exitCode) << c.what << " via " << via << "\n" << rig.log();
            const Bytes after = readFile(image);
            EXPECT_TRUE(blocksOf(after, 1, 1) == blocksOf(card, 1, 1)) << c.what << " via " << via << ": block 1 untouched";
            EXPECT_TRUE(blocksOf(after, 512, 1) == (c.exitCode == 0 ? blocksOf(readFile(source), 512, 1)
                                                                     : blocksOf(card, 512, 1)))
                << c.what << " via " << via;
            rig.session.cardReport();
            if (c.exitCode != 0)
                EXPECT_NE(rig.log().find("addresses unclear"), std::string::npos) << rig.log();
            else
                EXPECT_NE(rig.log().find("Card: SDSC\nCard: byte addresses\n"), std::string::npos) << rig.log();
        }
    }
    fs::remove(image);
    fs::remove(source);
}

// Fault 4: a byte with bit 7 set in the R1 window is not R1, on the
// project's paths: the SD start-up's CMD59 and the test block's read-back.
TEST(CheckedReads, ByteWithBit7SetInTheR1WindowIsNoR1)
{
    for (const char* via : kByteVias) {
        Rig sd(std::string("sim,card=sdhc,ncr=2,via=") + via, {{mmc::cmd::CRC_ON_OFF, 0, Aim::fillBeforeR1, 0, 0xFE}});
        EXPECT_NE(sd.log().find("CMD59: CRC checks on"), std::string::npos) << via << "\n" << sd.log();
        EXPECT_GE(sd.fault.hits, 1u);
        Rig mmcCard(std::string("sim,ncr=2,via=") + via, {{mmc::cmd::READ_SINGLE_BLOCK, 1, Aim::fillBeforeR1, 0, 0x80}});
        mmcCard.session.Button15Click();
        EXPECT_EQ(mmcCard.fault.hits, 1u) << via;
        EXPECT_EQ(mmcCard.screen.log.back(), "read back: same") << via << "\n" << mmcCard.log();
    }
}

// Fault 5: MISO stuck low answers CMD1 with 0x00; a start-up that never saw
// a 1 bit failed, and nothing follows its frames.
TEST(CheckedReads, DataLineStuckLowIsNoStartUp)
{
    for (const char* options : {"stuck-low", "stuck-low,via=spi", "noise=1"}) {
        Rig rig(std::string("sim,") + options, {});
        EXPECT_FALSE(rig.session.started()) << options;
        EXPECT_EQ(rig.screen.log, std::vector<std::string>{
                                      "MMC init failed: the card's data line stays low (check the wiring)"})
            << options << "\n" << rig.log();
    }
}

// Fault 7: the card drops a run mid-block; what came instead happens to
// carry matching check bytes, then the stream is dead. The block before the
// anomaly is read again singly: the file holds the card's.
TEST(CheckedReads, BlockBeforeADeadStreamIsReadAgain)
{
    const Bytes card = randomBlocks(128, 7);
    const std::string image = tempPath("dead.img"), saved = tempPath("dead-out.img");
    writeFile(image, card);
    Bytes fake = randomBlocks(1, 99);
    const std::uint16_t crc = mmc::crc16(fake.data(), mmc::kBlockSize);
    fake.push_back(static_cast<std::uint8_t>(crc >> 8));
    fake.push_back(static_cast<std::uint8_t>(crc));
    for (const char* via : kByteVias) {
        fs::remove(saved);
        Rig rig("sim:" + image + ",card=sdsc,size=64K,via=" + via,
                {{mmc::cmd::READ_MULTIPLE_BLOCK, 1, Aim::deadStream, 10, 0, fake}});
        const auto save = rig.run(mmc::ImageOp::save, saved);
        EXPECT_EQ(rig.fault.hits, 1u) << via;
        EXPECT_EQ(mmc::imageExitCode(save), 0) << via << "\n" << rig.log();
        EXPECT_TRUE(readFile(saved) == card) << via << ": block 10 is the card's, not the stream's";
    }
    fs::remove(image);
    fs::remove(saved);
}

// The stream dies in a run's last block, what came instead carries
// matching check bytes, and CMD12 is answered with error bits: that block
// is read again singly, so the file holds the card's.
TEST(CheckedReads, ARunsLastBlockIsReadAgainAfterAnUncleanCmd12)
{
    const Bytes card = randomBlocks(64, 12);
    const std::string image = tempPath("stop.img"), saved = tempPath("stop-out.img");
    writeFile(image, card);
    Bytes fake = randomBlocks(1, 98);
    const std::uint16_t crc = mmc::crc16(fake.data(), mmc::kBlockSize);
    fake.push_back(static_cast<std::uint8_t>(crc >> 8));
    fake.push_back(static_cast<std::uint8_t>(crc));
    for (const std::uint8_t stopAnswer : {std::uint8_t{0x04}, std::uint8_t{0x20}}) {
        for (const char* via : kByteVias) {
            fs::remove(saved);
            // The byte after CMD12's stuff byte is where its R1 is read.
            Rig rig("sim:" + image + ",card=sdsc,size=32K,via=" + via,
                    {{mmc::cmd::READ_MULTIPLE_BLOCK, 1, Aim::deadStream, 3, 0, fake},
                     {mmc::cmd::STOP_TRANSMISSION, 1, Aim::afterFrame, 2, stopAnswer}});
            const auto save = rig.run(mmc::ImageOp::save, saved, 0, 4);
            const std::string what = std::string(via) + " R1 " + std::to_string(stopAnswer) + "\n" + rig.log();
            EXPECT_EQ(rig.fault.hits, 2u) << what;
            EXPECT_EQ(mmc::imageExitCode(save), 0) << what;
            EXPECT_TRUE(blocksOf(readFile(saved), 0, 4) == blocksOf(card, 0, 4)) << what << ": block 3 is the card's";
        }
    }
    fs::remove(image);
    fs::remove(saved);
}

// Fault 8: one CMD18 answered "illegal" (a damaged R1) keeps runs on; a
// card that refuses twice in a row gets single blocks.
TEST(CheckedReads, OneRefusedCmd18KeepsRuns)
{
    const Bytes card = randomBlocks(256, 8);
    const std::string image = tempPath("cmd18.img"), saved = tempPath("cmd18-out.img");
    writeFile(image, card);
    for (const char* via : kByteVias) {
        fs::remove(saved);
        Rig rig("sim:" + image + ",card=sdsc,size=128K,via=" + via,
                {{mmc::cmd::READ_MULTIPLE_BLOCK, 1, Aim::r1, 0, 0x04}});
        const auto save = rig.run(mmc::ImageOp::save, saved);
        EXPECT_EQ(rig.fault.hits, 1u) << via;
        EXPECT_FALSE(save.singleBlocks) << via;
        EXPECT_EQ(mmc::imageExitCode(save), 0) << via;
        EXPECT_TRUE(readFile(saved) == card) << via;
    }
    fs::remove(image);
    fs::remove(saved);
}

// The junk-crc card: CMD59 refused, 0x0000 as check bytes. Every block is
// taken when two reads agree, and the log says so once.
TEST(CheckedReads, JunkCheckBytesMeanDoubleReads)
{
    const Bytes card = randomBlocks(64, 9);
    const std::string image = tempPath("junk.img"), saved = tempPath("junk-out.img");
    writeFile(image, card);
    for (const char* family : {"mmc", "sdv1", "sdsc", "sdhc"}) {
        for (const char* via : {"lines", "spi", "ft232h"}) {
            if (mmc::test::viaLeftOut(via))
                continue;
            fs::remove(saved);
            writeFile(image, card);
            fs::resize_file(image, std::string(family) == "sdhc" ? 512 << 10 : 32 << 10);
            Rig rig("sim:" + image + ",card=" + family + ",junk-crc,via=" + via, {});
            ASSERT_TRUE(rig.session.started()) << family << " via " << via << "\n" << rig.log();
            const auto save = rig.run(mmc::ImageOp::save, saved, 0, 64);
            EXPECT_EQ(mmc::imageExitCode(save), 0) << family << " via " << via << "\n" << rig.log();
            EXPECT_TRUE(save.doubleReads) << family << " via " << via;
            EXPECT_TRUE(blocksOf(readFile(saved), 0, 64) == card) << family << " via " << via;
            const std::string log = rig.log();
            EXPECT_NE(log.find("each block was read twice"), std::string::npos) << log;
        }
    }
    fs::remove(image);
    fs::remove(saved);
}

// A damaged fill byte with bit 7 set in the R1 window of a restore's
// CMD25, its single-block CMD24 and its final CMD13 is no R1: the host reads
// on to the card's 0x00 and sends nothing again.
TEST(CheckedReads, RestoreReadsWriteR1ByTheStrictRule)
{
    const Bytes card = randomBlocks(64, 10), source = noFrameBytes(randomBlocks(32, 11));
    const std::string image = tempPath("strict-w.img"), file = tempPath("strict-w-src.img");
    writeFile(file, source);
    struct Case {
        const char* name;
        Aim aim;
        const char* options;
    };
    const Case cases[] = {
        {"CMD25", {mmc::cmd::WRITE_MULTIPLE_BLOCK, 1, Aim::fillBeforeR1, 0, 0x80}, ""},
        // CMD25 illegal: one block a command.
        {"CMD24", {mmc::cmd::WRITE_BLOCK, 3, Aim::fillBeforeR1, 0, 0xBF}, ",single-block"},
        {"CMD13", {mmc::cmd::SEND_STATUS, 1, Aim::fillBeforeR1, 0, 0xC0}, ""},
    };
    for (const Case& c : cases) {
        for (const char* via : kByteVias) {
            writeFile(image, card);
            Rig rig("sim:" + image + ",card=sdsc,size=32K,ncr=2,via=" + via + c.options, {c.aim});
            const auto restore = rig.run(mmc::ImageOp::restore, file, 8, 16);
            const std::string what = std::string(c.name) + " via " + via + "\n" + rig.log();
            EXPECT_GE(rig.fault.hits, 1u) << what;
            EXPECT_EQ(mmc::imageExitCode(restore), 0) << what;
            EXPECT_EQ(restore.resent, 0u) << what;
            EXPECT_EQ(rig.fault.frames[c.aim.command], c.aim.command == mmc::cmd::WRITE_BLOCK ? 16u : 1u) << what;
            EXPECT_TRUE(blocksOf(readFile(image), 8, 16) == blocksOf(source, 8, 16)) << what;
        }
    }
    fs::remove(image);
    fs::remove(file);
}

// The CMD13 after a restore's writes: error bits make exit 1, said in the
// summary; no clean answer in 3 tries leaves the status unknown, said, and
// the exit code to the read-back.
TEST(CheckedReads, TheStatusAfterARestoreDecidesOnAgreeingAnswers)
{
    const Bytes card = randomBlocks(64, 13), source = noFrameBytes(randomBlocks(16, 14));
    const std::string image = tempPath("status.img"), file = tempPath("status-src.img");
    writeFile(file, source);
    struct Case {
        const char* what;
        Aim aim;
        int exitCode;
        bool errorsSaid, unknownSaid;
    };
    const Case cases[] = {
        {"every answer with error bits", {mmc::cmd::SEND_STATUS, 0, Aim::afterR1, 1, 0x80}, 1, true, false},
        {"no clean answer", {mmc::cmd::SEND_STATUS, 0, Aim::r1, 0, 0x08}, 0, false, true},
    };
    for (const Case& c : cases) {
        for (const char* via : kByteVias) {
            writeFile(image, card);
            Rig rig("sim:" + image + ",card=sdsc,size=32K,via=" + via, {c.aim});
            const auto restore = rig.run(mmc::ImageOp::restore, file, 0, 16);
            const std::string log = rig.log(), what = std::string(c.what) + " via " + via + "\n" + log;
            EXPECT_GE(rig.fault.hits, 1u) << what;
            EXPECT_EQ(restore.differing + restore.failed, 0u) << what;
            EXPECT_EQ(mmc::imageExitCode(restore), c.exitCode) << what;
            EXPECT_EQ(log.find(", the card reported errors") != std::string::npos, c.errorsSaid) << what;
            EXPECT_EQ(log.find("Card status after the writes: R2: out of range") != std::string::npos, c.errorsSaid)
                << what;
            EXPECT_EQ(log.find("Card status after the writes: unknown") != std::string::npos, c.unknownSaid) << what;
            EXPECT_EQ(rig.fault.frames[mmc::cmd::SEND_STATUS], c.unknownSaid ? 3u : 1u) << what;
        }
    }
    fs::remove(image);
    fs::remove(file);
}

// Script mode: a failed start-up or image step ends with exit 1.
TEST(CheckedReads, ScriptExitsOneWhenAStepFailed)
{
    const std::string saved = tempPath("script-out.img");
    struct Case {
        const char* port;
        std::string script;
        int exitCode;
    };
    const Case cases[] = {
        {"sim", "press init MMC\n", 0},
        {"sim,nocard", "press init MMC\n", 1},
        {"sim,stuck-low", "press init MMC\npress halt\n", 1},
        {"sim,size=64K,error-token=8", "press init MMC\nsave " + saved + "\n", 1},
        {"sim,size=64K", "press init MMC\nsave " + saved + "\n", 0},
    };
    for (const Case& c : cases) {
        fs::remove(saved);
        auto transport = mmc::openTransport(c.port, "");
        mmc::ScreenModel screen;
        mmc::Session session(*transport, screen);
        session.FormCreate();
        std::istringstream in(c.script);
        std::ostringstream out, err;
        EXPECT_EQ(mmc::runScript(session, screen, in, out, err), c.exitCode) << c.port << "\n" << out.str();
    }
    fs::remove(saved);
    fs::remove(mmc::badListPath(saved));
}

// ---- the soak ----

#ifndef MMC_SOAK_BASE
#define MMC_SOAK_BASE 1
#endif

unsigned soakRounds()
{
    unsigned rounds = MMC_SOAK_BASE;
    if (const char* m = std::getenv("MMC_SOAK_RUNS"); m && std::atoi(m) > 0)
        rounds *= static_cast<unsigned>(std::atoi(m));
    return rounds;
}

TEST(CheckedReads, SoakNeverAFalseSuccess)
{
    struct Family {
        const char* options;
        std::uint64_t first; // a range inside the card
        std::uint64_t size;  // the image file's
    };
    const Family families[] = {{"card=mmc", 0, 64 << 10},   {"card=sdv1", 0, 64 << 10}, {"card=sdsc", 0, 64 << 10},
                               {"card=sdhc", 0, 512 << 10}, {"card=sdxc", 0, 33ull << 30}};
    const char* const vias[] = {"lines", "spi", "ft232h"};
    const char* const faults[] = {"", "crc", "junk-crc", "nac=40", "error-token=8"};
    const std::uint32_t noises[] = {0, 2999, 7001, 15013, 40009};
    const std::uint64_t count = 24;
    const Bytes card = randomBlocks(128, 11);
    const std::string image = tempPath("soak.img"), saved = tempPath("soak-out.img"), other = tempPath("soak-diff.img");
    Bytes differing = blocksOf(card, 0, count);
    differing[7 * mmc::kBlockSize + 100] ^= 0x20;
    writeFile(other, differing);
    unsigned runs = 0, cleanExits = 0;
    for (unsigned round = 0; round < soakRounds(); ++round) {
        for (const Family& f : families) {
            writeFile(image, card);
            fs::resize_file(image, f.size);
            for (const char* via : vias) {
                if (mmc::test::viaLeftOut(via))
                    continue;
                for (std::size_t k = 0; k < std::size(faults); ++k) {
                    // Each fault with two noise rates, moved on by the round.
                    for (unsigned j = 0; j < 2; ++j) {
                        const std::uint32_t base = noises[(k + j * 2 + round) % std::size(noises)];
                        const std::uint32_t noise = base == 0 ? 0 : base + round * 37;
                        std::string port = "sim:" + image + "," + f.options + ",via=" + via;
                        if (*faults[k])
                            port += std::string(",") + faults[k];
                        if (noise)
                            port += ",noise=" + std::to_string(noise);
                        const std::string where = port;
                        // save; a failed one leaves its .part, which the next would refuse
                        for (const char* end : {"", ".part", ".part.bad", ".bad"})
                            fs::remove(saved + end);
                        {
                            Rig rig(port, {});
                            const auto save = rig.run(mmc::ImageOp::save, saved, f.first, count);
                            ++runs;
                            if (mmc::imageExitCode(save) == 0) {
                                ++cleanExits;
                                EXPECT_TRUE(savedIsCards(saved, card, f.first, count)) << where << "\n" << rig.log();
                            }
                        }
                        // verify against a file with one byte changed
                        {
                            Rig rig(port, {});
                            const auto verify = rig.run(mmc::ImageOp::verify, other, f.first, count);
                            ++runs;
                            EXPECT_NE(mmc::imageExitCode(verify), 0) << where << "\n" << rig.log();
                        }
                    }
                }
            }
        }
    }
    std::cout << "soak: " << runs << " runs, " << cleanExits << " saves exited 0\n";
    EXPECT_GT(cleanExits, runs / 8) << "the soak must reach the data, not stop at start-up";
    fs::remove(image);
    fs::remove(saved);
    fs::remove(other);
    fs::remove(mmc::badListPath(saved));
}

} // namespace
