// The commands a standard SD-over-SPI host sends beyond start-up and single
// blocks, as such a host sends them, on every family: CMD18 streams and
// CMD12, CMD25 streams and the stop token, erase, SCR, SD status, CMD6,
// CMD59; the noise count; and the byte front against the line front.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>

#include <sys/stat.h>

#include "sim_bench.h"

namespace mmc::sim::test {
namespace {

using V = std::vector<std::uint8_t>;

const CardFamily kFamilies[] = {CardFamily::mmc, CardFamily::sdv1, CardFamily::sdsc, CardFamily::sdhc,
                                CardFamily::sdxc};

bool isSd2(CardFamily f) { return isSd(f) && f != CardFamily::sdv1; }

// ---- The host's side: frames, answers, start-up. ----

void frame(Host& h, std::uint8_t index, std::uint32_t argument, bool goodCrc = true)
{
    V f{static_cast<std::uint8_t>(0x40 | index), static_cast<std::uint8_t>(argument >> 24),
        static_cast<std::uint8_t>(argument >> 16), static_cast<std::uint8_t>(argument >> 8),
        static_cast<std::uint8_t>(argument)};
    f.push_back(static_cast<std::uint8_t>(slowCrc7(f.data(), 5) << 1 | 1));
    if (!goodCrc)
        f[5] ^= 0x02;
    h.select();
    h.send(f);
}

// R1 within Ncr (8 bytes), then `extra` bytes.
V command(Host& h, std::uint8_t index, std::uint32_t argument, std::size_t extra = 0, bool goodCrc = true)
{
    frame(h, index, argument, goodCrc);
    std::uint8_t r1 = kFill;
    for (int i = 0; i < 8 && r1 == kFill; ++i)
        r1 = h.byte();
    V got{r1};
    const V more = h.listen(extra);
    got.insert(got.end(), more.begin(), more.end());
    return got;
}

std::uint8_t r1(Host& h, std::uint8_t index, std::uint32_t argument = 0, bool goodCrc = true)
{
    return command(h, index, argument, 0, goodCrc)[0];
}

std::uint8_t acmd(Host& h, std::uint8_t index, std::uint32_t argument = 0)
{
    r1(h, cmd::APP_CMD);
    return r1(h, index, argument);
}

// Busy bytes (0x00) up to the first byte that is not; how many.
unsigned busyBytes(Host& h, unsigned limit = 4u << 20)
{
    unsigned n = 0;
    while (n < limit && h.byte() == 0x00)
        ++n;
    return n;
}

// Up to 100 fill bytes, then the token (or whatever came instead).
std::uint8_t token(Host& h)
{
    std::uint8_t t = kFill;
    for (int i = 0; i < 100 && t == kFill; ++i)
        t = h.byte();
    return t;
}

// Power-up clocks with chip select high, then CMD0, then the family's
// start-up. False when the card never got ready.
bool ready(Host& h, CardFamily f)
{
    h.deselect();
    h.listen(10);
    if (r1(h, cmd::GO_IDLE_STATE) != r1::kIdle)
        return false;
    if (isSd2(f))
        command(h, cmd::SEND_IF_COND, kIfCondArgument, 4);
    for (int i = 0; i < 20; ++i) {
        const std::uint8_t answer = isSd(f) ? acmd(h, cmd::SD_SEND_OP_COND, kHcs) : r1(h, cmd::SEND_OP_COND);
        if (answer == 0x00)
            return true;
    }
    return false;
}

std::uint32_t argumentOf(CardFamily f, std::uint64_t block)
{
    return static_cast<std::uint32_t>(isHighCapacity(f) ? block : block * kBlockSize);
}

struct Data {
    std::uint8_t r1 = kFill;
    std::uint8_t token = kFill;
    V bytes;        // without the CRC16
    bool crcOk = false;
};

// R1 (R2 when status), the token, n bytes and their CRC16.
Data readData(Host& h, std::uint8_t index, std::uint32_t argument, std::size_t n, bool app = false,
              bool status = false)
{
    if (app)
        r1(h, cmd::APP_CMD);
    Data d;
    d.r1 = command(h, index, argument, status ? 1 : 0)[0];
    if (d.r1 != 0)
        return d;
    d.token = token(h);
    if (d.token != kTokenStart)
        return d;
    d.bytes = h.listen(n + 2);
    d.crcOk = slowCrc16(d.bytes.data(), n) == (d.bytes[n] << 8 | d.bytes[n + 1]);
    d.bytes.resize(n);
    return d;
}

V readBlock(Host& h, CardFamily f, std::uint64_t block)
{
    const Data d = readData(h, cmd::READ_SINGLE_BLOCK, argumentOf(f, block), kBlockSize);
    EXPECT_TRUE(d.crcOk) << "block " << block;
    return d.bytes;
}

std::uint8_t status2(Host& h) { return command(h, cmd::SEND_STATUS, 0, 1)[1]; }

// ---- The card's contents. ----

// The image's blocks: the first and last 128 hold a pattern with their
// number in front, the rest zeros.
constexpr std::uint64_t kPatterned = 128;

std::uint64_t blocksOf(CardFamily f) { return f == CardFamily::sdxc ? (64ull << 30) / kBlockSize : 2048; }

V pattern(std::uint64_t n)
{
    V b(kBlockSize);
    for (unsigned i = 0; i < kBlockSize; ++i)
        b[i] = static_cast<std::uint8_t>(n * 131 + i * 7 + (i >> 8) * 3 + 1);
    for (unsigned i = 0; i < 4; ++i)
        b[i] = static_cast<std::uint8_t>(n >> (24 - 8 * i));
    return b;
}

V original(CardFamily f, std::uint64_t n)
{
    return n < kPatterned || n >= blocksOf(f) - kPatterned ? pattern(n) : V(kBlockSize, 0x00);
}

// A sparse image file of the family's size (1 MiB; sdxc 64 GiB), patterned.
std::string patternImage(const ScratchDir& dir, CardFamily f)
{
    const std::string path = dir.file(std::string(name(f)) + ".img");
    {
        std::ofstream(path, std::ios::binary).flush();
    }
    std::filesystem::resize_file(path, blocksOf(f) * kBlockSize);
    std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
    for (const std::uint64_t first : {std::uint64_t{0}, blocksOf(f) - kPatterned})
        for (std::uint64_t n = first; n < first + kPatterned; ++n) {
            file.seekp(static_cast<std::streamoff>(n * kBlockSize));
            const V b = pattern(n);
            file.write(reinterpret_cast<const char*>(b.data()), kBlockSize);
        }
    return path;
}

SimOptions patterned(const ScratchDir& dir, CardFamily f, const std::string& more = "")
{
    return parseSimOptions(":" + patternImage(dir, f) + ",card=" + name(f) + more);
}

// ---- CMD18 ----

struct Stream {
    std::uint8_t r1 = kFill;
    std::vector<V> blocks;
    bool crcOk = true;
    std::uint8_t endToken = kFill; // an error token in place of a start token
    std::uint8_t stoppedIn = kFill; // the token of the block CMD12 went into
    std::uint8_t stopR1 = kFill;   // the byte right after the stuff byte
    unsigned busy = 0;
};

// CMD18, `count` blocks taken (fewer if an error token comes), then CMD12:
// in the gap before the next token, or `into` bytes into the next block.
Stream readStream(Host& h, CardFamily f, std::uint64_t block, unsigned count, std::optional<unsigned> into = {})
{
    Stream s;
    s.r1 = r1(h, cmd::READ_MULTIPLE_BLOCK, argumentOf(f, block));
    if (s.r1 != 0)
        return s;
    while (s.blocks.size() < count) {
        const std::uint8_t t = token(h);
        if (t != kTokenStart) {
            s.endToken = t;
            break;
        }
        V b = h.listen(kBlockWithCrc);
        s.crcOk = s.crcOk && slowCrc16(b.data(), kBlockSize) == (b[kBlockSize] << 8 | b[kBlockSize + 1]);
        b.resize(kBlockSize);
        s.blocks.push_back(std::move(b));
    }
    if (into && s.endToken == kFill) {
        s.stoppedIn = token(h);
        h.listen(*into);
    }
    frame(h, cmd::STOP_TRANSMISSION, 0);
    h.byte(); // the stuff byte
    s.stopR1 = h.byte();
    s.busy = busyBytes(h);
    return s;
}

TEST(SimTransfer, MultiBlockReadStreamsUntilCmd12)
{
    struct Case {
        const char* what;
        std::int64_t start; // below 0: from the card's end
        unsigned count;
        std::optional<unsigned> into;
        unsigned got;
        std::uint8_t endToken;
        std::uint8_t status; // R2's second byte afterwards
    };
    const Case cases[] = {
        {"1 block", 3, 1, {}, 1, kFill, 0x00},
        {"2 blocks", 10, 2, {}, 2, kFill, 0x00},
        {"64 blocks", 20, 64, {}, 64, kFill, 0x00},
        {"stopped 100 bytes into the second block", 40, 1, 100, 1, kFill, 0x00},
        {"stopped right after the second token", 40, 1, 0, 1, kFill, 0x00},
        {"stopped in the CRC16 of the second block", 40, 1, 513, 1, kFill, 0x00},
        // The stream runs on under CMD12's frame, past the end: out of range
        // in R2, as cards report after a multi-block read of the last block.
        {"the last block", -1, 1, {}, 1, kFill, 0x80},
        {"into the card's end", -2, 4, {}, 2, 0x08, 0x80}, // error token: out of range
    };
    for (const CardFamily f : kFamilies) {
        ScratchDir dir;
        Host h(patterned(dir, f), false);
        ASSERT_TRUE(ready(h, f)) << name(f);
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(name(f)) + ": " + c.what);
            const std::uint64_t start = c.start < 0 ? blocksOf(f) - static_cast<std::uint64_t>(-c.start)
                                                    : static_cast<std::uint64_t>(c.start);
            const Stream s = readStream(h, f, start, c.count, c.into);
            ASSERT_EQ(s.r1, 0x00);
            ASSERT_EQ(s.blocks.size(), c.got);
            for (unsigned i = 0; i < c.got; ++i)
                EXPECT_EQ(s.blocks[i], original(f, start + i)) << "block " << i;
            EXPECT_TRUE(s.crcOk);
            EXPECT_EQ(s.endToken, c.endToken);
            EXPECT_EQ(s.stoppedIn, c.into ? kTokenStart : kFill);
            EXPECT_EQ(s.stopR1, 0x00) << "CMD12's R1 right after the stuff byte";
            EXPECT_GT(s.busy, 0u) << "R1b";
            EXPECT_EQ(status2(h), c.status);
            EXPECT_EQ(readBlock(h, f, 5), original(f, 5)) << "the card takes commands again";
        }
        // Refused at once: past the end, and off a block boundary on byte addresses.
        EXPECT_EQ(r1(h, cmd::READ_MULTIPLE_BLOCK, argumentOf(f, blocksOf(f))), r1::kParameterError) << name(f);
        if (!isHighCapacity(f)) {
            EXPECT_EQ(r1(h, cmd::READ_MULTIPLE_BLOCK, 100), r1::kAddressError) << name(f);
        }
        EXPECT_EQ(token(h), kFill) << name(f) << ": no stream after a refusal";
    }
}

