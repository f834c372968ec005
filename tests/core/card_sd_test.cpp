// ACMD13, ACMD51, CMD6, the erase sequence and the high speed step against
// a card that answers whole commands: what goes on the wire and the
// outcome of each way a card can answer or fail.
#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "frame_card.h"
#include "mmcbench/card.h"
#include "mmcbench/crc.h"

namespace mmc {
namespace {

using test::FrameCard;
using Bytes = std::vector<std::uint8_t>;

// The start token, n data bytes (i * 3 + 1) and their CRC16; crcDelta spoils it.
Bytes dataBlock(std::size_t n, std::uint16_t crcDelta = 0)
{
    // The braces make a vector of one element, the token itself, not one of that length.
    Bytes b{kTokenStart};
    for (std::size_t i = 0; i < n; ++i)
        b.push_back(static_cast<std::uint8_t>(i * 3 + 1));
    // The CRC covers the data alone, hence the + 1 past the token. A crcDelta of 0 leaves it
    // right; 1 flips its lowest bit and so spoils it without touching the data.
    const auto crc = static_cast<std::uint16_t>(crc16(b.data() + 1, n) ^ crcDelta);
    b.push_back(static_cast<std::uint8_t>(crc >> 8));
    b.push_back(static_cast<std::uint8_t>(crc));
    return b;
}

Bytes cat(Bytes a, const Bytes& b)
{
    for (const std::uint8_t byte : b) // not insert: GCC 12 sees a false bounds error there
        a.push_back(byte);
    return a;
}

// A CMD6 status block: group 1 serves `served`, takes `taken`.
Bytes switchBlock(unsigned served, unsigned taken)
{
    Bytes b(64, 0);
    b[1] = 200;
    // Bytes 12 and 13 hold one bit for each function of group 1, high byte first: 0x8003 becomes
    // 80 03, and its bit 1 says that function 1, high speed, is there.
    b[12] = static_cast<std::uint8_t>(served >> 8);
    b[13] = static_cast<std::uint8_t>(served);
    // The low four bits name the function group 1 takes: 1 is high speed, 0xF means the request
    // cannot be met.
    b[16] = static_cast<std::uint8_t>(taken);
    const std::uint16_t crc = crc16(b.data(), 64);
    // The R1 answer and the start token go in front of the block after the CRC is made, as it
    // covers the 64 bytes alone.
    Bytes out = cat({0x00, kTokenStart}, b);
    out.push_back(static_cast<std::uint8_t>(crc >> 8));
    out.push_back(static_cast<std::uint8_t>(crc));
    return out;
}

// A Card on a bit-banged Link, wired to a port on which a FrameCard answers. A command without an
// entry in replies gets a plain R1 of 0x00, so a test names just the answers that matter. The
// order of the members counts: card is built on port, link on port and sd on link. The answering
// function holds this, so a Bench must stay where it was made.
struct Bench {
    using Replies = std::map<std::uint8_t, std::function<Bytes(std::uint32_t)>>;
    explicit Bench(Replies r, CardKind kind = {CardFamily::sdhc, true, false})
        : replies(std::move(r)), card(port, [this](std::uint8_t i, std::uint32_t a) {
              const auto it = replies.find(i);
              return it == replies.end() ? Bytes{0x00} : it->second(a);
          })
    {
        link.lineReset();
        // The kind is set directly and no start-up is run, so card.frames begins empty and holds
        // just what the tested call sends.
        sd.setKind(kind);
    }
    // The command numbers in the order they went over the wire, repeats included.
    std::vector<std::uint8_t> indexes() const
    {
        std::vector<std::uint8_t> out;
        for (const auto& f : card.frames)
            out.push_back(f.index);
        return out;
    }
    Replies replies;
    test::ScriptedPort port;
    FrameCard card;
    Link link{port};
    Card sd{link};
};

// Adds one fixed answer, whatever the argument, to the replies in more and returns them, so calls
// can be nested to build a set. An answer already there for the same index is replaced.
Bench::Replies constant(std::uint8_t index, Bytes reply, Bench::Replies more = {})
{
    more[index] = [reply](std::uint32_t) { return reply; };
    return more;
}

TEST(SdRead, ScrOutcomes)
{
    struct Row {
        const char* name;
        Bytes cmd55;
        Bytes acmd51;
        bool crcChecked;
        SdReadResult result;
        std::uint8_t r1;
        std::uint8_t token;
        bool mismatch;
        std::vector<std::uint8_t> frames;
    };
    // A repeated read starts again at CMD55, since that prefix holds for one command: three tries
    // give 55, 51 three times over. A token of 0xFF means that nothing but fill was seen. With the
    // checks off, a read may be ok and still report the mismatch.
    const Row rows[] = {
        {"block with its CRC16", {0x00}, cat({0x00, 0xFF}, dataBlock(8)), true, SdReadResult::ok, 0x00, 0xFE, false,
         {55, 51}},
        {"bad CRC16, checks on: failed after three reads", {0x00}, cat({0x00}, dataBlock(8, 1)), true,
         SdReadResult::crcError, 0x00, 0xFE, true, {55, 51, 55, 51, 55, 51}},
        {"bad CRC16, checks off, check bytes never matched: two reads that agree", {0x00},
         cat({0x00}, dataBlock(8, 1)), false, SdReadResult::ok, 0x00, 0xFE, true, {55, 51, 55, 51}},
        {"error token", {0x00}, {0x00, 0xFF, 0x08}, true, SdReadResult::noToken, 0x00, 0x08, false, {55, 51}},
        {"ACMD51 refused", {0x00}, {0x04}, true, SdReadResult::commandRefused, 0x04, 0xFF, false, {55, 51}},
        {"an MMC: CMD55 illegal, ACMD51 never sent", {0x04}, {}, true, SdReadResult::appRefused, 0x04, 0xFF, false,
         {55}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Bench b(constant(cmd::APP_CMD, row.cmd55, constant(cmd::SEND_SCR, row.acmd51)),
                {CardFamily::sdhc, true, row.crcChecked});
        const SdRead r = b.sd.readScr();
        EXPECT_EQ(r.result, row.result);
        EXPECT_EQ(r.r1, row.r1);
        EXPECT_EQ(r.token, row.token);
        EXPECT_EQ(r.crcMismatch(), row.mismatch);
        EXPECT_EQ(b.indexes(), row.frames);
        // A read that fails on its CRC still hands over the bytes it got, so both results are
        // compared with the data.
        if (r.result == SdReadResult::ok || r.result == SdReadResult::crcError) {
            const Bytes sent = dataBlock(8);
            // Drops the token in front and the two CRC bytes behind: 11 bytes sent, 8 of them
            // data. The spoiled rows compare equal too, as crcDelta changes the CRC alone.
            EXPECT_EQ(r.bytes, Bytes(sent.begin() + 1, sent.end() - 2));
        }
        EXPECT_TRUE(b.link.lineState() & pins::kChipSelect) << "chip select high after";
    }
}

TEST(SdRead, NoTokenEndsAtTheTokenBound)
{
    // The card accepts the command and then sends no block. CMD55 has no entry and gets the
    // default 0x00.
    Bench b(constant(cmd::SEND_SCR, {0x00}));
    const SdRead r = b.sd.readScr();
    EXPECT_EQ(r.result, SdReadResult::noToken);
    EXPECT_EQ(r.token, kFill);
    EXPECT_EQ(r.waited, kTokenWait);
}

TEST(SdRead, SdStatusKeepsTheR2ByteAndReads64Bytes)
{
    // The first 0x00 is R1, the second completes the R2 answer that this command has. Were the
    // second not taken as part of the answer, r2 would not hold it.
    Bench b(constant(cmd::SEND_STATUS, cat({0x00, 0x00}, dataBlock(64))));
    const SdRead r = b.sd.readSdStatus();
    ASSERT_EQ(r.result, SdReadResult::ok);
    EXPECT_EQ(r.r2, 0x00);
    EXPECT_EQ(r.bytes.size(), 64u);
    // The last byte is 63 * 3 + 1 = 190, so the block was read to its end and not cut at a shorter
    // length.
    EXPECT_EQ(r.bytes[63], static_cast<std::uint8_t>(63 * 3 + 1));
    EXPECT_EQ(b.indexes(), (std::vector<std::uint8_t>{55, 13}));
}

TEST(Erase, SendsStartEndEraseAndWaitsOutTheBusy)
{
    struct Row {
        const char* name;
        CardFamily family;
        std::uint64_t first, last;
        std::uint32_t arg32, arg33;
    };
    // erase takes byte addresses for both families, and last is the start of the last block, not
    // the end behind it. For SDHC they are divided by 512: 0x400 becomes 2 and 0x1200 becomes 9.
    const Row rows[] = {
        {"SDSC: byte addresses", CardFamily::sdsc, 0x400, 0x1200, 0x400, 0x1200},
        {"SDHC: block numbers", CardFamily::sdhc, 0x400, 0x1200, 2, 9},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The first 0x00 is the R1 of CMD38. The four after it are busy bytes, and 0xFF ends the
        // wait, which makes a count of 5.
        Bench b(constant(cmd::ERASE, {0x00, 0x00, 0x00, 0x00, 0x00, 0xFF}), {row.family, true, true});
        const EraseOutcome e = b.sd.erase(row.first, row.last);
        EXPECT_EQ(e.result, EraseResult::ok);
        EXPECT_EQ(e.busy, 5u) << "four busy bytes and the one that ended them";
        // An assert, since the arguments are read from the first two frames below.
        ASSERT_EQ(b.indexes(), (std::vector<std::uint8_t>{32, 33, 38}));
        EXPECT_EQ(b.card.frames[0].argument, row.arg32);
        EXPECT_EQ(b.card.frames[1].argument, row.arg33);
        EXPECT_FALSE(b.sd.leftBusy());
    }
}

TEST(Erase, RefusalsStopTheSequence)
{
    struct Row {
        const char* name;
        Bench::Replies replies;
        EraseResult result;
        std::uint8_t r1;
        std::vector<std::uint8_t> frames;
    };
    // Each row changes the answer to one command and leaves the others at 0x00. r1 is the answer
    // that ended the sequence; in the first row that is the 0x00 of CMD38, not the erase reset bit
    // CMD32 gave. An empty reply reads as fill.
    const Row rows[] = {
        {"erase reset alone is no refusal", constant(cmd::ERASE_WR_BLK_START, {r1::kEraseReset}), EraseResult::ok, 0x00,
         {32, 33, 38}},
        {"CMD32 out of range", constant(cmd::ERASE_WR_BLK_START, {r1::kAddressError}), EraseResult::startRefused,
         r1::kAddressError, {32}},
        {"CMD33 out of sequence", constant(cmd::ERASE_WR_BLK_END, {r1::kEraseSeqError}), EraseResult::endRefused,
         r1::kEraseSeqError, {32, 33}},
        {"CMD38 refused", constant(cmd::ERASE, {r1::kEraseSeqError}), EraseResult::eraseRefused, r1::kEraseSeqError,
         {32, 33, 38}},
        {"no answer to CMD38", constant(cmd::ERASE, {}), EraseResult::eraseRefused, kFill, {32, 33, 38}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Bench b(row.replies);
        const EraseOutcome e = b.sd.erase(0, 0x200);
        EXPECT_EQ(e.result, row.result);
        EXPECT_EQ(e.r1, row.r1);
        EXPECT_EQ(b.indexes(), row.frames);
    }
}

TEST(Erase, BusyPastTheBoundLeavesTheCardBusy)
{
    // One of these zeros is taken as R1, which leaves kProgramWait + 9 busy bytes, more than the
    // wait allows.
    Bench b(constant(cmd::ERASE, Bytes(kProgramWait + 10, 0x00)));
    const EraseOutcome e = b.sd.erase(0, 0x200);
    EXPECT_EQ(e.result, EraseResult::stillBusy);
    EXPECT_EQ(e.busy, kProgramWait);
    EXPECT_TRUE(b.sd.leftBusy()) << "the next operation waits for it first";
}

TEST(Erase, AddressNoArgumentReachesSendsNothing)
{
    // An SDSC card is addressed in bytes, and 2^32 is one more than a 32-bit argument can hold.
    // The start at 0 would fit, yet CMD32 is not sent either: both ends are checked before the
    // first command.
    Bench b({}, {CardFamily::sdsc, true, true});
    EXPECT_EQ(b.sd.erase(0, std::uint64_t{1} << 32).result, EraseResult::unreachable);
    EXPECT_TRUE(b.card.frames.empty());
}

TEST(HighSpeed, ChecksThenSwitchesOnlyWhenOffered)
{
    struct Row {
        const char* name;
        CardFamily family;
        Bytes check;
        Bytes change;
        HighSpeedResult result;
        std::vector<std::uint32_t> arguments; // of the CMD6 frames
    };
    // The first block answers the check, the second the switch. An empty second one belongs to a
    // row where the switch must not be sent. 0x8003 offers function 1 and 0x8001 does not; 0x0F as
    // the function taken means no, even where the function is offered.
    const Row rows[] = {
        {"offered and taken", CardFamily::sdhc, switchBlock(0x8003, 0x01), switchBlock(0x8003, 0x01),
         HighSpeedResult::switched, {kSwitchCheckHighSpeed, kSwitchHighSpeed}},
        {"an MMC: nothing sent", CardFamily::mmc, {}, {}, HighSpeedResult::notSd, {}},
        {"SD 1.0: CMD6 illegal", CardFamily::sdv1, {0x04}, {}, HighSpeedResult::noSwitch, {kSwitchCheckHighSpeed}},
        {"group 1 without function 1", CardFamily::sdsc, switchBlock(0x8001, 0x0F), {}, HighSpeedResult::notOffered,
         {kSwitchCheckHighSpeed}},
        {"served but not available now", CardFamily::sdsc, switchBlock(0x8003, 0x0F), {},
         HighSpeedResult::notOffered, {kSwitchCheckHighSpeed}},
        {"the switch does not take it", CardFamily::sdhc, switchBlock(0x8003, 0x01), switchBlock(0x8003, 0x0F),
         HighSpeedResult::notTaken, {kSwitchCheckHighSpeed, kSwitchHighSpeed}},
        {"the switch's block never comes", CardFamily::sdhc, switchBlock(0x8003, 0x01), {0x00, 0x08},
         HighSpeedResult::failed, {kSwitchCheckHighSpeed, kSwitchHighSpeed}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Bench::Replies replies;
        // The check and the switch are both CMD6 and differ in their argument, so the answer is
        // chosen by it. row is held by reference and outlives the Bench made from it.
        replies[cmd::SWITCH_FUNC] = [&row](std::uint32_t a) { return a == kSwitchHighSpeed ? row.change : row.check; };
        Bench b(replies, {row.family, true, true});
        const HighSpeedOutcome h = b.sd.highSpeed();
        EXPECT_EQ(h.result, row.result);
        EXPECT_EQ(h.clockHz, 0u) << "the bit-banged link has no clock";
        std::vector<std::uint32_t> arguments;
        for (const auto& f : b.card.frames)
            if (f.index == cmd::SWITCH_FUNC)
                arguments.push_back(f.argument);
        EXPECT_EQ(arguments, row.arguments);
        // The list above leaves other commands out, so the total is compared too: equal numbers
        // mean that CMD6 was all that was sent.
        EXPECT_EQ(b.card.frames.size(), row.arguments.size()) << "no other command (no CMD9 without a clock)";
    }
}

} // namespace
} // namespace mmc
