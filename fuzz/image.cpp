// The image loader: the input, written as an image file, opens as
// "sim:FILE" to a card or a PortError; a card that opens answers start-up,
// CSD and a read of block 0 that gives the file's first bytes.
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "check.h"
#include "mmcbench/port.h"
#include "mmcbench/screen.h"
#include "mmcbench/session.h"
#include "mmcbench/sim_card.h"

namespace {

// One file in a private directory, rewritten for every input; both go at exit.
char gDir[] = "/tmp/mmc-fuzz-image-XXXXXX";
char gPath[sizeof gDir + 16];

void removeImage()
{
    std::remove(gPath);
    rmdir(gDir);
}

const char* imagePath()
{
    if (gPath[0] == '\0') {
        if (!mkdtemp(gDir))
            fuzz::fail("cannot make a temporary directory");
        std::snprintf(gPath, sizeof gPath, "%s/card.img", gDir);
        std::atexit(removeImage);
    }
    return gPath;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string path = imagePath();
    {
        std::ofstream file(path, std::ios::binary | std::ios::trunc);
        file.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
        if (!file)
            fuzz::fail("cannot write " + path);
    }
    std::unique_ptr<mmc::Port> port;
    try {
        port = mmc::sim::openSimCard(mmc::sim::parseSimOptions(":" + path));
    } catch (const mmc::PortError& e) {
        FUZZ_REQUIRE(fuzz::isOneSentence(e.what(), path), "error text '" + std::string(e.what()) + "'");
        return 0;
    }
    FUZZ_REQUIRE(port != nullptr, "no card and no error");

    mmc::ScreenModel screen;
    mmc::Session session(*port, screen);
    const mmc::Boxes boxes; // all "$00": block 0
    try {
        session.FormCreate();
        session.press(mmc::ButtonId::Button2, boxes); // init MMC
        session.press(mmc::ButtonId::Button5, boxes); // read CSD
        mmc::SectorBuffer block{};
        const auto read = session.card().readSector(0, block);
        // A block read that succeeds gives the file's first 512 bytes.
        if (read.result == mmc::ReadResult::ok)
            FUZZ_REQUIRE(size >= 512 && std::equal(block.begin(), block.begin() + 512, data),
                          "block 0 differs from the image");
    } catch (const mmc::PortError& e) {
        FUZZ_REQUIRE(fuzz::isOneSentence(e.what(), path), "access error text '" + std::string(e.what()) + "'");
    }
    return 0;
}