// The stream runs on under the CMD12 frame; the stuff byte is the stream's.
TEST(SimTransfer, Cmd12FrameArrivesMidBlock)
{
    Host h(parseSimOptions(",card=sdhc,size=1M"), false);
    ASSERT_TRUE(ready(h, CardFamily::sdhc));
    frame(h, cmd::WRITE_BLOCK, 0);
    h.listen(2);
    V block(kBlockSize);
    for (unsigned i = 0; i < kBlockSize; ++i)
        block[i] = static_cast<std::uint8_t>(0x80 | i); // never 0xFF: the stream shows
    V packet{kFill, kTokenStart}; // N_WR, then the token
    packet.insert(packet.end(), block.begin(), block.end());
    packet.insert(packet.end(), {0, 0});
    h.send(packet);
    ASSERT_EQ(h.byte() & 0x1F, kDataAccepted);
    busyBytes(h);

    ASSERT_EQ(r1(h, cmd::READ_MULTIPLE_BLOCK, 0), 0x00);
    ASSERT_EQ(token(h), kTokenStart);
    h.listen(10);
    const V stop{0x40 | cmd::STOP_TRANSMISSION, 0, 0, 0, 0, 0x61};
    EXPECT_EQ(h.send(stop), V(block.begin() + 10, block.begin() + 16)) << "data goes on under the frame";
    EXPECT_EQ(h.byte(), block[16]) << "the stuff byte";
    EXPECT_EQ(h.byte(), 0x00) << "R1";
    EXPECT_EQ(h.listen(3), bytes({0x00, 0x00, 0xFF})) << "busy, then free";
}

// ---- CMD25 ----

struct Write {
    std::uint8_t r1 = kFill;
    V responses;             // each block's data response, low five bits
    std::uint8_t nbr = 0x00; // the byte after the stop token
    unsigned stopBusy = 0;
};

// CMD25 at `block`: a fill byte and 0xFC before each block, its CRC16
// (damaged for block `bad`), data response and busy; then the stop token.
Write writeStream(Host& h, CardFamily f, std::uint64_t block, const std::vector<V>& blocks,
                  std::optional<std::size_t> bad = {})
{
    Write w;
    w.r1 = r1(h, cmd::WRITE_MULTIPLE_BLOCK, argumentOf(f, block));
    if (w.r1 != 0)
        return w;
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        V packet{kFill, kTokenMultiWrite};
        packet.insert(packet.end(), blocks[i].begin(), blocks[i].end());
        const auto crc = static_cast<std::uint16_t>(slowCrc16(blocks[i].data(), kBlockSize) ^ (bad == i ? 1 : 0));
        packet.push_back(static_cast<std::uint8_t>(crc >> 8));
        packet.push_back(static_cast<std::uint8_t>(crc));
        h.send(packet);
        w.responses.push_back(h.byte() & 0x1F);
        busyBytes(h);
    }
    h.send({kFill, kTokenStopTran});
    w.nbr = h.byte();
    w.stopBusy = busyBytes(h);
    return w;
}

