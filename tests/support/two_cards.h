// The built program over two simulated 1 MiB SD cards in a test's folder:
// card.img holding the pattern (a third of it holes), blank.img all kBlank.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "image_files.h"
#include "run_binary.h"

namespace mmc::test {

class TwoCards : public BinaryTest {
public:
    static constexpr std::uint64_t kBlocks = 2048; // a 1 MiB card
    static constexpr std::uint8_t kBlank = 0xA5;

protected:
    void SetUp() override
    {
        BinaryTest::SetUp();
        if (dir_.empty())
            return;
        writeFile(path("card.img"), pattern(kBlocks));
        blank();
    }
    void blank() const { writeFile(path("blank.img"), Bytes(kBlocks * kBlockSize, kBlank)); }
    std::string port(const char* card) const { return "sim:" + path(card) + ",card=sdsc,via=spi,size=1M"; }
    // The program on the card file `card`, with standard input `input`.
    RunResult run(const char* card, std::vector<std::string> args, const std::string& input = {}) const
    {
        args.insert(args.begin(), {"--port", port(card)});
        return runBinary(args, input);
    }
};

} // namespace mmc::test
