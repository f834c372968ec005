// The --port text: a PortChoice (and, for "sim", SimOptions) or a PortError
// with one clear sentence; nothing else escapes. No device is ever opened.
#include <cstdint>
#include <string>
#include <string_view>

#include "check.h"
#include "mmcbench/backends.h"
#include "mmcbench/port.h"
#include "mmcbench/port_choice.h"
#include "mmcbench/sim_card.h"

namespace {

void checkSimOptions(std::string_view rest)
{
    try {
        const auto options = mmc::sim::parseSimOptions(rest);
        FUZZ_REQUIRE(options.ncr != 0, "sim: ncr of 0 accepted");
        FUZZ_REQUIRE(options.size != 0 || !options.image.empty(), "sim: memory card of size 0 accepted");
    } catch (const mmc::PortError& e) {
        FUZZ_REQUIRE(fuzz::isOneSentence(e.what(), rest), "sim: error text '" + std::string(e.what()) + "'");
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    try {
        const mmc::PortChoice choice = mmc::parsePortChoice(text);
        switch (choice.kind) {
        case mmc::PortChoice::Kind::ppdev:
            FUZZ_REQUIRE(!choice.device.empty(), "ppdev: empty device");
            break;
        case mmc::PortChoice::Kind::io:
            FUZZ_REQUIRE(mmc::isValidIoBase(choice.base), "io: base " + std::to_string(choice.base) + " accepted");
            break;
        case mmc::PortChoice::Kind::sim:
            FUZZ_REQUIRE(text.starts_with("sim") && choice.simRest == text.substr(3), "sim: rest not kept as given");
            checkSimOptions(choice.simRest);
            break;
        }
    } catch (const mmc::PortError& e) {
        FUZZ_REQUIRE(fuzz::isOneSentence(e.what(), text), "error text '" + std::string(e.what()) + "'");
    }
    // The sim's own parser on the raw text too, so it is reached without the "sim" prefix.
    checkSimOptions(text);
    return 0;
}