V stamp(std::uint64_t n, std::uint8_t tag)
{
    V b(kBlockSize, tag);
    b[0] = static_cast<std::uint8_t>(n);
    return b;
}

TEST(SimTransfer, MultiBlockWriteUntilStopToken)
{
    constexpr std::uint8_t A = kDataAccepted, C = kDataCrcError, W = kDataWriteError;
    struct Case {
        const char* what;
        std::int64_t start; // below 0: from the card's end
        unsigned count;
        bool acmd23;        // SD only
        bool checks;        // CMD59 with 1 first
        std::optional<std::size_t> bad;
        V responses;
        unsigned written;   // blocks stored
        std::uint8_t status;
    };
    const Case cases[] = {
        {"3 blocks", 5, 3, false, false, {}, {A, A, A}, 3, 0x00},
        {"3 blocks after ACMD23", 12, 3, true, false, {}, {A, A, A}, 3, 0x00},
        {"ACMD23 for more than are sent", 16, 2, true, false, {}, {A, A}, 2, 0x00},
        {"bad CRC16 in the middle, checks on", 20, 4, false, true, 1, {A, C, W, W}, 1, 0x00},
        {"bad CRC16 in the middle, checks off", 30, 4, false, false, 1, {A, A, A, A}, 4, 0x00},
        {"into the card's end", -1, 2, false, false, {}, {A, W}, 1, 0x80},
    };
    for (const CardFamily f : kFamilies) {
        for (const Case& c : cases) {
            if (c.acmd23 && !isSd(f))
                continue;
            SCOPED_TRACE(std::string(name(f)) + ": " + c.what);
            ScratchDir dir;
            Host h(patterned(dir, f), false);
            ASSERT_TRUE(ready(h, f));
            const std::uint64_t start = c.start < 0 ? blocksOf(f) - static_cast<std::uint64_t>(-c.start)
                                                    : static_cast<std::uint64_t>(c.start);
            if (c.checks) {
                ASSERT_EQ(r1(h, cmd::CRC_ON_OFF, 1), 0x00);
            }
            if (c.acmd23) {
                ASSERT_EQ(acmd(h, cmd::SET_WR_BLK_ERASE_COUNT, c.count + 5), 0x00);
            }
            std::vector<V> blocks;
            for (unsigned i = 0; i < c.count; ++i)
                blocks.push_back(stamp(start + i, static_cast<std::uint8_t>(0xA0 + i)));
            const Write w = writeStream(h, f, start, blocks, c.bad);
            ASSERT_EQ(w.r1, 0x00);
            EXPECT_EQ(w.responses, c.responses);
            EXPECT_EQ(w.nbr, kFill) << "one byte before busy";
            EXPECT_EQ(w.stopBusy, 8u) << "busy=8 after the stop token";
            EXPECT_EQ(status2(h), c.status);
            const std::uint64_t last = std::min<std::uint64_t>(start + c.count, blocksOf(f));
            for (std::uint64_t n = start; n < last; ++n)
                EXPECT_EQ(readBlock(h, f, n), n - start < c.written ? blocks[n - start] : original(f, n))
                    << "block " << n;
            if (last < blocksOf(f)) {
                EXPECT_EQ(readBlock(h, f, last), original(f, last)) << "the block after";
            }
        }
    }
    // MMC knows no ACMD23; a CMD25 past the end is refused at once.
    Host h(parseSimOptions(",card=mmc,size=1M"), false);
    ASSERT_TRUE(ready(h, CardFamily::mmc));
    EXPECT_EQ(r1(h, cmd::APP_CMD), r1::kIllegalCommand);
    EXPECT_EQ(r1(h, cmd::WRITE_MULTIPLE_BLOCK, 1u << 20), r1::kParameterError);
}

// ---- Erase ----

TEST(SimTransfer, EraseThenRead)
{
    struct Case {
        const char* what;
        std::uint64_t first, last;
        unsigned busy; // busy=8, and one byte for each 128 blocks begun
    };
    const Case cases[] = {
        {"one block", 50, 50, 9},
        {"a range", 30, 35, 9},
        {"across the patterned end", 120, 135, 9},
        {"300 blocks", 200, 499, 11},
    };
    for (const CardFamily f : kFamilies) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(name(f)) + ": " + c.what);
            ScratchDir dir;
            Host h(patterned(dir, f), false);
            ASSERT_TRUE(ready(h, f));
            EXPECT_EQ(r1(h, cmd::ERASE_WR_BLK_START, argumentOf(f, c.first)), 0x00);
            EXPECT_EQ(r1(h, cmd::ERASE_WR_BLK_END, argumentOf(f, c.last)), 0x00);
            EXPECT_EQ(r1(h, cmd::ERASE), 0x00);
            EXPECT_EQ(busyBytes(h), c.busy);
            EXPECT_EQ(status2(h), 0x00);
            for (const std::uint64_t n : {c.first - 1, c.first, (c.first + c.last) / 2, c.last, c.last + 1}) {
                const bool erased = n >= c.first && n <= c.last;
                EXPECT_EQ(readBlock(h, f, n), erased ? V(kBlockSize, kErasedByte) : original(f, n)) << "block " << n;
            }
        }
    }
}

