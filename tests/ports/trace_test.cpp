// The trace wrapper: the text log line by line, the VCD's header and its
// replay against the accesses, and that tracing never changes the wire.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "mmcbench/card.h"
#include "mmcbench/link.h"
#include "mmcbench/output.h"
#include "mmcbench/trace_port.h"
#include "scripted_port.h"

namespace {

struct Access {
    char kind; // 'W' or 'R'
    std::uint8_t value;
};

// Records every access into a list that outlives it (the trace owns the
// port) and plays status bytes from a list, then 0x00.
class RecordingPort : public mmc::Port {
public:
    explicit RecordingPort(std::vector<Access>& log, std::vector<std::uint8_t> statusBytes = {})
        : accesses(log), status(std::move(statusBytes))
    {
    }
    void writeData(std::uint8_t v) override { accesses.push_back({'W', v}); }
    std::uint8_t readStatus() override
    {
        const std::uint8_t v = next < status.size() ? status[next++] : 0x00;
        accesses.push_back({'R', v});
        return v;
    }
    std::vector<Access>& accesses;
    std::vector<std::uint8_t> status;
    std::size_t next = 0;
};

class NullOutput : public mmc::Output {
public:
    void setStatus(std::string_view) override {}
    void clearLog() override {}
    void addLogLine(std::string_view) override {}
    void setBox(mmc::Box, std::string_view) override {}
};

std::string tempPath(const std::string& name) { return testing::TempDir() + "mmc_trace_" + name; }

std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::vector<std::string> lines(const std::string& text)
{
    std::vector<std::string> result;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        result.push_back(line);
    return result;
}

TEST(TextTrace, OneExchangeOfA5LineByLine)
{
    const std::string path = tempPath("a5.txt");
    std::vector<Access> accesses;
    // MISO 1,0,1,0,0,1,0,1, with the other status bits set the other way:
    // the log shows the whole status byte as read.
    {
        auto port = mmc::openTrace(
            std::make_unique<RecordingPort>(accesses, std::vector<std::uint8_t>{0x10, 0xEF, 0x10, 0xEF, 0xEF, 0x10, 0xEF, 0x10}),
            path);
        mmc::Link link(*port);
        link.lineReset();
        EXPECT_EQ(link.sendgetByte(0xA5), 0xA5);
    }
    const std::vector<std::string> expected = {
        "W 00",                                 // line reset
        "R 10", "W 02", "W 06", "W 02",         // bit 7 = 1
        "R EF", "W 00", "W 04", "W 00",         // bit 6 = 0
        "R 10", "W 02", "W 06", "W 02",         // bit 5 = 1
        "R EF", "W 00", "W 04", "W 00",         // bit 4 = 0
        "R EF", "W 00", "W 04", "W 00",         // bit 3 = 0
        "R 10", "W 02", "W 06", "W 02",         // bit 2 = 1
        "R EF", "W 00", "W 04", "W 00",         // bit 1 = 0
        "R 10", "W 02", "W 06", "W 02",         // bit 0 = 1
    };
    const std::string text = readFile(path);
    EXPECT_EQ(lines(text), expected);
    EXPECT_EQ(text.back(), '\n');
}

// A card that answers CMD17 at once and sends a whole block.
std::function<std::uint8_t(std::size_t)> blockReadCard()
{
    std::vector<std::uint8_t> answers(6, 0xFF);  // during the frame
    answers.push_back(0x00);                      // R1 on the first fill byte
    answers.push_back(mmc::kTokenStart);
    for (int i = 0; i < 514; ++i)
        answers.push_back(static_cast<std::uint8_t>(i * 7));
    return mmc::test::bytesThenFill(answers);
}

TEST(TextTrace, BlockReadIsThirtyTwoAccessesPerExchangeAndLeavesTheWireAlone)
{
    // The same read once bare and once traced: the card sees the same writes.
    mmc::test::ScriptedPort bare;
    bare.answer = blockReadCard();
    {
        NullOutput out;
        mmc::Link link(bare);
        mmc::Card card(link);
        mmc::SectorBuffer buffer{};
        ASSERT_EQ(card.readSector(0x200, buffer).result, mmc::ReadResult::ok);
    }

    const std::string path = tempPath("block.txt");
    auto scripted = std::make_unique<mmc::test::ScriptedPort>();
    scripted->answer = blockReadCard();
    mmc::test::ScriptedPort& traced = *scripted;
    mmc::SectorBuffer buffer{};
    {
        auto port = mmc::openTrace(std::move(scripted), path);
        NullOutput out;
        mmc::Link link(*port);
        mmc::Card card(link);
        ASSERT_EQ(card.readSector(0x200, buffer).result, mmc::ReadResult::ok);
        EXPECT_EQ(traced.writes, bare.writes);
        EXPECT_EQ(traced.sent, bare.sent);
    }
    EXPECT_EQ(buffer[1], 7);

    std::size_t reads = 0;
    std::vector<std::uint8_t> writes;
    for (const std::string& line : lines(readFile(path))) {
        ASSERT_EQ(line.size(), 4u) << line;
        if (line[0] == 'R')
            ++reads;
        else
            writes.push_back(static_cast<std::uint8_t>(std::stoul(line.substr(2), nullptr, 16)));
    }
    const std::size_t exchanges = bare.exchanges();
    EXPECT_EQ(exchanges, 6u + 1 + 1 + 514 + 4); // frame, R1, token, block + CRC, trailer
    // 32 accesses per exchange, plus the two chip-select writes of the frame
    // (CSlo) and of the trailer (CShi).
    EXPECT_EQ(reads + writes.size(), 32 * exchanges + 2);
    EXPECT_EQ(reads, 8 * exchanges);
    EXPECT_EQ(writes, bare.writes);
}

TEST(Trace, UnwritableFileFailsAtOpen)
{
    for (const char* name : {"/nonexistent-dir/trace.txt", "/nonexistent-dir/trace.vcd"}) {
        try {
            std::vector<Access> accesses;
            mmc::openTrace(std::make_unique<RecordingPort>(accesses), name);
            ADD_FAILURE() << name << " opened";
        } catch (const mmc::PortError& e) {
            EXPECT_NE(std::string(e.what()).find(std::string("Cannot write the trace file ") + name + ": "),
                      std::string::npos)
                << e.what();
        }
    }
}

TEST(Trace, AFileThatFillsUpStopsTheRunAfterTheAccess)
{
    if (!std::ifstream("/dev/full"))
        GTEST_SKIP() << "no /dev/full";
    std::vector<Access> accesses;
    auto port = mmc::openTrace(std::make_unique<RecordingPort>(accesses), "/dev/full");
    std::size_t made = 0;
    EXPECT_THROW(
        {
            for (; made < 1'000'000; ++made)
                port->writeData(0x01);
        },
        mmc::PortError);
    EXPECT_LT(made, 1'000'000u);
    EXPECT_EQ(accesses.size(), made + 1); // the failing access reached the port
}

// Replays a VCD's value changes into the levels of cs, mosi, clk, miso at
// each time ('x' before a line's first change).
struct Replay {
    std::vector<std::string> header;
    std::map<unsigned long, std::string> levelsAt; // time -> "cs mosi clk miso" as 4 chars
    unsigned long closingTime = 0;
    std::string error;
};

Replay replayVcd(const std::string& text)
{
    Replay r;
    const std::map<char, int> code = {{'!', 0}, {'"', 1}, {'#', 2}, {'$', 3}};
    std::string levels = "xxxx";
    bool inHeader = true;
    long time = -1;
    for (const std::string& line : lines(text)) {
        if (inHeader) {
            r.header.push_back(line);
            inHeader = line != "$enddefinitions $end";
            continue;
        }
        if (!line.empty() && line[0] == '#') {
            const long next = std::stol(line.substr(1));
            if (next <= time)
                r.error = "time " + line + " does not advance";
            if (time >= 0)
                r.levelsAt[static_cast<unsigned long>(time)] = levels;
            time = next;
        } else if (line.size() == 2 && (line[0] == '0' || line[0] == '1') && code.count(line[1]) && time >= 0) {
            levels[static_cast<std::size_t>(code.at(line[1]))] = line[0];
        } else {
            r.error = "unexpected line '" + line + "'";
        }
    }
    r.closingTime = static_cast<unsigned long>(time);
    return r;
}

TEST(VcdTrace, HeaderAndOneTimeStepPerAccess)
{
    const std::string path = tempPath("wire.vcd");
    std::vector<Access> accesses;
    {
        auto port = mmc::openTrace(
            std::make_unique<RecordingPort>(accesses, std::vector<std::uint8_t>{0x10, 0x10, 0xEF, 0x10, 0x00, 0xFF, 0x10, 0x00, 0x10}),
            path);
        mmc::Link link(*port);
        link.lineReset();
        link.CShi();
        link.CShi(); // a write that changes no line still takes its time step
        link.CSlo();
        link.sendgetByte(0xA5);
        link.inb();
    }
    const std::string text = readFile(path);
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n');

    const Replay r = replayVcd(text);
    EXPECT_EQ(r.error, "");
    const std::vector<std::string> header = {
        "$version mmc-bench port trace $end",
        "$timescale 1 us $end",
        "$scope module port $end",
        "$var wire 1 ! cs $end",
        "$var wire 1 \" mosi $end",
        "$var wire 1 # clk $end",
        "$var wire 1 $ miso $end",
        "$upscope $end",
        "$enddefinitions $end",
    };
    EXPECT_EQ(r.header, header);

    // Access n at time n; the closing timestamp one step after the last.
    const std::size_t n = accesses.size();
    EXPECT_EQ(r.closingTime, n);
    std::string levels = "xxxx";
    for (std::size_t t = 0; t < n; ++t) {
        const auto& a = accesses[t];
        if (a.kind == 'W') {
            levels[0] = (a.value & 0x01) ? '1' : '0';
            levels[1] = (a.value & 0x02) ? '1' : '0';
            levels[2] = (a.value & 0x04) ? '1' : '0';
        } else {
            levels[3] = (a.value & 0x10) ? '1' : '0';
        }
        // Times without a change have no entry: the levels carry over.
        auto at = r.levelsAt.upper_bound(t);
        ASSERT_NE(at, r.levelsAt.begin()) << "nothing at or before time " << t;
        EXPECT_EQ(std::prev(at)->second, levels) << "time " << t << ", access " << a.kind << " " << int(a.value);
    }
    // Every rising clock edge is its own change: 8 in the exchange.
    std::size_t risingEdges = 0;
    char clk = 'x';
    for (const auto& [time, l] : r.levelsAt) {
        risingEdges += clk == '0' && l[2] == '1';
        clk = l[2];
    }
    EXPECT_EQ(risingEdges, 8u);
}

} // namespace
