/*
 * Feeds a fixed run of progress reports through the printer under a hand-driven clock and compares
 * everything it wrote. Five reports go in, two of them exact repeats, so three lines must come
 * out. The same run is made once as a log file and once as a terminal.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "mmcbench/cli.h"

namespace {

using Phase = mmc::CheckProgress::Phase;

// A phase's last block and its end both report done == total: one line.
TEST(ProgressPrinter, ALineIsShownOnceWhenItComesTwice)
{
    struct Case {
        bool terminal;
        const char* expected;
    };
    // On a terminal each line starts with a carriage return and overwrites the last. The
    // 42-character timing line therefore needs 13 spaces to cover the 55 characters before it.
    const Case cases[] = {
        {false, "check: reading the surface: 1,024 of 2,048 blocks, 0:00\n"
                "check: reading the surface: 2,048 of 2,048 blocks, 0:00\n"
                "check: timing writes to 1 of 1 block, 0:00\n"},
        {true, "\rcheck: reading the surface: 1,024 of 2,048 blocks, 0:00"
               "\rcheck: reading the surface: 2,048 of 2,048 blocks, 0:00"
               "\rcheck: timing writes to 1 of 1 block, 0:00             \n"},
    };
    for (const Case& c : cases) {
        std::ostringstream err;
        auto now = std::chrono::steady_clock::time_point{};
        mmc::ProgressPrinter printer(err, c.terminal, [&] { return now; });
        for (const mmc::CheckProgress p : {mmc::CheckProgress{Phase::surface, 1024, 2048, 0},
                                           mmc::CheckProgress{Phase::surface, 2048, 2048, 0},
                                           mmc::CheckProgress{Phase::surface, 2048, 2048, 0},
                                           mmc::CheckProgress{Phase::timing, 1, 1, 0},
                                           mmc::CheckProgress{Phase::timing, 1, 1, 0}}) {
            now += std::chrono::seconds(20); // past any redraw gap: only a repeat is held back
            printer(p);
        }
        printer.finish();
        EXPECT_EQ(err.str(), c.expected) << (c.terminal ? "terminal" : "log file");
    }
}

} // namespace