TEST(SimTransfer, EraseSequenceErrors)
{
    struct Step {
        std::uint8_t index;
        std::uint32_t block;
        std::uint8_t r1;
    };
    struct Case {
        const char* what;
        std::vector<Step> steps;
        std::uint8_t status; // R2's second byte afterwards
    };
    const Case cases[] = {
        {"CMD38 alone", {{cmd::ERASE, 0, r1::kEraseSeqError}}, 0x00},
        {"CMD33 first", {{cmd::ERASE_WR_BLK_END, 4, r1::kEraseSeqError}, {cmd::ERASE, 0, r1::kEraseSeqError}}, 0x00},
        {"CMD32 alone", {{cmd::ERASE_WR_BLK_START, 4, 0x00}, {cmd::ERASE, 0, r1::kEraseSeqError}}, 0x00},
        {"end before start",
         {{cmd::ERASE_WR_BLK_START, 9, 0x00}, {cmd::ERASE_WR_BLK_END, 4, 0x00}, {cmd::ERASE, 0, r1::kEraseSeqError}},
         0x40}, // erase param
        {"another command between",
         {{cmd::ERASE_WR_BLK_START, 4, 0x00},
          {cmd::ERASE_WR_BLK_END, 9, 0x00},
          {cmd::SET_BLOCKLEN, 512, r1::kEraseReset},
          {cmd::ERASE, 0, r1::kEraseSeqError}},
         0x00},
        {"end past the card", {{cmd::ERASE_WR_BLK_START, 4, 0x00}, {cmd::ERASE_WR_BLK_END, 2048, r1::kParameterError},
                               {cmd::ERASE, 0, r1::kEraseSeqError}}, 0x00},
    };
    for (const CardFamily f : {CardFamily::mmc, CardFamily::sdsc, CardFamily::sdhc}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(name(f)) + ": " + c.what);
            ScratchDir dir;
            Host h(patterned(dir, f), false);
            ASSERT_TRUE(ready(h, f));
            for (const Step& s : c.steps) {
                const std::uint32_t argument = s.index == cmd::SET_BLOCKLEN ? s.block : argumentOf(f, s.block);
                EXPECT_EQ(r1(h, s.index, argument), s.r1) << "CMD" << int(s.index);
            }
            EXPECT_EQ(status2(h), c.status);
            for (const std::uint64_t n : {4u, 6u, 9u})
                EXPECT_EQ(readBlock(h, f, n), original(f, n)) << "nothing erased, block " << n;
        }
    }
    // CMD13 may come between; a read-only card skips the erase and says so.
    ScratchDir dir;
    const std::string path = patternImage(dir, CardFamily::sdhc);
    ::chmod(path.c_str(), 0444);
    Host h(parseSimOptions(":" + path + ",card=sdhc"), false);
    ASSERT_TRUE(ready(h, CardFamily::sdhc));
    EXPECT_EQ(r1(h, cmd::ERASE_WR_BLK_START, 4), 0x00);
    EXPECT_EQ(status2(h), 0x00);
    EXPECT_EQ(r1(h, cmd::ERASE_WR_BLK_END, 9), 0x00);
    EXPECT_EQ(r1(h, cmd::ERASE), 0x00);
    busyBytes(h);
    EXPECT_EQ(status2(h), 0x02) << "WP erase skip";
    EXPECT_EQ(readBlock(h, CardFamily::sdhc, 4), original(CardFamily::sdhc, 4));
}

std::uint64_t allocated(const std::string& path)
{
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0);
    return static_cast<std::uint64_t>(st.st_blocks) * 512;
}

// The whole 64 GiB card erased: the file keeps no data, memory no chunks.
TEST(SimTransfer, EraseKeepsBigCardsSparse)
{
    const std::uint64_t last = blocksOf(CardFamily::sdxc) - 1;
    ScratchDir dir;
    const std::string path = patternImage(dir, CardFamily::sdxc);
    const std::uint64_t before = allocated(path);
    ASSERT_GT(before, 0u);
    for (const bool file : {true, false}) {
        SCOPED_TRACE(file ? "file" : "memory");
        Host h(parseSimOptions((file ? ":" + path : std::string()) + ",card=sdxc"), true);
        ASSERT_TRUE(ready(h, CardFamily::sdxc));
        if (!file) {
            const Write w = writeStream(h, CardFamily::sdxc, last - 1, {V(kBlockSize, 0x11), V(kBlockSize, 0x22)});
            ASSERT_EQ(w.responses, V(2, kDataAccepted));
        }
        EXPECT_EQ(r1(h, cmd::ERASE_WR_BLK_START, 0), 0x00);
        EXPECT_EQ(r1(h, cmd::ERASE_WR_BLK_END, static_cast<std::uint32_t>(last)), 0x00);
        EXPECT_EQ(r1(h, cmd::ERASE), 0x00);
        EXPECT_EQ(busyBytes(h), 8u + (1u << 20)) << "the longest erase busy";
        for (const std::uint64_t n : {std::uint64_t{0}, last - 1, last})
            EXPECT_EQ(readBlock(h, CardFamily::sdxc, n), V(kBlockSize, kErasedByte)) << n;
    }
    EXPECT_LT(allocated(path), before) << "the erase punched holes";
    EXPECT_EQ(std::filesystem::file_size(path), 64ull << 30);
}

// ---- Registers: SCR, SD status, CSD, CMD6 ----

TEST(SimRegisters, ScrAndSdStatusAgreeWithTheCsd)
{
    struct Expected {
        CardFamily family;
        std::uint64_t sdSpec, sdSpec3, speedClass, auSize;
    };
    const Expected rows[] = {
        {CardFamily::sdv1, 0, 0, 0, 0},
        {CardFamily::sdsc, 2, 0, 2, 7},
        {CardFamily::sdhc, 2, 0, 4, 9},
        {CardFamily::sdxc, 2, 1, 4, 0xA},
    };
    for (const Expected& e : rows) {
        const CardFamily f = e.family;
        SCOPED_TRACE(name(f));
        ScratchDir dir;
        Host h(patterned(dir, f), false);
        ASSERT_TRUE(ready(h, f));
        const Data csd = readData(h, cmd::SEND_CSD, 0, 16);
        ASSERT_TRUE(csd.crcOk);
        const Data scr = readData(h, cmd::SEND_SCR, 0, 8, true);
        ASSERT_EQ(scr.r1, 0x00);
        ASSERT_TRUE(scr.crcOk);
        const Data status = readData(h, cmd::SEND_STATUS, 0, 64, true, true);
        ASSERT_EQ(status.r1, 0x00);
        ASSERT_TRUE(status.crcOk);

        const V& s = scr.bytes;
        EXPECT_EQ(bitsOf(s, 63, 4), 0u) << "SCR_STRUCTURE";
        EXPECT_EQ(bitsOf(s, 59, 4), e.sdSpec) << "SD_SPEC";
        EXPECT_EQ(bitsOf(s, 47, 1), e.sdSpec3) << "SD_SPEC3";
        EXPECT_EQ(bitsOf(s, 54, 3), 0u) << "SD_SECURITY";
        EXPECT_EQ(bitsOf(s, 51, 4), 0x5u) << "SD_BUS_WIDTHS: 1 and 4 bits";
        // What the SCR says must hold on the card.
        EXPECT_EQ(r1(h, 23, 1), bitsOf(s, 33, 1) ? 0x00 : r1::kIllegalCommand) << "CMD_SUPPORT: CMD23";
        EXPECT_EQ(r1(h, 20, 0), bitsOf(s, 32, 1) ? 0x00 : r1::kIllegalCommand) << "CMD_SUPPORT: CMD20";
        EXPECT_EQ(r1(h, cmd::ERASE_WR_BLK_START, argumentOf(f, 7)), 0x00);
        EXPECT_EQ(r1(h, cmd::ERASE_WR_BLK_END, argumentOf(f, 7)), 0x00);
        EXPECT_EQ(r1(h, cmd::ERASE), 0x00);
        busyBytes(h);
        EXPECT_EQ(readBlock(h, f, 7), V(kBlockSize, bitsOf(s, 55, 1) ? 0xFF : 0x00)) << "DATA_STAT_AFTER_ERASE";

        const V& c = csd.bytes;
        const auto ccc = bitsOf(c, 95, 12);
        EXPECT_EQ(ccc & 0x135, 0x135u) << "CCC: classes 0, 2, 4, 5 (erase), 8";
        EXPECT_EQ((ccc >> 10) & 1, isSd2(f) ? 1u : 0u) << "CCC class 10 (switch) where CMD6 is served";
        EXPECT_EQ(r1(h, cmd::SWITCH_FUNC, 0x00FFFFFF) == 0x00, isSd2(f)) << "CMD6";
        h.listen(80); // the switch status, if any
        EXPECT_EQ(bitsOf(c, 46, 1), 1u) << "ERASE_BLK_EN: single blocks, as erased above";
        EXPECT_EQ(bitsOf(c, 45, 7), 0x7Fu) << "SECTOR_SIZE";

        const V& st = status.bytes;
        EXPECT_EQ(bitsOf(st, 511, 2), 0u) << "DAT_BUS_WIDTH: 1 bit";
        EXPECT_EQ(bitsOf(st, 495, 16), 0u) << "SD_CARD_TYPE: regular";
        EXPECT_EQ(bitsOf(st, 479, 32), 0u) << "SIZE_OF_PROTECTED_AREA";
        EXPECT_EQ(bitsOf(st, 447, 8), e.speedClass) << "SPEED_CLASS";
        EXPECT_EQ(bitsOf(st, 431, 4), e.auSize) << "AU_SIZE";
        EXPECT_EQ(bitsOf(st, 439, 8) != 0, f != CardFamily::sdv1) << "PERFORMANCE_MOVE";
        EXPECT_EQ(bitsOf(st, 423, 16) != 0 && bitsOf(st, 407, 6) != 0, f != CardFamily::sdv1)
            << "ERASE_SIZE and ERASE_TIMEOUT";
    }
    // MMC: no ACMD at all; its CSD lists erase, not application commands or switch.
    Host h(parseSimOptions(",card=mmc"), false);
    ASSERT_TRUE(ready(h, CardFamily::mmc));
    EXPECT_EQ(r1(h, cmd::APP_CMD), r1::kIllegalCommand);
    EXPECT_EQ(r1(h, cmd::SEND_SCR), r1::kIllegalCommand);
    EXPECT_EQ(r1(h, cmd::SWITCH_FUNC, 0x00FFFFF1), r1::kIllegalCommand);
    const Data csd = readData(h, cmd::SEND_CSD, 0, 16);
    EXPECT_EQ(bitsOf(csd.bytes, 95, 12), 0x035u) << "CCC: classes 0, 2, 4, 5";
    EXPECT_EQ((bitsOf(csd.bytes, 46, 5) + 1) * (bitsOf(csd.bytes, 41, 5) + 1), 1u) << "erase group: one block";
}

