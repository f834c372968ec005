#include <cstdlib>
#include <iostream>

#include "mmcbench/cli.h"

int main(int argc, char** argv)
{
    const std::string program = "mmc-bench";
    mmc::Options options;
    try {
        options = mmc::parseCommandLine({argv + 1, argv + argc}, std::getenv("MMC_BENCH_PORT"));
    } catch (const mmc::UsageError& e) {
        std::cerr << program << ": " << e.what() << '\n';
        return 2;
    }
    // REVISIT: the window comes with its own issue.
    return mmc::runHeadless(options, program);
}
