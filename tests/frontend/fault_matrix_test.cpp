// Every fault the simulated card can play, against every button: each
// operation ends within its bound of byte exchanges, shows the texts it
// should, and leaves chip select as it should. Each row runs on a fresh card,
// started with "init MMC" first (except the row for "init MMC" itself).
#include <gtest/gtest.h>

#include <regex>

#include "mmcbench/cli.h"
#include "mmcbench/screen.h"
#include "mmcbench/session.h"

#include "counting_port.h"
#include "scan_summary.h"

namespace {

using mmc::test::summaryCounts;
using mmc::test::CountingPort;

using Log = std::vector<std::string>;

struct Row {
    const char* option;
    const char* button;
    std::string status; // empty: the status line keeps "Edit1"
    Log log;            // the whole log, or its first lines when prefix is set
    bool csHigh;
    bool prefix = false;
};

Log repeat(const Log& lines, int times)
{
    Log out;
    for (int i = 0; i < times; ++i)
        out.insert(out.end(), lines.begin(), lines.end());
    return out;
}

Log concat(std::initializer_list<Log> parts)
{
    Log out;
    for (const auto& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Scan error lines for two blocks that fail both tries, with the line that
// each failed try's start-token wait writes before them (if any).
Log scanEnd(const char* a, const char* b, const Log& perTry = {})
{
    return concat({perTry, {std::string("Read ") + a + " errs: 0"}, perTry, {std::string("Read ") + a + " errs: 1"},
                   perTry, {std::string("Read ") + b + " errs: 2"}, perTry, {std::string("Read ") + b + " errs: 3"}});
}

std::uint64_t exchangeBound(const std::string& button)
{
    if (button == "init MMC") {
        const std::uint64_t shortCommand = 6 + 100 + 4 + 1; // frame, R1 wait, R7/R3, one fill byte
        const std::uint64_t csd = 6 + 100 + 1000 + 20 + 1;
        return 10 + 6 + 1 + 100 * (6 + 100) + 1 +           // the CMD1 start-up
               3 * 2 * shortCommand +                         // CMD55 + ACMD41: SD card or MMC
               3 * csd + shortCommand +                       // an MMC's CSD, CMD16
               10 * shortCommand + shortCommand +             // CMD0 tries, CMD8
               4000 * 2 * shortCommand + 2 * shortCommand;    // ACMD41 tries, CMD58, CMD16
    }
    if (button == "read CSD" || button == "read CID")
        return 6 + 100 + 1000 + 20 + 1;
    if (button == "read OCR")
        return 6 + 100 + 4 + 1;
    if (button == "read status")
        return 6 + 100 + 1 + 1;
    if (button == "read specific sector")
        return 1624;
    if (button == "read next sector")
        return 10 * 1624;
    if (button == "read continuous")
        return 131 * 2 * 1624; // a 64 KiB card: 127 blocks, then two past its end
    if (button == "write a sector")
        return 6 + 100 + 1 + 1 + 512 + 2 + 10000 + 100000 + 4 + // N_WR before the token
               3 * (6 + 100 + 1 + 1);                             // CMD13 after the write
    return 0;
}

// "index 1 " to "index 20 ": the raw listing of a 16-byte register.
Log registerLines()
{
    Log lines;
    for (int i = 1; i <= 20; ++i)
        lines.push_back("index " + std::to_string(i) + " ");
    return lines;
}

const std::string kRequest = "read sector $00$00$00 address 0000";
const std::string kOk = "MMC initialized, CRC on";
const std::string kNoAnswer = "MMC init failed: no answer";

// What a card that answers well shows for each button.
std::vector<Row> goodRows(const char* option)
{
    return {
        {option, "init MMC", "", {kOk}, true},
        {option, "read CSD", "Break at index 20 because result is 254", registerLines(), true, true},
        {option, "read CID", "Break at index 20 because result is 254", registerLines(), true, true},
        {option, "read OCR", "OCR 80FF8000", {"index 1 80", "index 2 FF", "index 3 80", "index 4 00"}, true, true},
        {option, "read status", "Status 0000", {"index 1 00", "index 2 00"}, true, true},
        {option, "read specific sector", kRequest, {kRequest, std::string(64, '0')}, true, true},
        {option, "read next sector", "", {"Reading address 0200"}, true},
        {option, "read continuous", "", concat({{kOk}, scanEnd("10000", "10200")}), false},
        {option, "write a sector", "Write delay of 1 Write success", {"write sector 00 E2 00 00", "read back: same"}, true},
        {option, "clear memo", "", {}, true},
    };
}

// A card that never gives an R1 the host can see.
std::vector<Row> silentRows(const char* option)
{
    const std::string refused = "Read failed: command refused, answer 255";
    return {
        {option, "init MMC", "", {kNoAnswer}, true},
        {option, "read CSD", "Received cmd error: 255", {kNoAnswer}, false},
        {option, "read CID", "Received cmd error: 255", {kNoAnswer}, false},
        {option, "read OCR", "Received cmd error: 255", {kNoAnswer}, false},
        {option, "read status", "Received cmd error: 255", {kNoAnswer}, false},
        {option, "read specific sector", refused, {kRequest}, false},
        {option, "read next sector", refused, {"Reading address 0200"}, false},
        {option, "read continuous", "", concat({{kNoAnswer}, scanEnd("0200", "0400")}), false},
        {option, "write a sector", "Received error: 255", {"write sector 00 E2 00 00"}, false},
        {option, "clear memo", "", {}, true},
    };
}

// A card whose reads fail at the start token with `token` after `loops`
// exchanges; init, the start-up's log.
std::vector<Row> tokenRows(const char* option, int token, int loops, const Log& init)
{
    const Log wait = {"error received after " + std::to_string(loops) + " rcv loops"};
    const std::string why = token == 0xFF ? "no data token" : "error token " + std::to_string(token);
    auto rows = goodRows(option);
    for (auto& r : rows) {
        const std::string b = r.button;
        if (b == "init MMC")
            r.log = init;
        else if (b == "read CSD" || b == "read CID")
            r = {option, r.button, "Received data error: " + std::to_string(token), concat({init, wait}), false};
        else if (b == "read specific sector")
            r = {option, r.button, "Read failed: " + why, concat({{kRequest}, wait}), false};
        else if (b == "read next sector")
            r = {option, r.button, "Read failed: " + why, concat({{"Reading address 0200"}, repeat(wait, 10)}), false};
        else if (b == "read continuous") // the scan leaves the wait's own status text
            r = {option, r.button, "Received error: " + std::to_string(token), concat({init, scanEnd("0200", "0400", wait)}),
                 false};
        else if (b == "write a sector") // the write lands; reading it back fails as any read does
            r = {option, r.button, r.status, concat({{"write sector 00 E2 00 00"}, wait, {"read back failed: " + why}}),
                 false};
    }
    return rows;
}

// The write's verdict; only an accepted block is read back.
std::vector<Row> withWrite(std::vector<Row> rows, const std::string& status, Log log = {"write sector 00 E2 00 00"})
{
    for (auto& r : rows)
        if (std::string(r.button) == "write a sector") {
            r.status = status;
            r.log = log;
        }
    return rows;
}

std::vector<Row> allRows()
{
    std::vector<Row> rows;
    auto add = [&](std::vector<Row> r) { rows.insert(rows.end(), r.begin(), r.end()); };
    add(silentRows("nocard"));
    add(silentRows("ncr=100"));
    add(goodRows("ncr=99"));
    add(goodRows("nac=999"));
    // The CSD cannot be read for the MMC's block length: CMD16 makes it 512.
    const Log unknownLength = {kOk, "CMD16: 512-byte blocks (the CSD could not be read)"};
    add(tokenRows("nac=1000", 0xFF, 1000, unknownLength));
    add(tokenRows("error-token=1", 1, 2, unknownLength));
    add(withWrite(goodRows("write-response=crc"), "Write delay of 1Rejected: CRC error"));
    add(withWrite(goodRows("write-response=error"), "Write delay of 1Rejected: write error",
                  {"write sector 00 E2 00 00", "status after the write: R2: error"}));
    add(withWrite(goodRows("busy=200000"), "Write delay of 1 Write success, card still busy",
                  {"write sector 00 E2 00 00", "read back: not tried, the card is still busy"}));

    // Input line stuck low: every byte 0x00. The start-up sees no 1 bit and
    // fails; the buttons still run: reads end at an error token 0 and a
    // write never stops being busy.
    auto stuck = tokenRows("stuck-low", 0, 1, {"MMC init failed: the card's data line stays low (check the wiring)"});
    for (auto& r : stuck) {
        const std::string b = r.button;
        if (b == "read OCR")
            r.log = {"index 1 00", "index 2 00", "index 3 00", "index 4 00"}, r.status = "OCR 00000000";
        if (b == "write a sector")
            r.status = "Write delay of 1, card still busy", r.log = {"write sector 00 E2 00 00"}, r.csHigh = true;
    }
    add(stuck);

    // A card that stays idle through CMD1 and the second start-up: only
    // CMD0, 1, 58 and 59 are legal there.
    const Log idle = {"CMD1: card still idle, trying SD", "CMD0: card idle",
                      "CMD8: illegal command, an SD 1.x card or an MMC",
                      "ACMD41: illegal command, an MMC: CMD1 with CRC7 follows",
                      "SD init failed: CMD1 never ready after 4000 tries, last answer 1"};
    add({
        {"init-busy=5000", "init MMC", "", idle, true},
        {"init-busy=5000", "read CSD", "Received cmd error: 5", idle, false},
        {"init-busy=5000", "read CID", "Received cmd error: 5", idle, false},
        {"init-busy=5000", "read OCR", "OCR 00FF8000", {"index 1 00", "index 2 FF", "index 3 80", "index 4 00"}, true, true},
        {"init-busy=5000", "read status", "Status 05FF", // R1 alone: its fill byte is listed, not decoded
         {"index 1 05", "index 2 FF", "R1: in idle state", "R1: illegal command",
          "No second status byte: the card answered R1 only"},
         true},
        {"init-busy=5000", "read specific sector", "Read failed: command refused, answer 5",
         {kRequest, "R1 bits: in idle state, illegal command"}, false},
        {"init-busy=5000", "read next sector", "Read failed: command refused, answer 5", {"Reading address 0200"}, false},
        {"init-busy=5000", "read continuous", "", concat({idle, scanEnd("0200", "0400")}), false},
        {"init-busy=5000", "write a sector", "Received error: 5", {"write sector 00 E2 00 00"}, false},
        {"init-busy=5000", "clear memo", "", {}, true},
    });
    return rows;
}

TEST(FaultMatrix, EveryOptionAgainstEveryButton)
{
    for (const auto& row : allRows()) {
        const std::string button = row.button;
        SCOPED_TRACE(std::string(row.option) + " / " + button);
        // A scan reads a small card to its end; the write needs 0x00E20000 on the card.
        const std::string size = button == "read continuous" ? "size=64K" : "size=16M";
        auto card = mmc::openPort(std::string("sim,") + row.option + "," + size, "");
        CountingPort port(*card);
        mmc::ScreenModel screen;
        mmc::Session session(port, screen);
        session.FormCreate();
        if (button != "init MMC")
            session.press(mmc::ButtonId::Button2, screen.boxes);

        const std::uint64_t before = port.exchanges();
        const mmc::ButtonInfo* info = mmc::findButtonByCaption(button);
        ASSERT_NE(info, nullptr);
        session.press(info->id, screen.boxes);
        const std::uint64_t exchanges = port.exchanges() - before;

        EXPECT_LE(exchanges, exchangeBound(button));
        EXPECT_EQ(screen.status, row.status.empty() ? "Edit1" : row.status);
        if (button == "read continuous") {
            // The summary agrees with the scan's own lines: its last block and its failed tries.
            ASSERT_FALSE(screen.log.empty());
            const std::string summary = screen.log.back();
            screen.log.pop_back();
            const auto& lastError = row.log.back(); // "Read ADDRESS errs: N"
            const std::string address = lastError.substr(5, lastError.find(' ', 5) - 5);
            const std::string failed = std::to_string(std::stoi(lastError.substr(lastError.rfind(' ') + 1)) + 1);
            EXPECT_TRUE(summary.starts_with("Scan summary: last address " + address + ", ")) << summary;
            // A scan that ran to the card's end failed only there; any other
            // ended on failed reads.
            const auto counts = summaryCounts(summary);
            ASSERT_TRUE(counts) << summary;
            const bool atEnd = summary.ends_with("ended at the card's end");
            EXPECT_EQ(std::to_string(atEnd ? counts->pastEnd : counts->failed), failed) << summary;
            EXPECT_EQ(atEnd ? counts->failed : counts->pastEnd, 0u) << summary;
            EXPECT_NE(summary.find(" failed reads, 0 CRC disagreements, "), std::string::npos) << summary;
        }
        if (row.prefix) {
            ASSERT_GE(screen.log.size(), row.log.size());
            for (std::size_t i = 0; i < row.log.size(); ++i)
                EXPECT_TRUE(screen.log[i].starts_with(row.log[i])) << "line " << i << ": " << screen.log[i];
        } else {
            EXPECT_EQ(screen.log, row.log);
        }
        EXPECT_EQ((session.link().lineState() & 1) != 0, row.csHigh) << "chip select";
    }
}

} // namespace