TEST(SimRegisters, SwitchFunctionQueryAndSwitch)
{
    struct Case {
        const char* what;
        std::uint32_t argument;
        unsigned group1;  // [379:376]
        unsigned group2;  // [383:380]
        unsigned current; // [511:496], mA
        bool highSpeed;   // afterwards
    };
    const Case cases[] = {
        {"query high speed", 0x00FFFFF1, 1, 0, 200, false},
        {"query default", 0x00FFFFF0, 0, 0, 100, false},
        {"query no change", 0x00FFFFFF, 0, 0, 100, false},
        {"query a function not served", 0x00FFFFF3, 0xF, 0, 0, false},
        {"switch to high speed", 0x80FFFFF1, 1, 0, 200, true},
        {"switch with group 2 not served", 0x80FFFF21, 1, 0xF, 0, false},
        {"switch to a function not served", 0x80FFFFF2, 0xF, 0, 0, false},
    };
    for (const CardFamily f : {CardFamily::sdsc, CardFamily::sdhc, CardFamily::sdxc}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(name(f)) + ": " + c.what);
            Host h(parseSimOptions(std::string(",card=") + name(f)), false);
            ASSERT_TRUE(ready(h, f));
            const Data sw = readData(h, cmd::SWITCH_FUNC, c.argument, 64);
            ASSERT_EQ(sw.r1, 0x00);
            ASSERT_TRUE(sw.crcOk);
            EXPECT_EQ(bitsOf(sw.bytes, 415, 16) & 0x3, 0x3u) << "group 1 serves default and high speed";
            EXPECT_EQ(bitsOf(sw.bytes, 379, 4), c.group1);
            EXPECT_EQ(bitsOf(sw.bytes, 383, 4), c.group2);
            EXPECT_EQ(bitsOf(sw.bytes, 511, 16), c.current);
            const Data csd = readData(h, cmd::SEND_CSD, 0, 16);
            EXPECT_EQ(csd.bytes[15] >> 1, slowCrc7(csd.bytes.data(), 15)) << "CSD CRC7";
            EXPECT_EQ(bitsOf(csd.bytes, 103, 8), c.highSpeed ? 0x5Au : 0x32u) << "TRAN_SPEED";
            const Data now = readData(h, cmd::SWITCH_FUNC, 0x00FFFFFF, 64);
            EXPECT_EQ(bitsOf(now.bytes, 379, 4), c.highSpeed ? 1u : 0u) << "the function now";
        }
        // Back to default speed by a switch, and by CMD0.
        Host h(parseSimOptions(std::string(",card=") + name(f)), false);
        ASSERT_TRUE(ready(h, f));
        readData(h, cmd::SWITCH_FUNC, 0x80FFFFF1, 64);
        readData(h, cmd::SWITCH_FUNC, 0x80FFFFF0, 64);
        EXPECT_EQ(bitsOf(readData(h, cmd::SEND_CSD, 0, 16).bytes, 103, 8), 0x32u) << name(f);
        readData(h, cmd::SWITCH_FUNC, 0x80FFFFF1, 64);
        ASSERT_TRUE(ready(h, f));
        EXPECT_EQ(bitsOf(readData(h, cmd::SEND_CSD, 0, 16).bytes, 103, 8), 0x32u) << name(f) << " after CMD0";
    }
    Host h(parseSimOptions(",card=sdv1"), false);
    ASSERT_TRUE(ready(h, CardFamily::sdv1));
    EXPECT_EQ(r1(h, cmd::SWITCH_FUNC, 0x80FFFFF1), r1::kIllegalCommand) << "SD 1.0 has no CMD6";
}

// ---- CRC checks ----

// CMD24 with a damaged or sound CRC16; the data response.
std::uint8_t writeOne(Host& h, CardFamily f, std::uint64_t block, bool goodCrc)
{
    if (r1(h, cmd::WRITE_BLOCK, argumentOf(f, block)) != 0)
        return kFill;
    V packet{kFill, kTokenStart};
    const V data(kBlockSize, 0x3C);
    packet.insert(packet.end(), data.begin(), data.end());
    const auto crc = static_cast<std::uint16_t>(slowCrc16(data.data(), kBlockSize) ^ (goodCrc ? 0 : 1));
    packet.push_back(static_cast<std::uint8_t>(crc >> 8));
    packet.push_back(static_cast<std::uint8_t>(crc));
    h.send(packet);
    const std::uint8_t response = h.byte() & 0x1F;
    busyBytes(h);
    return response;
}

TEST(SimCrc, ChecksFollowCmd59)
{
    enum class Do { badFrame, badBlock, crcOn, crcOff, restart };
    struct Step {
        const char* what;
        Do action;
        std::uint8_t plain; // the answer without the crc option
        std::uint8_t strict; // with it
    };
    const Step steps[] = {
        {"damaged frame, checks off by default", Do::badFrame, 0x00, 0x08},
        {"damaged block, checks off by default", Do::badBlock, kDataAccepted, kDataCrcError},
        {"CMD59 with 1", Do::crcOn, 0x00, 0x00},
        {"damaged frame after CMD59 1", Do::badFrame, 0x08, 0x08},
        {"damaged block after CMD59 1", Do::badBlock, kDataCrcError, kDataCrcError},
        {"CMD59 with 0", Do::crcOff, 0x00, 0x00},
        {"damaged frame after CMD59 0", Do::badFrame, 0x00, 0x08},
        {"damaged block after CMD59 0", Do::badBlock, kDataAccepted, kDataCrcError},
        {"CMD59 with 1 again", Do::crcOn, 0x00, 0x00},
        {"CMD0 and start-up", Do::restart, 0x00, 0x00},
        {"damaged frame after CMD0", Do::badFrame, 0x00, 0x08},
    };
    for (const CardFamily f : kFamilies) {
        for (const bool strict : {false, true}) {
            SCOPED_TRACE(std::string(name(f)) + (strict ? ",crc" : ""));
            Host h(parseSimOptions(std::string(",card=") + name(f) + (strict ? ",crc" : "")), false);
            ASSERT_TRUE(ready(h, f));
            for (const Step& s : steps) {
                std::uint8_t got = kFill;
                switch (s.action) {
                case Do::badFrame: got = r1(h, cmd::SEND_STATUS, 0, false); h.listen(2); break;
                case Do::badBlock: got = writeOne(h, f, 9, false); break;
                case Do::crcOn: got = r1(h, cmd::CRC_ON_OFF, 1); break;
                case Do::crcOff: got = r1(h, cmd::CRC_ON_OFF, 0); break;
                case Do::restart: got = ready(h, f) ? 0x00 : kFill; break;
                }
                EXPECT_EQ(got, strict ? s.strict : s.plain) << s.what;
            }
        }
    }
}

// ---- Noise ----

// Every N-th bit flips each way, even N too: MISO bits as the host samples
// them (a card in native mode sends only 0xFF), and MOSI and MISO together
// through a host that undoes the count the card's doc comment gives.
TEST(SimNoise, EveryNthBitFlipsEachWay)
{
    for (const std::uint32_t n : {1u, 2u, 3u, 8u, 16u, 17u, 64u, 1000u}) {
        SCOPED_TRACE("noise=" + std::to_string(n));
        const SimOptions o = parseSimOptions(",card=sdhc,size=1M,init-busy=0,noise=" + std::to_string(n));
        {
            Host h(o, false);
            const V got = h.listen(2000 / 8 + 8);
            std::vector<std::size_t> flipped; // 1-based bit positions, MSB first
            for (std::size_t i = 0; i < got.size() * 8; ++i)
                if (!(got[i / 8] >> (7 - i % 8) & 1))
                    flipped.push_back(i + 1);
            std::vector<std::size_t> every;
            for (std::size_t k = n; k <= got.size() * 8; k += n)
                every.push_back(k);
            EXPECT_EQ(flipped, every) << "MISO";
        }
        for (const bool byteFront : {false, true}) {
            Host h(o, byteFront);
            h.cancelNoise(n);
            ASSERT_TRUE(ready(h, CardFamily::sdhc)) << (byteFront ? "byte front" : "line front");
            const std::vector<V> blocks{pattern(1), pattern(2)};
            EXPECT_EQ(writeStream(h, CardFamily::sdhc, 1, blocks).responses, V(2, kDataAccepted));
            const Stream s = readStream(h, CardFamily::sdhc, 1, 2);
            EXPECT_EQ(s.blocks, blocks) << "both ways undone";
        }
        if (n <= 64) { // dense enough that the start-up cannot get through
            Host h(o, false);
            EXPECT_FALSE(ready(h, CardFamily::sdhc)) << "the noise was there";
        }
    }
}

// ---- The two fronts ----

// What a host might do in a session, whatever the card answers; bounded.
void session(Host& h, CardFamily f)
{
    if (!ready(h, f))
        return;
    readData(h, cmd::SEND_CSD, 0, 16);
    r1(h, cmd::CRC_ON_OFF, 1);
    if (isSd(f)) {
        readData(h, cmd::SEND_SCR, 0, 8, true);
        readData(h, cmd::SEND_STATUS, 0, 64, true, true);
        acmd(h, cmd::SET_WR_BLK_ERASE_COUNT, 3);
    }
    if (isSd2(f))
        readData(h, cmd::SWITCH_FUNC, 0x80FFFFF1, 64);
    writeStream(h, f, 2, {pattern(7), pattern(8), pattern(9)}, 1);
    writeStream(h, f, 4, {pattern(10), pattern(11)});
    readStream(h, f, 1, 3, 200);
    readStream(h, f, blocksOf(f) - 1, 3);
    r1(h, cmd::ERASE_WR_BLK_START, argumentOf(f, 3));
    r1(h, cmd::ERASE_WR_BLK_END, argumentOf(f, 4));
    r1(h, cmd::ERASE);
    busyBytes(h, 100);
    h.deselect();
    h.listen(2);
    readData(h, cmd::READ_SINGLE_BLOCK, argumentOf(f, 4), kBlockSize);
    command(h, cmd::SEND_STATUS, 0, 1);
}

TEST(SimFronts, ByteFrontAnswersAsTheLineFront)
{
    for (const char* more : {"", ",crc", ",noise=997", ",noise=4000", ",nac=3,ncr=2,busy=3", ",busy=0,nac=0"}) {
        for (const CardFamily f : kFamilies) {
            SCOPED_TRACE(std::string(name(f)) + more);
            ScratchDir lineDir, byteDir;
            Host line(patterned(lineDir, f, more), false);
            Host byte(patterned(byteDir, f, more), true);
            session(line, f);
            session(byte, f);
            EXPECT_GT(line.miso.size(), 3000u);
            EXPECT_EQ(line.miso, byte.miso);
        }
    }
}

// ---- The byte front's copies ----

// Frames for a host that does not wait for answers: the wire is fixed in
// advance, so two cards can be given the very same exchanges.
V frameBytes(std::uint8_t index, std::uint32_t argument)
{
    V f{static_cast<std::uint8_t>(0x40 | index), static_cast<std::uint8_t>(argument >> 24),
        static_cast<std::uint8_t>(argument >> 16), static_cast<std::uint8_t>(argument >> 8),
        static_cast<std::uint8_t>(argument)};
    f.push_back(static_cast<std::uint8_t>(slowCrc7(f.data(), 5) << 1 | 1));
    return f;
}

// `out` cut into exchanges of sizes[0], sizes[1], ..., the last size
// repeated; every answer, or only those of even-numbered exchanges when
// `blind` (odd ones are clocked with no answer wanted, their bytes left 0).
V clock(SimCard& card, const V& out, const std::vector<std::size_t>& sizes, bool blind)
{
    V in(out.size(), 0);
    std::size_t at = 0;
    for (std::size_t k = 0; at < out.size(); ++k) {
        const std::size_t n = std::min(sizes[std::min(k, sizes.size() - 1)], out.size() - at);
        card.exchange(out.data() + at, blind && k % 2 == 1 ? nullptr : in.data() + at, n);
        at += n;
    }
    return in;
}

// A CMD18 stream under fill bytes, CMD12 inside it, then CMD13 and a CMD17
// (whose block is the other copy, the single block's), all on one fixed
// wire. The card that copies runs of fill bytes must give every byte the
// card stepping its state machine a byte at a time gives, however the
// exchanges cut the stream: the cuts fall at one point of every block
// (the first exchange sets where, the rest are a block period long), or
// anywhere (short or irregular exchanges).
TEST(SimFronts, StreamCopiesAnswerAsTheByteSteps)
{
    enum class Cut { gapStart, inGap, atToken, afterToken, midData, inCrc, lastCrc, sizes };
    struct Case {
        const char* what;
        unsigned nac;
        std::int64_t start; // below 0: from the card's end
        unsigned count;     // whole blocks before CMD12's frame
        unsigned stopInto;  // bytes of the next block period before the frame
        Cut cut;
        std::vector<std::size_t> sizes; // Cut::sizes only
        unsigned got;       // whole blocks the host can see
        bool blind = false;
    };
    const Case cases[] = {
        {"1 block, cut at the gap", 1, 3, 1, 0, Cut::gapStart, {}, 1},
        {"2 blocks, cut inside the gap", 3, 3, 2, 0, Cut::inGap, {}, 2},
        {"3 blocks, cut before the token", 2, 3, 3, 0, Cut::atToken, {}, 3},
        {"3 blocks, cut after the token", 1, 3, 3, 0, Cut::afterToken, {}, 3},
        {"100 blocks, cut mid-block", 1, 10, 100, 0, Cut::midData, {}, 100},
        {"100 blocks, cut inside the CRC16", 1, 10, 100, 0, Cut::inCrc, {}, 100},
        {"100 blocks, cut before the last CRC16 byte", 4, 10, 100, 0, Cut::lastCrc, {}, 100},
        {"100 blocks without a gap", 0, 10, 100, 0, Cut::atToken, {}, 100},
        {"a token that never comes", kNacNever, 3, 0, 3000, Cut::sizes, {100, 1000}, 0},
        {"one byte at a time", 1, 3, 2, 0, Cut::sizes, {1}, 2},
        {"two bytes at a time", 2, 3, 2, 0, Cut::sizes, {2}, 2},
        {"three bytes at a time", 1, 3, 3, 0, Cut::sizes, {3}, 3},
        {"irregular exchanges", 1, 3, 5, 0, Cut::sizes, {7, 1, 509, 13, 2, 1000, 3, 300, 4096}, 5},
        {"all in one exchange", 1, 3, 100, 0, Cut::sizes, {1u << 20}, 100},
        {"CMD12 mid-block", 1, 3, 2, 200, Cut::sizes, {1u << 20}, 2},
        {"CMD12 mid-block, short exchanges", 1, 3, 2, 200, Cut::sizes, {5, 97}, 2},
        {"CMD12 at the token", 2, 3, 2, 2, Cut::sizes, {1u << 20}, 2},
        {"CMD12 in the CRC16", 1, 3, 2, 1 + 1 + 513, Cut::sizes, {64}, 3}, // the third block whole
        // Frame, Ncr and R1, then one exchange a block period: every other
        // block is clocked with no answer wanted.
        {"every other block unwanted", 1, 3, 20, 100, Cut::sizes, {8, 516}, 10, true},
        {"into the card's end", 1, -2, 3, 40, Cut::sizes, {1u << 20}, 2},
        {"into the card's end, short exchanges", 1, -2, 3, 40, Cut::sizes, {3, 700}, 2},
        {"from the last block, cut after the token", 2, -1, 2, 0, Cut::afterToken, {}, 1},
    };
    for (const CardFamily f : {CardFamily::sdsc, CardFamily::sdhc, CardFamily::mmc}) {
        for (const bool crc : {false, true}) {
            ScratchDir dir;
            const std::string image = patternImage(dir, f);
            for (const Case& c : cases) {
                SCOPED_TRACE(std::string(name(f)) + (crc ? ",crc: " : ": ") + c.what);
                const std::uint64_t start = c.start < 0 ? blocksOf(f) - static_cast<std::uint64_t>(-c.start)
                                                        : static_cast<std::uint64_t>(c.start);
                // Fill bytes after R1: nac of gap, the token, the block, its CRC16.
                const std::size_t period = c.nac + 1 + kBlockWithCrc;
                V out = frameBytes(cmd::READ_MULTIPLE_BLOCK, argumentOf(f, start));
                const std::size_t streamAt = out.size() + 2; // Ncr 1, then R1
                out.resize(streamAt + c.count * period + c.stopInto, kFill);
                const V stop = frameBytes(cmd::STOP_TRANSMISSION, 0);
                out.insert(out.end(), stop.begin(), stop.end());
                out.resize(out.size() + 16, kFill); // stuff byte, R1, busy
                for (const V& then : {frameBytes(cmd::SEND_STATUS, 0), V(4, kFill),
                                      frameBytes(cmd::READ_SINGLE_BLOCK, argumentOf(f, 1)), V(600, kFill)})
                    out.insert(out.end(), then.begin(), then.end());

                std::vector<std::size_t> sizes = c.sizes;
                if (c.cut != Cut::sizes) {
                    const std::size_t into[] = {0, 1, c.nac, c.nac + 1, c.nac + 1 + 256, c.nac + 1 + kBlockSize + 1,
                                                period - 1};
                    sizes = {streamAt + into[static_cast<int>(c.cut)], period};
                }
                std::optional<V> steps;
                for (const bool bulk : {false, true}) {
                    SimOptions o = parseSimOptions(":" + image + ",card=" + name(f) + ",nac=" +
                                                   std::to_string(c.nac) + (crc ? ",crc" : ""));
                    o.bulk = bulk;
                    Host h(o, true);
                    ASSERT_TRUE(ready(h, f));
                    const V in = clock(h.card(), out, sizes, c.blind);
                    if (!bulk) {
                        steps = in;
                        continue;
                    }
                    // The wire must hold what it is meant to, or equal answers prove nothing.
                    auto shows = [&in, f](std::uint64_t block, V::const_iterator from) {
                        V packet{kTokenStart};
                        const V data = original(f, block);
                        packet.insert(packet.end(), data.begin(), data.end());
                        return std::search(from, in.cend(), packet.begin(), packet.end()) != in.cend();
                    };
                    unsigned blocks = 0;
                    for (std::uint64_t n = start; n <= start + c.count && n < blocksOf(f); ++n)
                        blocks += shows(n, in.cbegin()) ? 1 : 0;
                    EXPECT_EQ(blocks, c.got) << "blocks of the stream on the wire";
                    if (!c.blind && c.nac < kNacNever) {
                        EXPECT_TRUE(shows(1, in.cend() - 600)) << "CMD17's block after the stream";
                    }
                    ASSERT_EQ(in.size(), steps->size());
                    for (std::size_t i = 0; i < in.size(); ++i)
                        ASSERT_EQ(int(in[i]), int((*steps)[i])) << "byte " << i << " of " << in.size();
                }
            }
        }
    }
}


// ---- The latency model: busy-max stalls, a slow region. ----

// Fill bytes after R1 up to the start token; kFill when none came.
unsigned gapToToken(Host& h, std::uint8_t& got)
{
    unsigned n = 0;
    for (got = h.byte(); got == kFill && n < 100000; got = h.byte())
        ++n;
    return n;
}

// CMD24 of a block: the data response's status and the busy bytes after it.
std::pair<std::uint8_t, unsigned> writeOne(Host& h, CardFamily f, std::uint64_t block)
{
    EXPECT_EQ(r1(h, cmd::WRITE_BLOCK, argumentOf(f, block)), 0x00);
    V packet{kFill, kTokenStart};
    const V data = stamp(block, 0x5A);
    packet.insert(packet.end(), data.begin(), data.end());
    packet.insert(packet.end(), {0xFF, 0xFF});
    h.send(packet);
    const std::uint8_t response = h.byte() & 0x1F;
    return {response, busyBytes(h)};
}

// Every 64th block programmed over the card's life, single writes and CMD25
// blocks counted alike, keeps the card busy busy-max bytes.
TEST(SimLatency, BusyMaxStallsEvery64thBlockProgrammed)
{
    for (const bool byteFront : {false, true}) {
        SCOPED_TRACE(byteFront ? "byte front" : "line front");
        Host h(parseSimOptions(",card=sdhc,size=1M,busy=3,busy-max=50"), byteFront);
        ASSERT_TRUE(ready(h, CardFamily::sdhc));
        std::vector<unsigned> busy; // per block programmed, in order
        for (std::uint64_t b = 0; b < 100; ++b) {
            const auto [response, n] = writeOne(h, CardFamily::sdhc, b);
            ASSERT_EQ(response, kDataAccepted);
            busy.push_back(n);
        }
        // A refused block is not programmed: it does not count.
        ASSERT_EQ(r1(h, cmd::CRC_ON_OFF, 1), 0x00);
        ASSERT_EQ(r1(h, cmd::WRITE_BLOCK, 7), 0x00);
        V damaged{kFill, kTokenStart};
        damaged.resize(2 + kBlockWithCrc, 0x11);
        h.send(damaged);
        ASSERT_EQ(h.byte() & 0x1F, kDataCrcError);
        ASSERT_EQ(r1(h, cmd::CRC_ON_OFF, 0), 0x00);
        ASSERT_EQ(r1(h, cmd::WRITE_MULTIPLE_BLOCK, 200), 0x00);
        for (unsigned i = 0; i < 40; ++i) {
            V packet{kFill, kTokenMultiWrite};
            packet.resize(2 + kBlockWithCrc, static_cast<std::uint8_t>(i));
            h.send(packet);
            ASSERT_EQ(h.byte() & 0x1F, kDataAccepted);
            busy.push_back(busyBytes(h));
        }
        h.send({kFill, kTokenStopTran});
        h.byte();
        EXPECT_EQ(busyBytes(h), 3u) << "the stop token's busy is busy=";
        for (std::size_t i = 0; i < busy.size(); ++i)
            EXPECT_EQ(busy[i], (i + 1) % kStallPeriod == 0 ? 50u : 3u) << "block programmed " << i + 1;
    }
}

// slow=FIRST+COUNT:N: inside the region a write keeps the card busy N bytes
// and a read's start token comes after N fill bytes, alone or in a CMD18
// stream; FIRST-1 and FIRST+COUNT are as any block.
TEST(SimLatency, SlowRegionWritesAndReadsAndItsEdges)
{
    constexpr std::uint64_t first = 100, count = 10;
    constexpr unsigned slow = 40, nac = 2, busy = 5;
    for (const bool byteFront : {false, true}) {
        SCOPED_TRACE(byteFront ? "byte front" : "line front");
        Host h(parseSimOptions(",card=sdhc,size=1M,nac=2,busy=5,slow=100+10:40"), byteFront);
        ASSERT_TRUE(ready(h, CardFamily::sdhc));
        auto expected = [&](std::uint64_t b, unsigned normal) {
            return b >= first && b < first + count ? slow : normal;
        };
        for (const std::uint64_t b : {first - 1, first, first + count - 1, first + count}) {
            SCOPED_TRACE("block " + std::to_string(b));
            const auto [response, n] = writeOne(h, CardFamily::sdhc, b);
            EXPECT_EQ(response, kDataAccepted);
            EXPECT_EQ(n, expected(b, busy)) << "write busy";
            ASSERT_EQ(r1(h, cmd::READ_SINGLE_BLOCK, argumentOf(CardFamily::sdhc, b)), 0x00);
            std::uint8_t got = 0;
            EXPECT_EQ(gapToToken(h, got), expected(b, nac)) << "CMD17 gap";
            EXPECT_EQ(got, kTokenStart);
            EXPECT_EQ(h.listen(kBlockSize), stamp(b, 0x5A)) << "the block itself";
            h.listen(2);
        }
        // A stream over both edges.
        ASSERT_EQ(r1(h, cmd::READ_MULTIPLE_BLOCK, first - 2), 0x00);
        for (std::uint64_t b = first - 2; b < first + count + 2; ++b) {
            std::uint8_t got = 0;
            EXPECT_EQ(gapToToken(h, got), expected(b, nac)) << "CMD18 gap before block " << b;
            ASSERT_EQ(got, kTokenStart);
            h.listen(kBlockWithCrc);
        }
        frame(h, cmd::STOP_TRANSMISSION, 0);
        h.byte();
        EXPECT_EQ(h.byte(), 0x00) << "CMD12's R1";
        busyBytes(h);
    }
}

// The region must lie inside the card, whatever its size came from.
TEST(SimLatency, SlowRegionPastTheCardIsRefused)
{
    try {
        SimCard card(parseSimOptions(",card=sdhc,size=1M,slow=2000+49:10"));
        ADD_FAILURE() << "accepted";
    } catch (const PortError& e) {
        EXPECT_NE(std::string(e.what()).find("inside the card, blocks 0 to 2047"), std::string::npos) << e.what();
    }
    EXPECT_NO_THROW(SimCard(parseSimOptions(",card=sdhc,size=1M,slow=2000+48:10")));
}

} // namespace
} // namespace mmc::sim::test
